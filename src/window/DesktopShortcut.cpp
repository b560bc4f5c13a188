/*
 * Finds the user's desktop and applications folders and writes the launcher's freedesktop desktop
 * entry into them. UserShortcutFolders reads HOME, the XDG variables and user-dirs.dirs.
 * CreateDesktopIcon checks the name, builds the text with DesktopEntryText and writes one file
 * into each folder that exists. Every value goes through DesktopEntryString; the Exec value first
 * gets the argument quoting of DesktopExecArgument, which must come before the string escapes. The
 * entry written to the desktop is then handed to gio in the background to be marked trusted.
 */
#include "window/DesktopShortcut.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/FileIo.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// HOME, or the user's home from the password database when HOME is not set.
std::string HomeFolder() {
    std::string home = Environment("HOME");
    if (home.empty()) {
        // getpwuid can return null for a user missing from the database, and the home then stays
        // empty.
        if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) {
            home = user->pw_dir;
        }
    }
    // Trailing slashes are dropped while a lone "/" is kept, so "/home/u/" becomes "/home/u" and
    // joined paths get a single separator.
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    return home;
}

// XDG_DESKTOP_DIR of a user-dirs.dirs text: a shell assignment of a double-quoted text that
// starts with "$HOME/" or "/", with '\' escaping the next character. Empty when it has none.
std::string DesktopFromUserDirs(const std::string& text, const std::string& home) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t start = line.find_first_not_of(" \t");
        // Only lines that start with the key after any blanks count, and the first line that
        // yields a usable path wins.
        if (start == std::string::npos || line.compare(start, 16, "XDG_DESKTOP_DIR=") != 0) {
            continue;
        }
        std::string value = line.substr(start + 16);
        // The value needs at least the opening quote and one more character.
        if (value.size() < 2 || value.front() != '"') {
            continue;
        }
        std::string path;
        bool closed = false;
        for (size_t i = 1; i < value.size(); ++i) {
            // A backslash adds the next character literally, so an escaped quote does not close
            // the text; a backslash in the last position is kept as it is.
            if (value[i] == '\\' && i + 1 < value.size()) {
                path += value[++i];
            } else if (value[i] == '"') {
                closed = true;
                break;
            } else {
                path += value[i];
            }
        }
        if (!closed) {
            continue;
        }
        if (path.compare(0, 6, "$HOME/") == 0) {
            // substr(5) keeps the slash, so "$HOME/Desktop" with home "/home/u" gives
            // "/home/u/Desktop".
            return home + path.substr(5);
        }
        if (path == "$HOME") {
            return home;
        }
        // A relative value is skipped, and a later line may still supply a usable path.
        if (!path.empty() && path.front() == '/') {
            return path;
        }
    }
    return {};
}

// The characters that make an Exec argument need quotes.
bool IsExecReserved(char c) {
    // "%" is not in the set because DesktopExecArgument doubles it whether or not the argument is
    // quoted.
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    return kReserved.find(c) != std::string_view::npos;
}

// Marks a written entry as trusted for desktops that ask before running others. Started in
// the background: it may need the desktop's services, and nothing waits for it.
void MarkTrusted(const std::string& file) {
    const std::string gio = FindOnPath("gio");
    // Without gio on the PATH, the entry is left unmarked.
    if (!gio.empty()) {
        SpawnDetached(gio, {gio, "set", file, "metadata::trusted", "true"}, {"", true, true});
    }
}

}  // namespace

ShortcutFolders UserShortcutFolders() {
    const std::string home = HomeFolder();
    ShortcutFolders folders;
    std::string config = Environment("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is treated as unset, and XDG_DATA_HOME is handled the same way
    // below.
    if (config.empty() || config.front() != '/') {
        config = home + "/.config";
    }
    std::string userDirs;
    // A missing or unreadable user-dirs.dirs, or one without a usable desktop line, falls back to
    // home + "/Desktop".
    if (ReadWholeFile(config + "/user-dirs.dirs", userDirs).ok()) {
        folders.desktop = DesktopFromUserDirs(userDirs, home);
    }
    if (folders.desktop.empty()) {
        folders.desktop = home + "/Desktop";
    }
    std::string data = Environment("XDG_DATA_HOME");
    if (data.empty() || data.front() != '/') {
        data = home + "/.local/share";
    }
    folders.applications = data + "/applications";
    return folders;
}

std::optional<std::string> ShortcutNameProblem(const std::string& name) {
    if (name.empty()) {
        return "it is empty";
    }
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes are checked one at a time, so UTF-8 multibyte names pass; only "/", NUL, the C0
        // controls and DEL are refused.
        if (c == '/') {
            return "it holds \"/\"";
        }
        if (u == 0) {
            return "it holds a NUL character";
        }
        if (u < 0x20 || u == 0x7f) {
            return "it holds a control character";
        }
    }
    return std::nullopt;
}

std::string DesktopEntryString(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            // Only a blank at index 0 becomes \s, so "  a" is written as "\s a".
            case ' ':
                // Leading blanks would be taken for the blanks around "=".
                out += i == 0 ? "\\s" : " ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// "/opt/g/run" holds no reserved character and stays bare, while "/opt/my game" becomes "/opt/my
// game" inside double quotes. Outside quotes, none of the four characters escaped below can occur,
// because each of them is reserved.
std::string DesktopExecArgument(const std::string& argument) {
    // An empty argument is quoted so the Exec line still holds it as an empty word.
    bool quote = argument.empty();
    for (char c : argument) {
        quote = quote || IsExecReserved(c);
    }
    std::string quoted;
    if (quote) {
        quoted += '"';
    }
    for (char c : argument) {
        if (c == '%') {
            quoted += "%%";  // a field code otherwise
        } else {
            if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
                quoted += '\\';
            }
            quoted += c;
        }
    }
    if (quote) {
        quoted += '"';
    }
    // The quoting is undone after the string escapes: a backslash of the quoting is written
    // as "\\", a literal one as "\\\\".
    return DesktopEntryString(quoted);
}

std::string DesktopEntryText(const std::string& target, const std::string& name,
                             const std::string& workingFolder, const std::string& description,
                             const std::string& iconPath) {
    // Name, Comment and Path get only the string escapes, while Exec also gets the argument
    // quoting.
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text += "Name=" + DesktopEntryString(name) + "\n";
    text += "Comment=" + DesktopEntryString(description) + "\n";
    text += "Exec=" + DesktopExecArgument(target) + "\n";
    text += "Path=" + DesktopEntryString(workingFolder) + "\n";
    // Without an icon path, the Icon key is left out.
    if (!iconPath.empty()) {
        text += "Icon=" + DesktopEntryString(iconPath) + "\n";
    }
    text += "Terminal=false\nCategories=Game;\n";
    return text;
}

std::vector<std::string> CreateDesktopIcon(const std::string& target, const std::string& linkName,
                                           const std::string& workingFolder,
                                           const std::string& description,
                                           const std::string& iconPath,
                                           const ShortcutFolders& folders) {
    std::vector<std::string> written;
    // An empty name means no shortcut is wanted, so nothing is shown or written.
    if (linkName.empty()) {
        return written;
    }
    if (auto problem = ShortcutNameProblem(linkName)) {
        MessageBox("The shortcut name \"" + linkName + "\" cannot be a file name: " + *problem +
                       ". No shortcut was written.",
                   "Warning", MessageIcon::Warning);
        return written;
    }
    const std::string text =
        DesktopEntryText(target, linkName, workingFolder, description, iconPath);
    const std::string fileName = linkName + ".desktop";
    // A missing applications folder is made; writing into it says what went wrong.
    MakeDirectories(folders.applications).IgnoreError();
    // The desktop is tried before the applications folder, so the returned list keeps that order.
    for (const std::string& folder : {folders.desktop, folders.applications}) {
        if (folder.empty() || !IsDirectory(folder)) {
            continue;  // a desktop folder is not made for the launcher
        }
        const std::string file = JoinPath(folder, fileName);
        Status status = WriteFileAtomically(file, text);
        // A chmod failure is reported like a failed write and leaves the file out of the returned
        // list, although the file stays on disk.
        if (status.ok() && ::chmod(file.c_str(), 0755) != 0) {
            status = Status::FromErrno(errno, file, "cannot make it executable");
        }
        if (!status.ok()) {
            std::fprintf(stderr, "launcher: cannot write the shortcut: %s\n",
                         status.ToString().c_str());
            continue;
        }
        // Only the desktop copy is marked trusted.
        if (folder == folders.desktop) {
            MarkTrusted(file);
        }
        written.push_back(file);
    }
    return written;
}
