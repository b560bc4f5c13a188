#pragma once
// File access over POSIX descriptors. Failures come back as a Status carrying errno (which
// the launcher's boxes show as the system error number) and the path concerned.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Status.h"

// An owned file descriptor; closed by the destructor unless Close was called.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { Close().IgnoreError(); }
    FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    int Release();
    // Closes the descriptor; a failed close (whose data may not have reached the file) is an
    // error without a subject.
    Status Close();

private:
    int fd_ = -1;
};

// Opens for writing into `file`, creating or truncating (new files get 0666 less the umask; an
// existing file keeps its mode). On failure `file` is closed.
Status OpenForWrite(const std::string& path, FileHandle& file);

// Creates a file that does not exist yet, for writing (0666 less the umask). Fails with
// EEXIST when something has the name already.
Status CreateNewFile(const std::string& path, FileHandle& file);

// Opens an existing file for reading (links followed).
Status OpenForRead(const std::string& path, FileHandle& file);

// Writes all `size` bytes unless an error stops it; `written` is what reached the file. The
// error has no subject (the handle does not know its path).
Status WriteAll(const FileHandle& file, const void* data, size_t size, size_t& written);

// Reads up to `size` bytes, retrying on interruption. Returns the count, 0 at the end, -1 on
// error (errno set).
long ReadSome(const FileHandle& file, void* buffer, size_t size);

// Reads a whole file. Fails when it cannot be opened or read.
Status ReadWholeFile(const std::string& path, std::string& content);

// Existence tests; symbolic links are followed.
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

// Looks at files folder by folder: the folder of the last path stays open, so a file beside
// the previous one costs a look-up of its own name only, not of every folder on its path
// (which is most of the system's time in a walk over thousands of small files). Results are
// those of the plain functions. For one thread at a time.
class FolderCursor {
public:
    FolderCursor() = default;
    ~FolderCursor();
    FolderCursor(const FolderCursor&) = delete;
    FolderCursor& operator=(const FolderCursor&) = delete;

    // As PathExists(path).
    bool Exists(const std::string& path);
    // As OpenForRead(path, file).
    Status OpenForRead(const std::string& path, FileHandle& file);

private:
    // The open folder of `path` (or -1 when it cannot be opened: the caller then uses the
    // whole path) and, in `name`, where the last name of `path` starts.
    int Folder(const std::string& path, size_t& name);

    std::string folder_;
    int fd_ = -1;
};

// Creates one directory (mode 0777 less the umask). Succeeds when it was created or exists.
Status MakeDirectory(const std::string& path);

// Creates a directory and every missing parent. A failure names `path`, whichever level
// could not be created.
Status MakeDirectories(const std::string& path);

// Writes `content` to `path` through a temporary file in the same folder that is flushed to
// disk and renamed over the target, so readers see the old file or the new one, never a
// half-written one. An existing target's permission bits are kept.
Status WriteFileAtomically(const std::string& path, std::string_view content);
// True when `name` (a file name, no folder) is one of the temporary files WriteFileAtomically
// makes for a target named `target` in the same folder: what a writer killed before its
// rename leaves behind.
bool IsAtomicWriteTemporary(std::string_view name, std::string_view target);

// Folder part of a path including its trailing "/" ("" when there is none).
std::string FolderOf(const std::string& path);

// File name part of a path.
std::string FileNameOf(const std::string& path);

// Joins a folder and a relative path with exactly one "/".
std::string JoinPath(const std::string& folder, const std::string& relative);

// The file systems that a pass has written files on, so that one syncfs each puts every file
// on disk before a record vouches for them. Safe to use from several threads at once.
class DiskSync {
public:
    DiskSync() = default;
    ~DiskSync();
    DiskSync(const DiskSync&) = delete;
    DiskSync& operator=(const DiskSync&) = delete;

    // Notes the file system of `file`, which is open; the first file of each file system is
    // kept open (a duplicate descriptor) to reach that file system later.
    void Note(const FileHandle& file);

    // Syncs every noted file system and forgets them. Fails (without a subject) when one
    // fails: its data may not be on disk.
    Status SyncAll();

private:
    std::mutex lock_;
    std::map<uint64_t, int> byDevice_;  // device -> a descriptor on it
};

// The call that DiskSync uses to put a file system on disk (syncfs; 0 or -1 with errno). Tests
// replace it to watch or fail it; returns the previous one.
using SyncFileSystemFunction = int (*)(int fd);
SyncFileSystemFunction SetSyncFileSystemFunction(SyncFileSystemFunction function);
