#include "mkpatch/CompressionPool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "mkpatch/Bzip2File.h"
#include "mkpatch/Bzip2Join.h"
#include "mkpatch/ChunkStore.h"
#include "platform/FileIo.h"
#include "update/FileUtils.h"

namespace {

constexpr const char* kChangedWhileRead =
    "changed while being read; publish again once it is complete";

// Chunk buffers go back to a pool instead of the allocator: fresh pages for every chunk
// (and zeroing them) cost a tenth of the compression time.
class BufferPool {
public:
    std::string Take() {
        std::lock_guard guard(lock_);
        if (spare_.empty()) {
            return std::string();
        }
        std::string buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }
    void Give(std::string&& buffer) {
        std::lock_guard guard(lock_);
        spare_.push_back(std::move(buffer));
    }

private:
    std::mutex lock_;
    std::vector<std::string> spare_;
};

// Shared state of a run: progress counters, the stop flag and the chunk buffers.
struct RunState {
    BuildProgress totals;
    std::atomic<uint64_t> bytesDone{0};
    std::atomic<size_t> filesDone{0};
    std::atomic<bool> failed{false};
    BufferPool buffers;
};

// Calls work(i) for i in [0, count) on `threads` workers; the calling thread reports progress
// about ten times a second until all are done.
void ParallelFor(size_t count, unsigned threads, RunState& run,
                 const BuildProgressCallback& progress, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::condition_variable finished;
    unsigned running = threads;
    auto worker = [&] {
        for (size_t i; !run.failed && (i = next++) < count;) {
            work(i);
        }
        std::lock_guard guard(lock);
        if (--running == 0) {
            finished.notify_all();
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back(worker);
    }
    std::unique_lock guard(lock);
    // A report every tenth of a second, and one once the work has ended (also when it ended
    // before the first wait).
    for (bool done = false; !done;) {
        if (running > 0) {
            finished.wait_for(guard, std::chrono::milliseconds(100));
        }
        done = running == 0;
        if (progress) {
            BuildProgress now = run.totals;
            now.bytesDone = std::min<uint64_t>(run.bytesDone, now.bytesTotal);
            now.filesDone = run.filesDone;
            guard.unlock();
            progress(now);
            guard.lock();
        }
    }
    guard.unlock();
    for (std::thread& t : workers) {
        t.join();
    }
}

void Fail(FileTask& task, RunState& run, Status error) {
    task.result = FileTask::Result::Failed;
    task.error = std::move(error);
    run.failed = true;
}

// A large file being compressed chunk by chunk. Chunks finish in any order; the in-order work
// (MD5, the store's cutting, SHA-256 and zstd, the join and the write) is done by one worker
// at a time, the consumer, outside the lock: a worker that finishes a chunk while another
// consumes only leaves it and takes its next piece, instead of waiting for the lock.
struct ChunkedFile {
    explicit ChunkedFile(FileTask& task)
        : task(task),
          count(static_cast<size_t>((task.size + kChunkBytes - 1) / kChunkBytes)),
          raw(count),
          packed(count),
          ready(count, false) {}

    // Opens both files on first use; false when that failed (the task then says why).
    bool Open(RunState& run) {
        if (opened) {
            return !failed;
        }
        opened = true;
        Status status = OpenForRead(task.source, in);
        if (status.ok()) {
            status = OpenForWrite(task.target, out);
        }
        if (!status.ok()) {
            failed = true;
            Fail(task, run, std::move(status));
            return false;
        }
        joiner = std::make_unique<Bzip2Joiner>(out);
        joiner->Begin();
        md5.Init();
        if (task.withSha256) {
            sha.Init();
        }
        if (task.store) {
            sink = std::make_unique<ChunkSink>(*task.store);
        }
        return true;
    }

    // Called with `guard` (on `lock`) held once chunk `i` is compressed. Unless another worker
    // is consuming, this one consumes every chunk that is next in file order, releasing the
    // lock while it works on each.
    void Finished(size_t i, RunState& run, std::unique_lock<std::mutex>& guard) {
        ready[i] = true;
        if (consuming) {
            return;  // the consumer takes it when it gets there
        }
        consuming = true;
        while (!failed && next < count && ready[next]) {
            std::string rawBytes = std::move(raw[next]);
            std::string packedBytes = std::move(packed[next]);
            guard.unlock();
            Status status = Consume(rawBytes, packedBytes);
            run.buffers.Give(std::move(rawBytes));
            run.buffers.Give(std::move(packedBytes));
            guard.lock();
            if (!status.ok()) {
                if (!failed) {  // a reader's failure in the meantime is the one reported
                    failed = true;
                    Fail(task, run, std::move(status).About(task.target));
                }
                break;
            }
            ++next;
        }
        consuming = false;
        if (!failed && next == count) {
            Complete(run);
        }
    }

    // The in-order work on the next chunk; only the consumer calls it.
    Status Consume(const std::string& rawBytes, const std::string& packedBytes) {
        md5.Update(rawBytes.data(), rawBytes.size());
        if (task.withSha256) {
            sha.Update(rawBytes.data(), rawBytes.size());
        }
        // The store's chunks are cut in file order too, across the pieces' borders.
        if (sink) {
            sink->Add(rawBytes);
        }
        return joiner->Add(packedBytes);
    }

    // Ends the file once every chunk is consumed (with the lock held).
    void Complete(RunState& run) {
        // The chunks cover the size the file had when the run started. A file that has grown
        // since is still being written: its copy would be a cut-off version of it.
        struct stat st {};
        if (::fstat(in.Fd(), &st) != 0 || static_cast<uint64_t>(st.st_size) != task.size) {
            failed = true;
            Fail(task, run, Status::Failed(kChangedWhileRead, task.source));
            return;
        }
        Status status = joiner->End();
        if (status.ok()) {
            status = out.Close();
        }
        if (!status.ok()) {
            failed = true;
            Fail(task, run, std::move(status).About(task.target));
            return;
        }
        if (sink) {
            if (status = sink->Finish(); !status.ok()) {
                failed = true;
                Fail(task, run, std::move(status));
                return;
            }
            task.chunks = sink->chunks();
        }
        Md5Digest digest = md5.Final();
        task.hash = HexDigest(digest.data(), digest.size());
        if (task.withSha256) {
            Sha256Digest sha256 = sha.Final();
            task.sha256 = HexDigest(sha256.data(), sha256.size());
        }
        task.bytesOut = joiner->bytesWritten();
        task.result = FileTask::Result::Compressed;
        ++run.filesDone;
    }

    FileTask& task;
    const size_t count;
    std::mutex lock;
    bool opened = false, failed = false;
    bool consuming = false;  // a worker is consuming chunks (outside the lock)
    FileHandle in, out;
    // Used only by the consumer, and by Complete once every chunk is consumed.
    std::unique_ptr<Bzip2Joiner> joiner;
    std::unique_ptr<ChunkSink> sink;
    Md5 md5;
    Sha256 sha;
    size_t next = 0;  // the next chunk to consume
    std::vector<std::string> raw, packed;
    std::vector<bool> ready;
};

void CompressChunkOf(ChunkedFile& file, size_t i, RunState& run) {
    {
        std::lock_guard guard(file.lock);
        if (!file.Open(run)) {
            return;
        }
    }
    const uint64_t offset = uint64_t(i) * kChunkBytes;
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(kChunkBytes, file.task.size - offset));
    std::string raw = run.buffers.Take();
    if (raw.size() < length) {
        raw.resize(kChunkBytes);  // zero-filled once; later uses overwrite it
    }
    size_t got = 0;
    while (got < length) {
        ssize_t n =
            ::pread(file.in.Fd(), raw.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Status status = n < 0 ? Status::FromErrno(errno, file.task.source)
                                  : Status::Failed(kChangedWhileRead, file.task.source);
            std::lock_guard guard(file.lock);
            file.failed = true;
            Fail(file.task, run, std::move(status));
            return;
        }
        got += static_cast<size_t>(n);
    }
    raw.resize(length);  // keeps the capacity for the buffer's next use
    std::string packed = run.buffers.Take();
    bool ok = CompressChunk(raw, packed);
    run.bytesDone += length;
    std::unique_lock guard(file.lock);
    if (!ok) {
        file.failed = true;
        Fail(file.task, run, Status::Failed("bzip2 could not compress a chunk", file.task.source));
        return;
    }
    file.raw[i] = std::move(raw);
    file.packed[i] = std::move(packed);
    file.Finished(i, run, guard);
}

}  // namespace

void RunFileTasks(const std::vector<FileTask*>& tasks, unsigned threads,
                  const BuildProgressCallback& progress) {
    threads = std::max(1u, threads);
    RunState run;
    run.totals.filesTotal = tasks.size();
    for (const FileTask* task : tasks) {
        run.totals.bytesTotal += task->size;
    }

    // Hash the files that may keep their copy.
    std::vector<FileTask*> hashing;
    for (FileTask* task : tasks) {
        if (!task->keepIfHash.empty()) {
            hashing.push_back(task);
        }
    }
    ParallelFor(hashing.size(), threads, run, progress, [&](size_t i) {
        FileTask& task = *hashing[i];
        Md5Digest digest;
        Sha256Digest sha256{};
        uint64_t hashed = 0;
        std::optional<ChunkSink> sink;
        if (task.store && task.chunkWhileHashing) {
            sink.emplace(*task.store);
        }
        Status status = HashFile(
            task.source, digest, [&](uint64_t n) { run.bytesDone += n, hashed += n; },
            task.withSha256 ? &sha256 : nullptr,
            sink ? [&](std::string_view bytes) { sink->Add(bytes); } : ReadBytes());
        if (!status.ok()) {
            return Fail(task, run, std::move(status));
        }
        task.hash = HexDigest(digest.data(), digest.size());
        if (task.withSha256) {
            task.sha256 = HexDigest(sha256.data(), sha256.size());
        }
        // Equal MD5s of other content (a prepared collision) do not keep a copy in a signed
        // run, whose SHA-256 tells them apart.
        if (task.hash == task.keepIfHash &&
            (task.keepIfSha256.empty() || task.sha256 == task.keepIfSha256)) {
            if (sink) {
                if (status = sink->Finish(); !status.ok()) {
                    return Fail(task, run, std::move(status));
                }
                task.chunks = sink->chunks();
            } else if (task.store) {
                // The plan found the kept content listed with all of its chunks.
                task.chunks = task.store->Known(digest).value_or(std::vector<ChunkEntry>());
            }
            task.result = FileTask::Result::Kept;
            ++run.filesDone;
        } else {
            run.bytesDone -= hashed;  // compression reads it again
        }
    });
    if (run.failed) {
        return;
    }

    // Compress the rest, largest first; large files as chunks that every worker takes.
    std::vector<FileTask*> compressing;
    for (FileTask* task : tasks) {
        if (task->result == FileTask::Result::Pending) {
            compressing.push_back(task);
        }
    }
    std::stable_sort(compressing.begin(), compressing.end(),
                     [](const FileTask* a, const FileTask* b) { return a->size > b->size; });
    struct Piece {
        FileTask* task;
        ChunkedFile* chunked;  // null: the whole file is one piece
        size_t chunk;
    };
    std::vector<std::unique_ptr<ChunkedFile>> chunkedFiles;
    std::vector<Piece> pieces;
    for (FileTask* task : compressing) {
        if (task->size > kChunkedFileBytes && threads > 1) {
            chunkedFiles.push_back(std::make_unique<ChunkedFile>(*task));
            for (size_t c = 0; c < chunkedFiles.back()->count; ++c) {
                pieces.push_back({task, chunkedFiles.back().get(), c});
            }
        } else {
            pieces.push_back({task, nullptr, 0});
        }
    }
    ParallelFor(pieces.size(), threads, run, progress, [&](size_t i) {
        Piece& piece = pieces[i];
        if (piece.chunked) {
            return CompressChunkOf(*piece.chunked, piece.chunk, run);
        }
        FileTask& task = *piece.task;
        CompressedFile compressed;
        std::optional<ChunkSink> sink;
        if (task.store) {
            sink.emplace(*task.store);
        }
        Status status = CompressFile(
            task.source, task.target, compressed, [&](uint64_t n) { run.bytesDone += n; },
            task.withSha256,
            sink ? [&](std::string_view bytes) { sink->Add(bytes); } : ReadBytes());
        if (status.ok() && sink) {
            status = sink->Finish();
            task.chunks = sink->chunks();
        }
        if (!status.ok()) {
            return Fail(task, run, std::move(status));
        }
        task.hash = HexDigest(compressed.digest.data(), compressed.digest.size());
        if (task.withSha256) {
            task.sha256 = HexDigest(compressed.sha256.data(), compressed.sha256.size());
        }
        task.bytesOut = compressed.bytesOut;
        task.result = FileTask::Result::Compressed;
        ++run.filesDone;
    });
}
