#pragma once
// The chunk store's index: for every file content of a repository (by the file's MD5), the
// chunks it is made of, in order. A binary file, little-endian, laid out in
// docs/repository-format.md ("The chunk store"):
//
//   header  64 bytes   "CHUNKIDX", version 1, the cutting rule and its sizes, the codec,
//                      the counts of files and of chunk entries
//   files   32 bytes each, sorted by MD5, no MD5 twice: MD5, size, count of chunks
//   chunks  40 bytes each, the files' chunks one file after the other: SHA-256 of the
//           chunk's bytes, their length, the length of the stored (compressed) chunk
//
// A chunk's offset in its file is the sum of the lengths before it. The index is published as
// chunks/<SHA-256 of the index>.idx and named by the root element of files.xml
// (chunk-index="<digest>"); a chunk as chunks/<first two digits>/<digest>.zst.
//
// ParseChunkIndex takes bytes from the network: every count and length is checked against the
// size of the input before it is used, so damaged or hostile bytes give a failure, never a
// read outside the input, an overflow or an allocation the input's size does not justify.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"
#include "update/ChunkCutter.h"
#include "update/Md5.h"
#include "update/Sha256.h"

inline constexpr uint32_t kChunkIndexVersion = 1;
inline constexpr uint32_t kChunkCodecZstd = 1;  // every stored chunk is one zstd frame
inline constexpr size_t kChunkIndexHeaderBytes = 64;
inline constexpr size_t kChunkIndexFileBytes = 32;
inline constexpr size_t kChunkIndexChunkBytes = 40;

// The attribute of files.xml's root element that names the index (readers of the manifest
// read only the root's children and pass over it).
inline constexpr const char* kChunkIndexAttribute = "chunk-index";
// The store's folder in the repository.
inline constexpr const char* kChunkStoreFolder = "chunks";

struct ChunkEntry {
    Sha256Digest digest{};     // of the chunk's bytes
    uint32_t rawBytes = 0;     // the chunk's length in its file
    uint32_t storedBytes = 0;  // the length of its stored (compressed) form
};

// One file content and its chunks, for writing an index.
struct ChunkedContent {
    Md5Digest md5{};
    uint64_t size = 0;
    std::vector<ChunkEntry> chunks;
};

// The most a stored chunk may take for `rawBytes` of chunk (zstd's own bound is below it).
constexpr uint64_t MaxStoredChunkBytes(uint64_t rawBytes) {
    return rawBytes + (rawBytes >> 7) + 4096;
}

// The index's bytes for `contents` cut with `params` (kChunkRuleGear1). Contents are written
// sorted by MD5; a second content with an MD5 already written is left out.
std::string FormatChunkIndex(const ChunkParams& params, std::vector<ChunkedContent> contents);

class ChunkIndex {
public:
    struct File {
        Md5Digest md5{};
        uint64_t size = 0;
        uint64_t firstChunk = 0;  // the index of its first entry among all chunk entries
        uint32_t chunkCount = 0;
    };

    uint32_t rule() const { return rule_; }
    const ChunkParams& params() const { return params_; }
    // True when a reader can cut local files the way the index's files were cut.
    bool CanCutLikeThis() const { return rule_ == kChunkRuleGear1; }

    size_t fileCount() const { return files_.size(); }
    const File& file(size_t i) const { return files_[i]; }
    uint64_t chunkCount() const { return chunkCount_; }
    // Chunk entry `i` (< chunkCount()).
    ChunkEntry chunk(uint64_t i) const;

    // The file content with this MD5, or nullptr.
    const File* Find(const Md5Digest& md5) const;

private:
    friend Status ParseChunkIndex(std::string bytes, ChunkIndex& index);

    std::string bytes_;
    uint32_t rule_ = 0;
    ChunkParams params_;
    std::vector<File> files_;
    uint64_t chunkCount_ = 0;
};

// Reads an index. On failure `index` is empty and the message says what is wrong ("not a
// chunk index", "unsupported version 2", ...). Keeps `bytes`; memory beyond them is 40 bytes
// per file.
Status ParseChunkIndex(std::string bytes, ChunkIndex& index);

// "chunks/ab/<digest>.zst" and "chunks/<digest>.idx": relative to the repository, "/"
// between folders.
std::string ChunkStorePath(const Sha256Digest& digest);
std::string ChunkIndexPath(const Sha256Digest& digest);
