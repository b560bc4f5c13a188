#pragma once
// The boundary between manifest paths and the file system.
//
// Manifest paths are relative, with "\" between folders ("/" is accepted too). A path may
// name nothing outside the game folder: absolute paths, drive letters, ".." or empty
// components and control characters are refused. Accepted paths are mapped below the game
// folder; a component that differs from an existing file or folder only in letter case
// resolves to the existing entry, so "System\A.dat" and "system\a.dat" are one file. Letter
// case is matched one character for one (FoldCaseSimple), as a case-insensitive file system
// does: "straße.txt" does not find an existing "strasse.txt".

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Why `path` cannot name a file inside the game folder, or nullopt when it can.
std::optional<std::string> ManifestPathProblem(std::u16string_view path);

// The components of a manifest path (split at "\" and "/"); no checks.
std::vector<std::string> ManifestPathComponents(std::u16string_view path);

// Maps an accepted manifest path to the OS path below `root` (an OS folder path), resolving
// letter case against what exists. nullopt for a path that ManifestPathProblem refuses.
// Safe to call from several threads at once.
std::optional<std::string> ResolveGamePath(const std::string& root, std::u16string_view path);

// The same mapping for a path the operator configured (the game executable's path), which
// may leave the folder: ".." and absolute paths are kept, not refused.
std::string ResolveConfiguredPath(const std::string& root, std::u16string_view path);

// The same mapping for the many paths of one pass below one game folder. A folder that has to
// be searched for another spelling is read once and its listing kept, so that thousands of
// new files in one folder do not read that folder thousands of times. Entries created through
// the pass are added with NoteCreated; other changes to a listed folder during the object's
// life are not seen. Safe to use from several threads at once.
class GameFolder {
public:
    explicit GameFolder(std::string root) : root_(std::move(root)) {}

    // As ResolveGamePath(root, path).
    std::optional<std::string> Resolve(std::u16string_view path);

    // The OS path of `path` spelled as the manifest spells it, without looking at what exists
    // (nullopt for a refused path). When a file exists there, Resolve gives the same path; a
    // caller that can try the file directly saves Resolve's look-up.
    std::optional<std::string> AsSpelled(std::u16string_view path) const;

    // The existing entry of `osFolder` (an OS folder path, as Resolve builds them) whose name
    // differs from `name` at most in letter case, from the folder's kept listing; nullopt when
    // there is none. For a caller that has found no entry under `name` itself.
    std::optional<std::string> OtherSpelling(const std::string& osFolder, const std::string& name) {
        return Lookup(osFolder, name);
    }

    // Tells the cache that `osPath` (a path Resolve returned) now exists.
    void NoteCreated(const std::string& osPath);

    const std::string& root() const { return root_; }

private:
    std::optional<std::string> Lookup(const std::string& folder, const std::string& name);

    std::string root_;
    std::mutex lock_;
    // folder path -> case-folded name -> the entry's own name
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> listings_;
};
