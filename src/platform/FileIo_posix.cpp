/*
 * Implements the file helpers over POSIX calls: each descriptor is opened with O_CLOEXEC and owned
 * by a FileHandle, and each failure becomes a Status built from errno and, where known, the path.
 * Reads and writes retry when a signal interrupts them. WriteFileAtomically writes to a hidden
 * temporary beside the target, then fsyncs, sets the mode, closes and renames it, and
 * IsAtomicWriteTemporary recognises that same name pattern. DiskSync keeps one duplicated
 * descriptor per device and syncs each through a replaceable function pointer.
 */
#include "platform/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace {

int SyncFileSystem(int fd) {
    return ::syncfs(fd);
}

// Atomic because SetSyncFileSystemFunction may swap it while SyncAll loads it on another thread.
std::atomic<SyncFileSystemFunction> syncFunction{SyncFileSystem};

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // On a self-move, Close would shut the descriptor and Release would then hand back -1, losing
    // it.
    if (this != &other) {
        Close().IgnoreError();
        fd_ = other.Release();
    }
    return *this;
}

int FileHandle::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Status FileHandle::Close() {
    if (fd_ < 0) {
        return {};
    }
    int result = ::close(fd_);
    // Cleared whatever close returns, so the destructor never closes the same number a second
    // time.
    fd_ = -1;
    return result == 0 ? Status() : Status::FromErrno(errno, {});
}

namespace {

Status Open(const std::string& path, int flags, FileHandle& file) {
    // The 0666 mode only matters with O_CREAT; the process umask is taken off it.
    file = FileHandle(::open(path.c_str(), flags | O_CLOEXEC, 0666));
    return file.IsOpen() ? Status() : Status::FromErrno(errno, path);
}

}  // namespace

Status OpenForWrite(const std::string& path, FileHandle& file) {
    return Open(path, O_WRONLY | O_CREAT | O_TRUNC, file);
}

Status CreateNewFile(const std::string& path, FileHandle& file) {
    return Open(path, O_WRONLY | O_CREAT | O_EXCL, file);
}

Status OpenForRead(const std::string& path, FileHandle& file) {
    return Open(path, O_RDONLY, file);
}

Status WriteAll(const FileHandle& file, const void* data, size_t size, size_t& written) {
    written = 0;
    const char* p = static_cast<const char*>(data);
    while (written < size) {
        // A short write leaves the rest for the next turn of the loop.
        ssize_t n = ::write(file.Fd(), p + written, size - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Status::FromErrno(errno, {});
        }
        // A write that makes no progress is reported as EIO, so the loop cannot spin forever.
        if (n == 0) {
            return Status::FromErrno(EIO, {});
        }
        written += static_cast<size_t>(n);
    }
    return {};
}

long ReadSome(const FileHandle& file, void* buffer, size_t size) {
    for (;;) {
        ssize_t n = ::read(file.Fd(), buffer, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return static_cast<long>(n);
    }
}

Status ReadWholeFile(const std::string& path, std::string& content) {
    FileHandle file;
    if (Status status = OpenForRead(path, file); !status.ok()) {
        return status;
    }
    // Cleared only once the file is open, so a failed open leaves `content` as it was; a failed
    // read leaves whatever had been read.
    content.clear();
    char buffer[65536];
    for (;;) {
        long n = ReadSome(file, buffer, sizeof(buffer));
        if (n < 0) {
            return Status::FromErrno(errno, path);
        }
        if (n == 0) {
            return {};
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

bool PathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

FolderCursor::~FolderCursor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// For "/a/b.txt": slash 2, name 3, folder "/a". For "/x" the folder is "/" (length 1). A path with
// no slash or ending in "/" gives -1, and the caller uses the whole path.
int FolderCursor::Folder(const std::string& path, size_t& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        name = 0;
        return -1;
    }
    name = slash + 1;
    const std::string_view folder(path.data(), slash == 0 ? 1 : slash);
    if (fd_ >= 0 && folder == folder_) {
        return fd_;
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
    folder_.assign(folder);
    // When this open fails, fd_ is -1 and the next call opens the folder again.
    fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd_;
}

bool FolderCursor::Exists(const std::string& path) {
    size_t name;
    const int dir = Folder(path, name);
    if (dir < 0) {
        return PathExists(path);
    }
    struct stat st;
    // Flags 0 follow symbolic links, as stat in PathExists does.
    return ::fstatat(dir, path.c_str() + name, &st, 0) == 0;
}

Status FolderCursor::OpenForRead(const std::string& path, FileHandle& file) {
    size_t name;
    const int dir = Folder(path, name);
    if (dir < 0) {
        return ::OpenForRead(path, file);
    }
    file = FileHandle(::openat(dir, path.c_str() + name, O_RDONLY | O_CLOEXEC));
    return file.IsOpen() ? Status() : Status::FromErrno(errno, path);
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MakeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) {
        return {};
    }
    int error = errno;
    if (error == EEXIST && IsDirectory(path)) {
        return {};
    }
    return Status::FromErrno(error, path);
}

Status MakeDirectories(const std::string& path) {
    // An empty path succeeds without creating anything.
    if (path.empty() || IsDirectory(path)) {
        return {};
    }
    // The search starts at 1, so the leading "/" of an absolute path does not give an empty level.
    // For "/a/b/c" it checks "/a", then "/a/b", and MakeDirectory makes "/a/b/c".
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string level = path.substr(0, pos);
        if (IsDirectory(level)) {
            continue;
        }
        if (Status status = MakeDirectory(level); !status.ok()) {
            return Status::FromErrno(status.code(), path);
        }
    }
    return MakeDirectory(path);
}

namespace {
constexpr std::string_view kAtomicTemporarySuffix = ".tmp";
}  // namespace

bool IsAtomicWriteTemporary(std::string_view name, std::string_view target) {
    // "." + target + ".tmp" + a decimal number
    const size_t prefix = 1 + target.size() + kAtomicTemporarySuffix.size();
    // `name.size() <= prefix` requires at least one digit. For target "cfg", ".cfg.tmp123" has
    // prefix 8 and the digits "123".
    if (name.size() <= prefix || name[0] != '.' || name.substr(1, target.size()) != target ||
        name.substr(1 + target.size(), kAtomicTemporarySuffix.size()) != kAtomicTemporarySuffix) {
        return false;
    }
    for (char c : name.substr(prefix)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

Status WriteFileAtomically(const std::string& path, std::string_view content) {
    std::random_device random;
    // A random unsigned number in decimal, in the same folder, so the rename stays on one file
    // system.
    std::string temp = FolderOf(path) + "." + FileNameOf(path) +
                       std::string(kAtomicTemporarySuffix) + std::to_string(random());
    mode_t mode = 0666;
    bool keepMode = false;
    struct stat st;
    // stat follows links, so the mode comes from the file a link points to; 07777 also keeps the
    // setuid, setgid and sticky bits.
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        keepMode = true;
    }
    // O_EXCL keeps an existing file that has the same name from being overwritten; 0600 holds
    // until fchmod sets the final mode.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return Status::FromErrno(errno, path);
    }
    FileHandle file(fd);
    size_t written = 0;
    Status status = WriteAll(file, content.data(), content.size(), written);
    if (status.ok() && ::fsync(file.Fd()) != 0) {
        status = Status::FromErrno(errno, {});
    }
    if (status.ok()) {
        mode_t applied = mode;
        if (!keepMode) {
            // umask can only be read by setting it, so the old mask is put straight back; a new
            // file ends with 0666 less the mask, like OpenForWrite.
            mode_t mask = ::umask(0);
            ::umask(mask);
            applied = mode & ~mask;
        }
        if (::fchmod(file.Fd(), applied) != 0) {
            status = Status::FromErrno(errno, {});
        }
    }
    if (status.ok()) {
        // A failed close may mean data did not reach the file, so the rename waits until close has
        // succeeded.
        status = file.Close();
    }
    if (status.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
        status = Status::FromErrno(errno, {});
    }
    // On any failure the temporary is removed and the target is untouched.
    if (!status.ok()) {
        file.Close().IgnoreError();
        ::unlink(temp.c_str());
        return std::move(status).About(path);
    }
    return {};
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& relative) {
    if (folder.empty()) {
        return relative;
    }
    if (relative.empty()) {
        return folder;
    }
    bool folderSlash = folder.back() == '/';
    bool relativeSlash = relative.front() == '/';
    // "a/" + "/b" and "a" + "b" both give "a/b"; a single slash on either side is joined as it
    // stands.
    if (folderSlash && relativeSlash) {
        return folder + relative.substr(1);
    }
    if (!folderSlash && !relativeSlash) {
        return folder + "/" + relative;
    }
    return folder + relative;
}

DiskSync::~DiskSync() {
    for (const auto& [device, fd] : byDevice_) {
        ::close(fd);
    }
}

void DiskSync::Note(const FileHandle& file) {
    struct stat st;
    // A file that fstat fails on is not noted.
    if (::fstat(file.Fd(), &st) != 0) {
        return;
    }
    std::lock_guard guard(lock_);
    auto device = static_cast<uint64_t>(st.st_dev);
    // Only the first file on each device is duplicated; if the duplication fails, that device is
    // not noted.
    if (byDevice_.count(device) == 0) {
        int fd = ::fcntl(file.Fd(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            byDevice_.emplace(device, fd);
        }
    }
}

Status DiskSync::SyncAll() {
    std::lock_guard guard(lock_);
    Status status;
    SyncFileSystemFunction sync = syncFunction.load();
    for (const auto& [device, fd] : byDevice_) {
        // Every descriptor is synced and closed even after a failure; only the first errno is
        // reported.
        if (sync(fd) != 0 && status.ok()) {
            status = Status::FromErrno(errno, {});
        }
        ::close(fd);
    }
    byDevice_.clear();
    return status;
}

SyncFileSystemFunction SetSyncFileSystemFunction(SyncFileSystemFunction function) {
    // A null function puts back the default, syncfs.
    return syncFunction.exchange(function ? function : SyncFileSystem);
}
