#include "platform/GamePath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "platform/FileIo.h"
#include "platform/Text.h"

namespace {

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool IsAsciiLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Looks for an entry of `folder` whose name equals `name` ignoring letter case. When several
// do, the smallest name wins so that the choice does not depend on the directory order.
std::optional<std::string> FindIgnoringCase(const std::string& folder, const std::string& name) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                            ::closedir);
    if (!dir) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view candidate = entry->d_name;
        if (candidate == "." || candidate == "..") {
            continue;
        }
        if (EqualIgnoringCase(candidate, name) && (!found || candidate < *found)) {
            found = std::string(candidate);
        }
    }
    return found;
}

}  // namespace

std::vector<std::string> ManifestPathComponents(std::u16string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || IsSeparator(path[i])) {
            parts.push_back(Utf16ToUtf8(path.substr(start, i - start)));
            start = i + 1;
        }
    }
    return parts;
}

std::optional<std::string> ManifestPathProblem(std::u16string_view path) {
    if (path.empty()) {
        return "the path is empty";
    }
    if (IsSeparator(path.front())) {
        return "the path is absolute";
    }
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == u':') {
        return "the path starts with a drive letter";
    }
    for (char16_t c : path) {
        if (c < 0x20 || c == 0x7F) {
            return "the path holds a control character";
        }
    }
    for (const std::string& part : ManifestPathComponents(path)) {
        if (part.empty()) {
            return "the path has an empty folder name";
        }
        if (part == "..") {
            return "the path has a \"..\" component";
        }
    }
    return std::nullopt;
}

namespace {

std::string ResolveComponents(std::string resolved, const std::vector<std::string>& parts) {
    bool searching = true;  // once a level does not exist, nothing below it can
    for (const std::string& part : parts) {
        if (part.empty() || part == "." || part == "..") {
            resolved = part.empty() ? resolved : JoinPath(resolved, part);
            continue;
        }
        std::string exact = JoinPath(resolved, part);
        if (searching && !PathExists(exact)) {
            if (auto existing = FindIgnoringCase(resolved, part)) {
                resolved = JoinPath(resolved, *existing);
                continue;
            }
            searching = false;
        }
        resolved = std::move(exact);
    }
    return resolved;
}

}  // namespace

std::optional<std::string> ResolveGamePath(const std::string& root, std::u16string_view path) {
    if (ManifestPathProblem(path)) {
        return std::nullopt;
    }
    return ResolveComponents(root, ManifestPathComponents(path));
}

std::string ResolveConfiguredPath(const std::string& root, std::u16string_view path) {
    bool absolute = !path.empty() && IsSeparator(path.front());
    return ResolveComponents(absolute ? std::string("/") : root, ManifestPathComponents(path));
}
