#include "platform/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace {

int SyncFileSystem(int fd) {
    return ::syncfs(fd);
}

std::atomic<SyncFileSystemFunction> syncFunction{SyncFileSystem};

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.Release();
    }
    return *this;
}

int FileHandle::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int FileHandle::Close() {
    if (fd_ < 0) {
        return 0;
    }
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
}

FileHandle OpenForWrite(const std::string& path, int& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    error = fd < 0 ? errno : 0;
    return FileHandle(fd);
}

FileHandle CreateNewFile(const std::string& path, int& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    error = fd < 0 ? errno : 0;
    return FileHandle(fd);
}

FileHandle OpenForRead(const std::string& path, int& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    return FileHandle(fd);
}

bool WriteAll(const FileHandle& file, const void* data, size_t size, size_t& written, int& error) {
    written = 0;
    error = 0;
    const char* p = static_cast<const char*>(data);
    while (written < size) {
        ssize_t n = ::write(file.Fd(), p + written, size - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        if (n == 0) {
            error = EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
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

bool ReadWholeFile(const std::string& path, std::string& content, int& error) {
    FileHandle file = OpenForRead(path, error);
    if (!file.IsOpen()) {
        return false;
    }
    content.clear();
    char buffer[65536];
    for (;;) {
        long n = ReadSome(file, buffer, sizeof(buffer));
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0) {
            return true;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

bool PathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& path, int& error) {
    error = 0;
    if (::mkdir(path.c_str(), 0777) == 0) {
        return true;
    }
    error = errno;
    if (error == EEXIST && IsDirectory(path)) {
        error = 0;
        return true;
    }
    return false;
}

bool MakeDirectories(const std::string& path, int& error) {
    error = 0;
    if (path.empty() || IsDirectory(path)) {
        return true;
    }
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string level = path.substr(0, pos);
        if (!IsDirectory(level) && !MakeDirectory(level, error)) {
            return false;
        }
    }
    return MakeDirectory(path, error);
}

bool WriteFileAtomically(const std::string& path, std::string_view content, int& error) {
    std::random_device random;
    std::string temp = FolderOf(path) + "." + FileNameOf(path) + ".tmp" + std::to_string(random());
    mode_t mode = 0666;
    bool keepMode = false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        keepMode = true;
    }
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return false;
    }
    FileHandle file(fd);
    size_t written = 0;
    bool ok = WriteAll(file, content.data(), content.size(), written, error);
    if (ok && ::fsync(file.Fd()) != 0) {
        error = errno;
        ok = false;
    }
    if (ok) {
        mode_t applied = mode;
        if (!keepMode) {
            mode_t mask = ::umask(0);
            ::umask(mask);
            applied = mode & ~mask;
        }
        if (::fchmod(file.Fd(), applied) != 0) {
            error = errno;
            ok = false;
        }
    }
    if (ok) {
        int closeError = file.Close();
        if (closeError != 0) {
            error = closeError;
            ok = false;
        }
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) {
        file.Close();
        ::unlink(temp.c_str());
        return false;
    }
    error = 0;
    return true;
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
    if (folderSlash && relativeSlash) {
        return folder + relative.substr(1);
    }
    if (!folderSlash && !relativeSlash) {
        return folder + "/" + relative;
    }
    return folder + relative;
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

DiskSync::~DiskSync() {
    for (const auto& [device, fd] : byDevice_) {
        ::close(fd);
    }
}

void DiskSync::Note(const FileHandle& file) {
    struct stat st;
    if (::fstat(file.Fd(), &st) != 0) {
        return;
    }
    std::lock_guard guard(lock_);
    auto device = static_cast<uint64_t>(st.st_dev);
    if (byDevice_.count(device) == 0) {
        int fd = ::fcntl(file.Fd(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) {
            byDevice_.emplace(device, fd);
        }
    }
}

bool DiskSync::SyncAll(int& error) {
    std::lock_guard guard(lock_);
    error = 0;
    SyncFileSystemFunction sync = syncFunction.load();
    for (const auto& [device, fd] : byDevice_) {
        if (sync(fd) != 0 && error == 0) {
            error = errno;
        }
        ::close(fd);
    }
    byDevice_.clear();
    return error == 0;
}

SyncFileSystemFunction SetSyncFileSystemFunction(SyncFileSystemFunction function) {
    return syncFunction.exchange(function ? function : SyncFileSystem);
}
