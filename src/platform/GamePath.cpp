/*
 * Maps manifest paths to OS paths below a root folder, using the existing spelling of each
 * component. ResolveIn checks the path through Spelled, which asks ManifestPathProblem, and
 * returns the path as spelled when it exists. Only otherwise does ResolveComponents walk it one
 * component at a time, asking a lookup function for another spelling at each level. LookupOnce
 * reads the folder again on each call, while GameFolder's Lookup keeps one listing per folder
 * under its mutex and NoteCreated adds new names to those listings. ResolveConfiguredPath skips
 * the checks and may start at "/".
 */
#include "platform/GamePath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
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

// A name in the form in which names that differ only in letter case are equal: one
// character for one, as a case-insensitive file system matches names.
std::string Folded(std::string_view name) {
    return FoldCaseSimple(name);
}

// Reads `folder` into folded name -> name. When several names fold alike, the smallest wins so
// that the choice does not depend on the directory order.
std::unordered_map<std::string, std::string> ListFolder(const std::string& folder) {
    std::unordered_map<std::string, std::string> listing;
    // An empty folder string stands for the current folder. A folder that cannot be opened gives
    // an empty listing, so every look-up in it finds nothing.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                            ::closedir);
    if (!dir) {
        return listing;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Example: "A.dat" and "a.dat" fold alike, and "A.dat" compares smaller byte by byte, so
        // it is kept whichever one readdir returns first.
        auto [it, added] = listing.try_emplace(Folded(name), name);
        if (!added && name < it->second) {
            it->second = std::string(name);
        }
    }
    return listing;
}

using LookupFunction = std::optional<std::string> (*)(void* context, const std::string& folder,
                                                      const std::string& name);

// Walks `parts` below `resolved`, taking each level's existing spelling.
std::string ResolveComponents(std::string resolved, const std::vector<std::string>& parts,
                              LookupFunction lookup, void* context) {
    // After the first failed look-up, the remaining parts are joined as spelled with no existence
    // checks or folder reads.
    bool searching = true;  // once a level does not exist, nothing below it can
    for (const std::string& part : parts) {
        // Empty parts are dropped, and "." and ".." are joined literally rather than searched for.
        // Only configured paths reach here with them, because manifest paths holding them are
        // refused earlier.
        if (part.empty() || part == "." || part == "..") {
            resolved = part.empty() ? resolved : JoinPath(resolved, part);
            continue;
        }
        std::string exact = JoinPath(resolved, part);
        // The exact spelling is tried first, so an existing entry is never swapped for a different
        // spelling that folds alike.
        if (searching && !PathExists(exact)) {
            if (auto existing = lookup(context, resolved, part)) {
                resolved = JoinPath(resolved, *existing);
                continue;
            }
            searching = false;
        }
        resolved = std::move(exact);
    }
    return resolved;
}

// The context is unused, and the folder is listed afresh on every call.
std::optional<std::string> LookupOnce(void*, const std::string& folder, const std::string& name) {
    auto listing = ListFolder(folder);
    auto it = listing.find(Folded(name));
    if (it == listing.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::string> Spelled(const std::string& root, std::u16string_view path) {
    if (ManifestPathProblem(path)) {
        return std::nullopt;
    }
    // Every folder name is non-empty, so the path joins the root as one piece, its
    // separators turned into "/".
    std::string relative = Utf16ToUtf8(path);
    // Any "/" separators already match the OS, so only "\" needs turning.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return JoinPath(root, relative);
}

std::optional<std::string> ResolveIn(const std::string& root, std::u16string_view path,
                                     LookupFunction lookup, void* context) {
    // An entry that exists under its own spelling resolves to itself: one look-up.
    std::optional<std::string> spelled = Spelled(root, path);
    if (!spelled) {
        return std::nullopt;
    }
    std::string exact = std::move(*spelled);
    if (PathExists(exact)) {
        return exact;
    }
    // The exact path is missing, so the same components are resolved level by level from the root.
    return ResolveComponents(root, ManifestPathComponents(path), lookup, context);
}

}  // namespace

std::vector<std::string> ManifestPathComponents(std::u16string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The loop runs one step past the end so that the last part is taken too. Example: "a\b/"
    // gives "a", "b" and "", and an empty path gives one empty part.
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
    // Only an ASCII letter followed by ":" counts as a drive letter, as in "C:x".
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == u':') {
        return "the path starts with a drive letter";
    }
    for (char16_t c : path) {
        if (c < 0x20 || c == 0x7F) {
            return "the path holds a control character";
        }
    }
    size_t start = 0;
    // This splits the same way as ManifestPathComponents, so a doubled or trailing separator
    // yields an empty part and is refused here.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !IsSeparator(path[i])) {
            continue;
        }
        std::u16string_view part = path.substr(start, i - start);
        start = i + 1;
        if (part.empty()) {
            return "the path has an empty folder name";
        }
        if (part == u"..") {
            return "the path has a \"..\" component";
        }
    }
    return std::nullopt;
}

std::optional<std::string> ResolveGamePath(const std::string& root, std::u16string_view path) {
    return ResolveIn(root, path, LookupOnce, nullptr);
}

std::string ResolveConfiguredPath(const std::string& root, std::u16string_view path) {
    // Only a leading separator makes the path absolute. Such a path starts from "/" and is walked
    // from there.
    bool absolute = !path.empty() && IsSeparator(path.front());
    return ResolveComponents(absolute ? std::string("/") : root, ManifestPathComponents(path),
                             LookupOnce, nullptr);
}

std::optional<std::string> GameFolder::Resolve(std::u16string_view path) {
    return ResolveIn(
        root_, path,
        [](void* self, const std::string& folder, const std::string& name) {
            return static_cast<GameFolder*>(self)->Lookup(folder, name);
        },
        this);
}

std::optional<std::string> GameFolder::AsSpelled(std::u16string_view path) const {
    return Spelled(root_, path);
}

std::optional<std::string> GameFolder::Lookup(const std::string& folder, const std::string& name) {
    // The lock is held while the folder is read, so concurrent callers wait and each folder is
    // listed only once.
    std::lock_guard guard(lock_);
    auto it = listings_.find(folder);
    if (it == listings_.end()) {
        // Keys are folder strings exactly as the caller gives them, so "x" and "x/" are separate
        // listings.
        it = listings_.emplace(folder, ListFolder(folder)).first;
    }
    auto found = it->second.find(Folded(name));
    if (found == it->second.end()) {
        return std::nullopt;
    }
    return found->second;
}

void GameFolder::NoteCreated(const std::string& osPath) {
    std::string folder = FolderOf(osPath);
    std::string name = FileNameOf(osPath);
    // A trailing "/" is removed unless the folder is "/" itself.
    if (!folder.empty() && folder.back() == '/' && folder.size() > 1) {
        folder.pop_back();
    }
    std::lock_guard guard(lock_);
    // Both key forms are tried, and only listings already read are updated. A folder not yet
    // listed will be read later with the new entry in it.
    for (const std::string& key : {folder, folder + "/"}) {
        auto it = listings_.find(key);
        if (it != listings_.end()) {
            auto [entry, added] = it->second.try_emplace(Folded(name), name);
            // This applies the same smallest-name rule as ListFolder, so the cache agrees with a
            // fresh read.
            if (!added && name < entry->second) {
                entry->second = name;
            }
        }
    }
}
