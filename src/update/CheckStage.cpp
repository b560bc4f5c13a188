#include "update/CheckStage.h"

#include <fcntl.h>

#include <cerrno>

#include <memory>
#include <optional>

#include "platform/FileIo.h"
#include "platform/GamePath.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "update/DownloaderThread.h"
#include "update/Transfer.h"

TCheckerThread::TCheckerThread(IProgressBar* progressBar, std::mutex* lock, int32_t* nextIndex,
                               std::vector<File>* files, bool quick, double lastTimestamp,
                               GameFolder* folder)
    : quick(quick ? 1 : 0),
      lastTimestamp(lastTimestamp),
      files(files),
      nextIndex(nextIndex),
      lock(lock),
      progressBar(progressBar),
      folder_(folder) {}

TCheckerThread::~TCheckerThread() {
    Shutdown();
}

namespace {

// A worker claims entries in runs, so that the lock and the progress call are paid once per
// run rather than once per file: at most kClaimFiles entries, and none more once the copies of
// those it hashes add up to kClaimBytes, so that a big file is a run of its own and the workers
// end together. Entries a quick check only looks at cost a system call each: their runs are
// longer.
constexpr int32_t kClaimFiles = 32;
constexpr int32_t kClaimLookedAt = 256;
constexpr int64_t kClaimBytes = 256 * 1024;

constexpr size_t kReadBlock = 65536;

}  // namespace

void TCheckerThread::Execute() {
    for (;;) {
        int32_t first;
        int32_t last;
        {
            std::lock_guard guard(*lock);
            first = *nextIndex;
            last = first;
            int64_t bytes = 0;
            int32_t hashed = 0;
            while (last - first < kClaimLookedAt && hashed < kClaimFiles &&
                   (last == first || bytes < kClaimBytes)) {
                const File& entry = (*files)[static_cast<size_t>(last)];
                if (entry.size == 0) {
                    break;  // the end marker: a worker that reaches it stays on it
                }
                if (Hashes(entry)) {
                    bytes += entry.size;
                    ++hashed;
                }
                ++last;
            }
            *nextIndex = last;
            claimedIndex = last;
            // One waiting progress call is enough: it shows the index claimed last when it runs.
            if (!progressQueued.exchange(true)) {
                Queue([this] {
                    progressQueued = false;
                    ApplyCheckProgress(*this);
                });
            }
        }
        if (first == last) {
            return;
        }
        for (int32_t i = first; i < last; ++i) {
            CheckEntry((*files)[static_cast<size_t>(i)]);
        }
    }
}

bool TCheckerThread::Hashes(const File& entry) const {
    return !entry.once && (entry.critical || !quick);
}

void TCheckerThread::CheckEntry(File& entry) {
    const bool byDigest = Hashes(entry);
    // The usual case costs one system call before the data: the file under the manifest's own
    // spelling is opened (or, when no digest is needed, looked at) directly. Only a file that
    // is not there goes through the letter-case look-up.
    auto spelled = folder_->AsSpelled(entry.path);
    if (!spelled) {
        return;  // a path the launcher refuses is never current
    }
    std::string local = std::move(*spelled);
    bool exists;
    if (byDigest) {
        FileHandle file;
        Status opened = files_.OpenForRead(local, file);
        if (opened.ok()) {
            if (ContentMatches(file, entry)) {
                entry.size = 0;
            }
            return;
        }
        // Not opened: what stands there is decided as for any other spelling (a file that
        // exists but cannot be read is named in a box; a link that loops counts as missing).
        exists = opened.code() != ENOENT && opened.code() != ENOTDIR && PathExists(local);
    } else {
        exists = files_.Exists(local);
    }
    if (!exists) {
        auto resolved = folder_->Resolve(entry.path);
        if (!resolved || *resolved == local || !PathExists(*resolved)) {
            return;  // to be fetched
        }
        local = std::move(*resolved);
    }
    if (entry.once) {
        entry.size = 0;
        return;
    }
    if (byDigest) {
        if (FileMatches(local, entry, Utf16ToUtf8(entry.path))) {
            entry.size = 0;
        }
        return;
    }
    // A quick check trusts a normal entry no newer than the last complete download. A
    // comparison with a value that is not a number is false, so such entries are fetched.
    if (entry.timestamp <= lastTimestamp) {
        entry.size = 0;
    }
}

namespace {

// MD5 of what is left to read of `file`, and its SHA-256 as well when `sha256` is given.
Md5Digest ReadDigests(const FileHandle& file, Sha256Digest* sha256) {
    Md5 md5;
    md5.Init();
    std::optional<Sha256> sha;
    if (sha256) {
        sha.emplace();
        sha->Init();
    }
    auto buffer = std::make_unique<char[]>(kReadBlock);
    bool advised = false;
    for (;;) {
        long n = ReadSome(file, buffer.get(), kReadBlock);
        if (n <= 0) {
            break;
        }
        md5.Update(buffer.get(), static_cast<size_t>(n));
        if (sha) {
            sha->Update(buffer.get(), static_cast<size_t>(n));
        }
        // Read-ahead advice pays only for files longer than one block; most game files are not.
        if (!advised && static_cast<size_t>(n) == kReadBlock) {
            ::posix_fadvise(file.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
            advised = true;
        }
    }
    if (sha) {
        *sha256 = sha->Final();
    }
    return md5.Final();
}

}  // namespace

Md5Digest FileMd5(const FileHandle& file) {
    return ReadDigests(file, nullptr);
}

bool ContentMatches(const FileHandle& file, const File& entry) {
    if (!entry.hasSha256) {
        return FileMd5(file) == entry.hash;
    }
    Sha256Digest sha256{};
    return ReadDigests(file, &sha256) == entry.hash && sha256 == entry.sha256;
}

namespace {

// Opens `path` for reading; a file that cannot be opened is named in a box (by `shownPath`
// when given) captioned with the system's error number.
bool OpenOrShow(const std::string& path, const std::string& shownPath, FileHandle& file) {
    if (Status status = OpenForRead(path, file); !status.ok()) {
        BoxCause cause(status.message());
        MessageBox(shownPath.empty() ? path : shownPath, std::to_string(status.code()),
                   MessageIcon::None);
        return false;
    }
    return true;
}

}  // namespace

bool FileMatches(const std::string& path, const File& entry, const std::string& shownPath) {
    FileHandle file;
    return OpenOrShow(path, shownPath, file) && ContentMatches(file, entry);
}

bool FileMd5(const std::string& path, Md5Digest& digest, const std::string& shownPath) {
    FileHandle file;
    if (!OpenOrShow(path, shownPath, file)) {
        return false;
    }
    digest = FileMd5(file);
    return true;
}

void RunCheckStage(TDownloaderThread& pass, std::vector<File>& list, bool quick,
                   double lastTimestamp, std::vector<File>* kept) {
    if (pass.Terminated()) {
        return;
    }
    // Critical entries first; they keep their relative order.
    size_t k = 0;
    while (k < list.size() && list[k].critical) {
        ++k;
    }
    for (size_t i = k + 1; i < list.size(); ++i) {
        if (list[i].critical) {
            std::swap(list[k], list[i]);
            ++k;
        }
    }

    pass.SetStatus(kStatusChecking, pass.LanguageText(kStatusChecking));
    pass.SetTotalMax(static_cast<int64_t>(list.size()));
    pass.SetTotalPosition(0);
    pass.HandOff();

    list.push_back(File());
    int32_t nextIndex = 0;
    std::mutex lock;
    std::vector<std::unique_ptr<TCheckerThread>> workers;
    for (unsigned w = 0; w < LogicalProcessorCount(); ++w) {
        workers.push_back(std::make_unique<TCheckerThread>(pass.settings.totalBar, &lock,
                                                           &nextIndex, &list, quick, lastTimestamp,
                                                           &pass.gameFolder));
        workers.back()->Start();
    }
    while (!workers.empty()) {
        workers.back()->WaitFor();
        workers.pop_back();
    }
    // The workers' progress calls show claims; a call still queued when its worker went is
    // dropped, so the bar is set to its end here, after the last of them.
    pass.SetTotalPosition(static_cast<int64_t>(list.size() - 1));

    uint64_t& total = pass.transfer().total;
    total = 0;
    std::vector<File> remaining;
    remaining.reserve(list.size());
    for (File& entry : list) {
        if (entry.size != 0) {
            total += static_cast<uint64_t>(entry.size);
            remaining.push_back(std::move(entry));
        } else if (kept && !entry.once && !entry.IsEndMarker()) {
            kept->push_back(std::move(entry));
        }
    }
    list = std::move(remaining);
    if (!list.empty()) {
        list.push_back(File());
    }

    pass.SetStatusText("");
    pass.HandOff();
}
