/*
 * Runs a pool of worker threads that unpack whole .bz2 streams for the update thread. The update
 * thread queues streams with Submit without taking the lock, moves them into the shared queue with
 * Flush, and collects results with Wait and TakeFinished. Each worker takes a share of the queue,
 * writes it through its own StreamWriter and posts the paths it finished. One mutex guards the
 * queue, the byte and worker counts and the finished list; workReady_ wakes workers, and progress_
 * wakes the update thread only while it has set ownerWaiting_. A failure in any worker sets
 * failed_, and then the other workers skip the jobs they still hold.
 */
#include "update/BatchUnpacker.h"

#include <bzlib.h>

#include <algorithm>

#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "update/DownloaderThread.h"
#include "update/PackedData.h"
#include "update/StreamWriter.h"
#include "update/Transfer.h"

namespace {
// Streams waiting for a worker may hold this much at most before the update thread waits.
constexpr size_t kQueuedBytesLimit = 16 << 20;
}  // namespace

BatchUnpacker::BatchUnpacker(TDownloaderThread& pass, unsigned workers)
    : pass_(pass), workerCount_(std::max(workers, 1u)) {
    for (unsigned i = 0; i < workerCount_; ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

BatchUnpacker::~BatchUnpacker() {
    // Waiting first lets every queued stream be written before the workers are told to stop. The
    // flag is set under the lock so that no worker checks it and then misses the notify.
    Wait();
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    workReady_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void BatchUnpacker::Submit(const File* entry, std::string packed, bool asNewCopy,
                           bool firstOfStage) {
    stagedBytes_ += packed.size();
    staged_.push_back(Job{entry, std::move(packed), asNewCopy, firstOfStage});
}

void BatchUnpacker::Flush() {
    if (staged_.empty()) {
        return;
    }
    std::unique_lock guard(lock_);
    ownerWaiting_ = true;
    // An empty queue always admits the batch, even one larger than the limit, so a single 20 MiB
    // batch is not blocked forever. Otherwise the thread waits until workers have taken enough:
    // with 10 MiB queued, a 7 MiB batch waits and a 6 MiB batch goes through.
    progress_.wait(guard, [&] {
        return queuedBytes_ == 0 || queuedBytes_ + stagedBytes_ <= kQueuedBytesLimit;
    });
    ownerWaiting_ = false;
    for (Job& job : staged_) {
        jobs_.push_back(std::move(job));
    }
    queuedBytes_ += stagedBytes_;
    staged_.clear();
    stagedBytes_ = 0;
    // Only idle workers sleep on workReady_; a busy worker checks jobs_ under the lock before it
    // waits again, so it cannot miss the new jobs.
    if (idle_ > 0) {
        workReady_.notify_all();
    }
}

bool BatchUnpacker::Wait() {
    Flush();
    std::unique_lock guard(lock_);
    ownerWaiting_ = true;
    // busy_ covers shares that have been taken but not yet posted; without it Wait could return
    // while the last streams are still being written.
    progress_.wait(guard, [&] { return jobs_.empty() && busy_ == 0; });
    ownerWaiting_ = false;
    return !failed_;
}

void BatchUnpacker::TakeFinished(std::vector<std::pair<std::string, bool>>& into) {
    std::lock_guard guard(lock_);
    for (auto& file : finished_) {
        into.push_back(std::move(file));
    }
    finished_.clear();
}

void BatchUnpacker::Work() {
    StreamWriter writer(pass_.gameFolder, pass_.diskSync);  // kept from stream to stream
    std::vector<Job> mine;
    for (;;) {
        {
            std::unique_lock guard(lock_);
            ++idle_;
            workReady_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            // Jobs are checked before stopping_, so a stopping worker still drains the queue, and
            // it only returns once the queue is empty.
            if (jobs_.empty()) {
                return;
            }
            // A share of what is queued, so that one lock serves several small streams and the
            // other workers still find work.
            size_t share = std::max<size_t>(1, jobs_.size() / workerCount_);
            for (size_t i = 0; i < share; ++i) {
                queuedBytes_ -= jobs_.front().packed.size();
                mine.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            ++busy_;
            if (ownerWaiting_) {
                progress_.notify_one();
            }
        }
        bool ok = true;
        std::vector<std::pair<std::string, bool>> done;
        for (Job& job : mine) {
            // After a failure the rest is not written: the transfer is being stopped.
            if (!ok || failed_ || !Unpack(job, writer, done)) {
                ok = false;
            }
        }
        mine.clear();
        std::lock_guard guard(lock_);
        for (auto& file : done) {
            finished_.push_back(std::move(file));
        }
        if (!ok) {
            failed_ = true;
        }
        --busy_;
        if (ownerWaiting_) {
            progress_.notify_one();
        }
    }
}

bool BatchUnpacker::Unpack(Job& job, StreamWriter& writer,
                           std::vector<std::pair<std::string, bool>>& done) {
    const File& entry = *job.entry;
    const std::string path = Utf16ToUtf8(entry.path);
    if (Status status = writer.Open(entry, job.asNewCopy); !status.ok()) {
        ReportOpenFailure(pass_, entry, job.firstOfStage, status);
        return false;
    }
    writer.Begin(job.packed.size());
    writer.SetInput(job.packed.data(), job.packed.size());
    for (;;) {
        StreamWriter::Step step = writer.Decompress();
        if (!step.write.ok()) {
            ReportWriteFailure(writer, step.written, step.produced, step.write);
            return false;
        }
        if (step.result == BZ_STREAM_END && writer.InputLeft() != 0) {
            step.result = BZ_PARAM_ERROR;  // data after the stream's end, as the inline path says
        }
        if (step.result == BZ_OK) {
            continue;  // the writer answers BZ_DATA_ERROR once the copy is used up
        }
        if (step.result != BZ_STREAM_END) {
            writer.Abandon();
            MessageBox(AnswerText(job.packed.data(), std::min<size_t>(job.packed.size(), 16384)),
                       "BZ_Error: " + std::to_string(step.result), MessageIcon::None);
            return false;
        }
        break;
    }
    writer.EndStream();
    bool matches;
    if (entry.hasSha256) {
        // A signed list: a file that differs from it never replaces the one on disk.
        matches = RefuseDifferingFile(pass_, writer, entry);
        if (matches) {
            if (Status status = writer.Finish(); !status.ok()) {
                ReportFinishFailure(writer, status);
                return false;
            }
        }
    } else {
        if (Status status = writer.Finish(); !status.ok()) {
            ReportFinishFailure(writer, status);
            return false;
        }
        // Without a signed list the file is finished first and only then compared, so a mismatch
        // is reported after it has been written.
        matches = writer.Digest() == entry.hash;
        if (!matches) {
            MessageBox("Hashes mismatch!", path, MessageIcon::Error);
            pass_.digestMismatch = true;
        }
    }
    if (pass_.settings.fileLog) {
        done.emplace_back(path, matches);
    }
    return true;
}
