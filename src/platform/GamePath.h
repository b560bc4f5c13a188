#pragma once
// The boundary between manifest paths and the file system.
//
// Manifest paths are relative, with "\" between folders ("/" is accepted too). A path may
// name nothing outside the game folder: absolute paths, drive letters, ".." or empty
// components and control characters are refused. Accepted paths are mapped below the game
// folder; a component that differs from an existing file or folder only in letter case
// resolves to the existing entry, so "System\A.dat" and "system\a.dat" are one file.

#include <optional>
#include <string>
#include <string_view>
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
