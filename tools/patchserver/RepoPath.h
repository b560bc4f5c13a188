#pragma once
// Maps names from requests to regular files below a repository root. Nothing outside the
// root is ever opened: absolute names, "." and ".." components, empty components, control
// characters and symbolic links that lead out of the root are all refused. mkpatch's own
// files (its staging folder, state and lock files) are not served either.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileIo.h"

// Longest name a request may carry.
constexpr size_t kMaxRequestNameBytes = 4096;

// Why `name` (relative, "\" or "/" between folders) cannot name a file below a root, or
// nullopt when it can.
std::optional<std::string> RequestNameProblem(std::string_view name);

// The repository folder, resolved once. Thread-safe after Open.
class RepoRoot {
public:
    // Resolves `root` (links followed) and checks that it is a readable folder.
    Status Open(const std::string& root);

    // The resolved root, without a trailing "/".
    const std::string& path() const { return path_; }

    // Opens the regular file that `name` names below the root ("\" separators become "/").
    // Returns a closed handle when the name is refused, leaves the root or is no regular file;
    // `size` then is -1.
    FileHandle OpenFile(std::string_view name, int64_t& size) const;
    // The same, with the open file's status (size, modification time) in `info`.
    FileHandle OpenFile(std::string_view name, struct stat& info) const;

private:
    std::string path_;
};
