/*
 * Walks a game folder depth first, using an explicit stack of relative folder paths, and passes
 * each entry through the exclude rules, the link checks, readability, the name checks and the
 * reserved names before it is listed as a GameFile. Problems are collected as errors or warnings
 * instead of ending the walk, so one pass reports all of them. ManifestNameProblem combines byte
 * checks, an ICU UTF-8 check and ManifestPathProblem on the backslash form from ManifestPath. One
 * EntryNames instance gathers every accepted path, so a later name that collides with an earlier
 * one is reported.
 */
#include "mkpatch/GameFolderScan.h"

#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/GamePath.h"
#include "platform/Status.h"
#include "platform/Text.h"
#include "update/File.h"
#include "update/FileUtils.h"

namespace fs = std::filesystem;

namespace {

// Preflight conversion with no output buffer. ICU reports U_BUFFER_OVERFLOW_ERROR when valid input
// does not fit in zero capacity, and U_STRING_NOT_TERMINATED_WARNING when the result exactly fills
// it, as an empty string does; both count as valid. An invalid sequence gives a different error
// code.
bool ValidUtf8(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
           U_SUCCESS(status);
}

// Only the first path component is compared, and with exact case: ".mkpatch-state/a/b" matches,
// "sub/.mkpatch-state" does not. Without a '/', find returns npos and substr keeps the whole
// string.
bool IsReservedName(const std::string& relative) {
    static constexpr const char* kReservedNames[] = {kStagingName, kStateName, kLockName};
    std::string top = relative.substr(0, relative.find('/'));
    return std::any_of(std::begin(kReservedNames), std::end(kReservedNames),
                       [&](const char* name) { return top == name; });
}

// Why the symbolic link `link` is left out of the publish, or empty when it names a file inside
// the folder whose canonical path is `root` (published as a copy of that file under the
// link's name). Links to folders are left out: they could make the walk visit a folder twice
// or loop, and the manifest has no way to say that two paths are one.
std::string LinkProblem(const fs::path& link, const std::string& root) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            return "link to nothing";
        }
        if (ec == std::errc::too_many_symbolic_link_levels) {
            return "link that loops";
        }
        return "link that cannot be followed (" + ec.message() + ")";
    }
    const std::string text = target.string();
    // The prefix must be followed by '/', so a root of "/game" does not accept "/game2/x", and a
    // link to the root itself counts as outside. Every canonical path lies under "/".
    const bool inside =
        root == "/" || (text.size() > root.size() && text.compare(0, root.size(), root) == 0 &&
                        text[root.size()] == '/');
    if (!inside) {
        return "link to " + text + ", outside the game folder";
    }
    // If the type cannot be read, is_directory returns false and the link is accepted as a file.
    if (fs::is_directory(target, ec)) {
        return "link to a folder";
    }
    return {};
}

uint64_t FileSizeOrZero(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A size that cannot be read becomes 0, as GameFile documents, instead of an error.
    return ec ? 0 : size;
}

}  // namespace

std::string ManifestPath(const std::string& relative) {
    std::string path = relative;
    // For example, "data/maps/a.bin" becomes "data\maps\a.bin".
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string ManifestNameProblem(const std::string& relativePath) {
    // The first bad byte decides the message. Bytes of 0x80 and above pass this loop and are
    // judged by the UTF-8 check.
    for (char c : relativePath) {
        auto u = static_cast<unsigned char>(c);
        if (c == '*') {
            return "contains \"*\", which separates names in batch requests";
        }
        if (c == '\\') {
            return "contains \"\\\", which separates folders in the manifest";
        }
        if (u < 0x20 || u == 0x7f) {
            return "contains a control character";
        }
    }
    if (!ValidUtf8(relativePath)) {
        return "is not valid UTF-8";
    }
    // The +1 leaves room for a terminating null, so a path of kUtf8BufferBytes - 1 bytes is
    // already refused.
    if (relativePath.size() + 1 >= kUtf8BufferBytes) {
        return "is too long for the launcher";
    }
    if (auto problem = ManifestPathProblem(Utf8ToUtf16(ManifestPath(relativePath)))) {
        return "is refused by the launcher: " + *problem;
    }
    return {};
}

FolderScan ScanGameFolder(const std::string& game, const Rules& rules,
                          const std::string& selfName) {
    FolderScan scan;
    std::error_code rootError;
    const std::string root = fs::canonical(game, rootError).string();
    EntryNames names;                      // the launcher's rule for paths that are one entry
    // Folders are popped from the back, so the walk is depth first. scan.files follows directory
    // iteration order and is not sorted.
    std::vector<std::string> folders{""};  // relative to the game folder; "" is its top
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        const std::string folderPath = folder.empty() ? game : game + "/" + folder;
        std::error_code ec;
        // increment(ec) ends the loop on a failed step, and the folder's error is recorded after
        // the entries already listed.
        for (fs::directory_iterator it(folderPath, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const std::string name = entry.path().filename().string();
            const std::string relative = folder.empty() ? name : folder + "/" + name;
            const std::string source = entry.path().string();
            std::error_code linkError;
            if (entry.is_symlink(linkError)) {
                // An excluded link is skipped before it is checked, so a broken but excluded link
                // gives no warning. A link that passes LinkProblem falls through, and status()
                // follows it, so it is listed as its target file under the link's name.
                if (rules.Match(relative).excluded || rules.ExcludesFolder(relative)) {
                    continue;
                }
                if (std::string why = LinkProblem(entry.path(), root); !why.empty()) {
                    scan.warnings.push_back(source + ": " + why + ", left out");
                    continue;
                }
            }
            std::error_code statError;
            fs::file_status status = entry.status(statError);
            if (fs::is_directory(status)) {
                if (rules.ExcludesFolder(relative)) {
                    continue;
                } else if (IsReservedName(relative)) {
                    scan.errors.push_back(source + ": the name " + relative +
                                          " is reserved for mkpatch");
                } else {
                    folders.push_back(relative);
                }
                continue;
            }
            // This runs after the folder branch, so only ExcludesFolder keeps a folder from being
            // entered.
            if (rules.Match(relative).excluded) {
                continue;
            }
            // Sockets, devices and pipes fail here, as do entries whose status could not be read.
            if (statError || !fs::is_regular_file(status)) {
                scan.errors.push_back(source + ": " +
                                      (statError ? statError.message() : "not a regular file"));
                continue;
            }
            if (::access(source.c_str(), R_OK) != 0) {
                scan.errors.push_back(Status::FromErrno(errno, source).ToString());
                continue;
            }
            if (std::string why = ManifestNameProblem(relative); !why.empty()) {
                scan.errors.push_back(source + ": the name " + why);
                continue;
            }
            if (IsReservedName(relative)) {
                scan.errors.push_back(source + ": the name " +
                                      relative.substr(0, relative.find('/')) +
                                      " is reserved for mkpatch");
                continue;
            }
            // Compared with the whole relative path, so a file of that name inside a subfolder is
            // still published.
            if (!selfName.empty() && EqualIgnoringCase(relative, selfName)) {
                continue;  // the launcher is published as the self entry
            }
            // Add returns the earlier name when the two clash. The file found earlier stays listed
            // and this one is reported and left out.
            if (auto other = names.Add(Utf8ToUtf16(ManifestPath(relative)))) {
                scan.errors.push_back(
                    source + ": the launcher takes it for \"" + Utf16ToUtf8(*other) +
                    "\" (the same name in other letter case or another Unicode form) and "
                    "would install only one of them");
                continue;
            }
            // Any one of the three execute bits is enough. For a link, these are the target's
            // permissions.
            const bool executable =
                (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                         fs::perms::others_exec)) != fs::perms::none;
            scan.files.push_back(GameFile{relative, source, FileSizeOrZero(source),
                                          rules.Match(relative), executable});
        }
        if (ec) {
            scan.errors.push_back(folderPath + ": " + ec.message());
        }
    }
    return scan;
}
