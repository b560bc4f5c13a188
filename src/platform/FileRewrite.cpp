#include "platform/FileRewrite.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

namespace {

// Holds back the signals that end a process from a terminal or a service manager while the
// temporary file has a name, so that an end it brings comes after the rename or the cleanup.
class QuitSignalsBlocked {
public:
    QuitSignalsBlocked() {
        sigset_t quit;
        sigemptyset(&quit);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&quit, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &quit, &previous_);
    }
    ~QuitSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    QuitSignalsBlocked(const QuitSignalsBlocked&) = delete;
    QuitSignalsBlocked& operator=(const QuitSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISFIFO(mode)) {
        return "a pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "something else";
}

Status NotARegularFile(const std::string& path, mode_t mode) {
    return Status::Failed(path + " is " + KindOf(mode) + ", not a regular file");
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool Unchanged(const struct stat& a, const struct stat& b) {
    return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Status FileRewrite::Open(const std::string& path, std::string& content) {
    path_ = path;
    locked_.Close().IgnoreError();
    // A rewrite by another FileRewrite replaces the file while this one waits for the lock:
    // then the path names a new file, which is locked in its turn.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
        if (!real) {
            return Status::FromErrno(errno, path);
        }
        target_ = real.get();
        struct stat st;
        if (::stat(target_.c_str(), &st) != 0) {
            return Status::FromErrno(errno, path);
        }
        // Checked before opening: opening a pipe or a device can block or act on it.
        if (!S_ISREG(st.st_mode)) {
            return NotARegularFile(path, st.st_mode);
        }
        FileHandle file(::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!file.IsOpen()) {
            return Status::FromErrno(errno, path);
        }
        while (::flock(file.Fd(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                return Status::FromErrno(errno, path, "cannot lock");
            }
        }
        struct stat locked, now;
        if (::fstat(file.Fd(), &locked) != 0) {
            return Status::FromErrno(errno, path);
        }
        if (::stat(target_.c_str(), &now) != 0 || !SameFile(locked, now)) {
            continue;
        }
        if (!S_ISREG(locked.st_mode)) {
            return NotARegularFile(path, locked.st_mode);
        }
        if (locked.st_nlink > 1) {
            return Status::Failed(path + " has " + std::to_string(locked.st_nlink) +
                                  " hard links, which writing it would split: give it a copy of "
                                  "its own (cp) and write that");
        }
        content.clear();
        char buffer[65536];
        for (;;) {
            long n = ReadSome(file, buffer, sizeof(buffer));
            if (n < 0) {
                return Status::FromErrno(errno, path);
            }
            if (n == 0) {
                break;
            }
            content.append(buffer, static_cast<size_t>(n));
        }
        opened_ = locked;
        locked_ = std::move(file);
        return {};
    }
    return Status::Failed("replaced again and again while waiting for it", path);
}

Status FileRewrite::Commit(std::string_view content) {
    if (!locked_.IsOpen()) {
        return Status::Failed("not opened for rewriting", path_);
    }
    const std::string folder = FolderOf(target_).empty() ? "./" : FolderOf(target_);
    std::random_device random;
    const std::string temp = folder + "." + FileNameOf(target_) + ".tmp" + std::to_string(random());

    // The content, with the target's owner, group and permission bits, on disk.
    auto fill = [&](const FileHandle& file) -> Status {
        size_t written = 0;
        if (Status status = WriteAll(file, content.data(), content.size(), written); !status.ok()) {
            return std::move(status).About(path_);
        }
        struct stat st;
        if (::fstat(file.Fd(), &st) != 0) {
            return Status::FromErrno(errno, path_);
        }
        if ((st.st_uid != opened_.st_uid || st.st_gid != opened_.st_gid) &&
            ::fchown(file.Fd(), opened_.st_uid, opened_.st_gid) != 0) {
            Status owner = Status::FromErrno(errno, path_);
            return owner.Reworded("cannot keep its owner and group (" + owner.message() +
                                  "): run this as its owner");
        }
        // After the owner: changing it clears the set-user-id and set-group-id bits.
        if (::fchmod(file.Fd(), opened_.st_mode & 07777) != 0 || ::fsync(file.Fd()) != 0) {
            return Status::FromErrno(errno, path_);
        }
        return {};
    };

    // Written without a name where the file system allows it, so that a process ended while
    // writing leaves nothing; it gets a name only for the rename.
    std::unique_ptr<QuitSignalsBlocked> blocked;
    bool named = false;
    FileHandle anonymous(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (anonymous.IsOpen()) {
        if (Status status = fill(anonymous); !status.ok()) {
            return status;
        }
        blocked = std::make_unique<QuitSignalsBlocked>();
        const std::string self = "/proc/self/fd/" + std::to_string(anonymous.Fd());
        named = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    if (!named) {
        if (!blocked) {
            blocked = std::make_unique<QuitSignalsBlocked>();
        }
        FileHandle file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.IsOpen()) {
            return Status::FromErrno(errno, path_, "cannot write in its folder");
        }
        if (Status status = fill(file); !status.ok()) {
            ::unlink(temp.c_str());
            return status;
        }
    }

    struct stat now;
    if (::stat(target_.c_str(), &now) != 0 || !Unchanged(opened_, now)) {
        ::unlink(temp.c_str());
        return Status::Failed(path_ + " changed while it was being rewritten; nothing was written");
    }
    if (::rename(temp.c_str(), target_.c_str()) != 0) {
        Status status = Status::FromErrno(errno, path_);
        ::unlink(temp.c_str());
        return status;
    }
    locked_.Close().IgnoreError();  // opened for reading and the lock: nothing to lose
    return {};
}
