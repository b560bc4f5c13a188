#pragma once
// Unpacks the small entries of batch answers on worker threads.
//
// A batch answer is the entries' .bz2 copies back to back, and the manifest gives each copy's
// size, so the update thread can cut the answer into whole streams as it arrives and hand
// each to a worker, which unpacks, hashes and writes it as the update thread would. bzip2
// decompression is the slowest part of fetching many small files, and this spreads it over
// every processor. A stream that does not end exactly at its declared size fails like
// damaged data.
//
// Failures are reported by the worker that meets them (message boxes block only it) and make
// Failed() true; the update thread then stops the transfer and the stage fails.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "update/File.h"

class StreamWriter;
class TDownloaderThread;

// Entries whose copies are at most this large are unpacked by the workers; larger ones are
// unpacked by the update thread as their bytes arrive, so memory does not grow with them.
constexpr int64_t kWorkerEntryLimit = 1 << 20;

class BatchUnpacker {
public:
    BatchUnpacker(TDownloaderThread& pass, unsigned workers);
    // Waits for the submitted streams, then ends the workers.
    ~BatchUnpacker();
    BatchUnpacker(const BatchUnpacker&) = delete;
    BatchUnpacker& operator=(const BatchUnpacker&) = delete;

    // Whether `entry`'s stream goes to the workers.
    static bool ForWorkers(const File& entry) {
        return entry.size > 0 && entry.size <= kWorkerEntryLimit;
    }

    // Takes `entry`'s complete stream. It reaches the workers with the next Flush (one chunk
    // of an answer holds many small streams: they are handed over together). `asNewCopy`: the
    // entry is the launcher's own file, written as name + ".new". `firstOfStage`: a target that
    // cannot be opened is reported as a file in use.
    void Submit(const File* entry, std::string packed, bool asNewCopy, bool firstOfStage);

    // Hands the submitted streams to the workers; waits while too much is queued.
    void Flush();

    // Flushes, then waits until every stream is written or has failed; true when none failed.
    bool Wait();

    bool Failed() const { return failed_; }

    // Moves the files finished since the last call (path, digest matched) to `into`.
    void TakeFinished(std::vector<std::pair<std::string, bool>>& into);

private:
    struct Job {
        const File* entry;
        std::string packed;
        bool asNewCopy;
        bool firstOfStage;
    };

    void Work();
    bool Unpack(Job& job, StreamWriter& writer, std::vector<std::pair<std::string, bool>>& done);

    TDownloaderThread& pass_;
    const unsigned workerCount_;
    std::vector<Job> staged_;  // submitted, not yet flushed (update thread only)
    size_t stagedBytes_ = 0;
    std::mutex lock_;
    std::condition_variable workReady_;  // workers wait here
    std::condition_variable progress_;   // the update thread waits here
    std::deque<Job> jobs_;
    size_t queuedBytes_ = 0;
    unsigned busy_ = 0;
    unsigned idle_ = 0;  // workers waiting for work
    bool ownerWaiting_ = false;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    std::vector<std::pair<std::string, bool>> finished_;
    std::vector<std::thread> workers_;
};
