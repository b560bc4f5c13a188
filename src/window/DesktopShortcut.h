#pragma once
// The launcher's shortcut: a freedesktop desktop entry named after the settings record's
// shortcut name, on the user's desktop and in the user's applications folder (whose entry the
// task bar progress names, LauncherEntryTaskbar.h).
//
//   [Desktop Entry]
//   Type=Application
//   Name=<shortcut name>
//   Comment=Play Duskmere
//   Exec="<launcher path>"          quoted by the desktop entry rules
//   Path=<launcher folder>
//   Icon=<icon file beside the launcher>
//
// Each file is written through a temporary file and a rename, mode 0755, and marked trusted
// with `gio` where that program exists (desktops that ask before running an untrusted entry
// then run it at once). Main thread only.

#include <optional>
#include <string>
#include <vector>

// Where the entries go.
struct ShortcutFolders {
    std::string desktop;       // XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop
    std::string applications;  // $XDG_DATA_HOME/applications, else ~/.local/share/applications
};

// The current user's folders, from the environment (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME) and
// $XDG_CONFIG_HOME/user-dirs.dirs.
ShortcutFolders UserShortcutFolders();

// Why `name` cannot name a shortcut file ("/", NUL or a control character, or empty), or
// nullopt when it can.
std::optional<std::string> ShortcutNameProblem(const std::string& name);

// A value of type string with the desktop entry escapes (\s for a leading blank, \n, \t, \r,
// \\).
std::string DesktopEntryString(const std::string& value);

// One argument of an Exec line: in double quotes when it holds a reserved character, with
// '"', '`', '$' and '\' escaped inside them, '%' doubled; then escaped as a string value.
std::string DesktopExecArgument(const std::string& argument);

// The entry's text.
std::string DesktopEntryText(const std::string& target, const std::string& name,
                             const std::string& workingFolder, const std::string& description,
                             const std::string& iconPath);

// Writes `linkName` + ".desktop" into `folders.desktop` (when that folder exists) and
// `folders.applications` (created when missing), each starting `target` in `workingFolder`
// with `iconPath` as its icon. Does nothing for an empty link name. A name that cannot be a
// file name is refused with a box and writes nothing. Files that cannot be written are named
// on stderr; the launcher goes on without them. Returns the files written.
std::vector<std::string> CreateDesktopIcon(const std::string& target, const std::string& linkName,
                                           const std::string& workingFolder,
                                           const std::string& description,
                                           const std::string& iconPath,
                                           const ShortcutFolders& folders);
