#pragma once
// The chunk store of a repository as one run of mkpatch sees it (docs/repository-format.md,
// "The chunk store"):
//
//   REPO_DIR/chunks/ab/<SHA-256>.zst   one chunk: a zstd frame of its bytes, named by the
//                                      SHA-256 of those bytes (the first two digits as folder)
//   REPO_DIR/chunks/<SHA-256>.idx      an index (update/ChunkIndex.h), named by its own digest
//
// A run opens the store (what chunks are there, and the chunk lists of the indexes it keeps),
// cuts every file it reads into chunks through a ChunkSink, which compresses only the chunks
// the store does not have yet into the staging folder, and then writes the new index there.
// Chunks already in the store cost a SHA-256 and no compression; a file whose content an
// index already lists, with all of its chunks still there, costs nothing.
//
// Thread-safety: after Open, Known, Put and the sinks may be used from any thread; the rest
// from the run's thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"
#include "update/ChunkCutter.h"
#include "update/ChunkIndex.h"

// zstd level of the stored chunks (the measurements behind it are in docs/performance.md).
inline constexpr int kChunkZstdLevel = 3;

class ChunkStore {
public:
    // `staging` is the run's staging folder; new chunks and the index are written below
    // staging/chunks/ in the repository's layout.
    ChunkStore(std::string repo, std::string staging);

    // Lists the chunks in the store and reads the indexes named by `indexes` (digests in
    // hexadecimal; the previous manifest's and those still kept for older manifests). An index
    // that is missing or damaged is passed over (its files are cut again). Fails only when the
    // staging folders cannot be created.
    Status Open(const std::vector<std::string>& indexes);

    // The chunks of the content with this MD5 when a read index lists it and every one of its
    // chunks is in the store; nullopt otherwise.
    std::optional<std::vector<ChunkEntry>> Known(const Md5Digest& md5) const;

    // Makes sure the store has `chunk`: compressed into the staging folder unless the store
    // or this run already has it. Returns its entry (storedBytes filled in by FinishIndex).
    Status Put(std::string_view chunk, ChunkEntry& entry);

    // Writes the index of `contents` (their stored sizes filled in) to the staging folder and
    // returns its digest in hexadecimal.
    Status WriteIndex(std::vector<ChunkedContent> contents, std::string& indexHex);

    // What to move into place (staged file, then its place relative to the repository), in
    // an order that puts every chunk before the index.
    std::vector<std::pair<std::string, std::string>> StagedFiles() const;

    size_t newChunks() const { return newChunks_; }
    uint64_t newChunkBytes() const { return newChunkBytes_; }

private:
    std::string repo_, staging_;
    mutable std::mutex lock_;
    std::map<Sha256Digest, uint32_t> present_;  // in the store: stored size
    std::map<Sha256Digest, uint32_t> staged_;  // written in this run: stored size (0 while claimed)
    std::map<Md5Digest, std::vector<ChunkEntry>> listed_;  // from the indexes read
    std::string stagedIndex_;  // relative path of the index written, or empty
    size_t newChunks_ = 0;
    uint64_t newChunkBytes_ = 0;
};

// One file being cut into the store while it is read. Not thread-safe: fed by the reader of
// the file, in order.
class ChunkSink {
public:
    explicit ChunkSink(ChunkStore& store) : store_(store) {}

    void Add(std::string_view bytes);
    // Ends the file; the first failure of any Put, if there was one.
    Status Finish();

    const std::vector<ChunkEntry>& chunks() const { return chunks_; }

private:
    void Take(std::string_view chunk);

    ChunkStore& store_;
    ChunkCutter cutter_;
    std::vector<ChunkEntry> chunks_;
    Status status_;
};

// The chunks and indexes of the store that no kept index names: deleted once the new files.xml
// is in place. `keep` are the digests (hexadecimal) of the indexes to keep. Nothing is deleted
// when one of them cannot be read. Returns the count deleted; failures go to `warnings`.
size_t CollectChunkGarbage(const std::string& repo, const std::set<std::string>& keep,
                           std::vector<std::string>& warnings);

// Bytes of the store's chunk files (for the summary and the benchmarks).
uint64_t ChunkStoreBytes(const std::string& repo);
