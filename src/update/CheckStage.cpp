#include "update/CheckStage.h"

#include <fcntl.h>

#include <memory>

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

void TCheckerThread::Execute() {
    for (;;) {
        File* entry;
        {
            std::lock_guard guard(*lock);
            int32_t i = *nextIndex;
            claimedIndex = i;
            entry = &(*files)[static_cast<size_t>(i)];
            if (entry->size != 0) {
                *nextIndex = i + 1;  // a worker that reaches the end marker stays on it
            }
            // One waiting progress call is enough: it shows the index claimed last when it runs.
            if (!progressQueued.exchange(true)) {
                Queue([this] {
                    progressQueued = false;
                    ApplyCheckProgress(*this);
                });
            }
        }
        if (entry->size == 0) {
            return;
        }
        auto local = folder_->Resolve(entry->path);
        if (!local || !PathExists(*local)) {
            continue;  // to be fetched
        }
        if (entry->once) {
            entry->size = 0;
            continue;
        }
        if (entry->critical || !quick) {
            Synchronize([this] { ApplyCheckProgress(*this); });
            Md5Digest digest;
            if (FileMd5(*local, digest, Utf16ToUtf8(entry->path)) && digest == entry->hash) {
                entry->size = 0;
            }
            continue;
        }
        // A quick check trusts a normal entry no newer than the last complete download. A
        // comparison with a value that is not a number is false, so such entries are fetched.
        if (entry->timestamp <= lastTimestamp) {
            entry->size = 0;
        }
    }
}

bool FileMd5(const std::string& path, Md5Digest& digest, const std::string& shownPath) {
    FileHandle file;
    if (Status status = OpenForRead(path, file); !status.ok()) {
        MessageBox(shownPath.empty() ? path : shownPath, std::to_string(status.code()),
                   MessageIcon::None);
        return false;
    }
    ::posix_fadvise(file.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Md5 md5;
    md5.Init();
    auto buffer = std::make_unique<char[]>(65536);
    for (;;) {
        long n = ReadSome(file, buffer.get(), 65536);
        if (n <= 0) {
            break;
        }
        md5.Update(buffer.get(), static_cast<size_t>(n));
    }
    digest = md5.Final();
    return true;
}

void RunCheckStage(TDownloaderThread& pass, std::vector<File>& list, bool quick,
                   double lastTimestamp) {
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

    uint64_t& total = pass.transfer().total;
    total = 0;
    std::vector<File> remaining;
    remaining.reserve(list.size());
    for (File& entry : list) {
        if (entry.size != 0) {
            total += static_cast<uint64_t>(entry.size);
            remaining.push_back(std::move(entry));
        }
    }
    list = std::move(remaining);
    if (!list.empty()) {
        list.push_back(File());
    }

    pass.SetStatusText("");
    pass.HandOff();
}
