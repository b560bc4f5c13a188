#include "patchserver/RepoPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

std::optional<std::string> RequestNameProblem(std::string_view name) {
    if (name.empty()) {
        return "empty name";
    }
    if (name.size() > kMaxRequestNameBytes) {
        return "name too long";
    }
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return "control character in name";
        }
    }
    if (name.front() == '/' || name.front() == '\\') {
        return "absolute name";
    }
    size_t start = 0;
    for (;;) {
        size_t end = name.find_first_of("/\\", start);
        std::string_view part = name.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") {
            return "empty, \".\" or \"..\" component";
        }
        if (part == ".mkpatch-staging" || part == ".mkpatch-state" || part == ".mkpatch-lock") {
            return "mkpatch's own file";
        }
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        start = end + 1;
    }
}

Status RepoRoot::Open(const std::string& root) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
    if (!real) {
        return Status::FromErrno(errno, root);
    }
    struct stat st;
    if (::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Status::Failed("not a folder", root);
    }
    if (::access(real.get(), R_OK | X_OK) != 0) {
        return Status::FromErrno(errno, root);
    }
    path_ = real.get();
    if (path_ == "/") {
        path_.clear();  // children then start with "/" like everywhere else
    }
    return {};
}

FileHandle RepoRoot::OpenFile(std::string_view name, int64_t& size) const {
    struct stat st;
    FileHandle file = OpenFile(name, st);
    size = file.IsOpen() ? st.st_size : -1;
    return file;
}

FileHandle RepoRoot::OpenFile(std::string_view name, struct stat& st) const {
    if (RequestNameProblem(name)) {
        return FileHandle();
    }
    std::string full = path_ + "/";
    for (char c : name) {
        full += c == '\\' ? '/' : c;
    }
    // The resolved path has no links left, so checking its prefix checks where every link
    // on the way led; O_NOFOLLOW keeps a link swapped in afterwards from being followed.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(full.c_str(), nullptr), &std::free);
    if (!real) {
        return FileHandle();
    }
    std::string_view resolved = real.get();
    if (resolved.size() <= path_.size() + 1 || resolved.compare(0, path_.size(), path_) != 0 ||
        resolved[path_.size()] != '/') {
        return FileHandle();
    }
    FileHandle file(::open(real.get(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.IsOpen() || ::fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return FileHandle();
    }
    return file;
}
