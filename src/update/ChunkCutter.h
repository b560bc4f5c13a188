#pragma once
// Content-defined chunking: a file is cut where a rolling gear hash of its last bytes meets a
// mask, so that an insertion or a deletion moves only the cut points near it and the chunks
// after it keep their bytes (FastCDC with normalised chunking, level 2).
//
// The rule is a file format: mkpatch cuts files with it when it publishes the chunk store, and
// a launcher cuts its local files the same way to find the chunks it already has. The gear
// table is computed from a fixed seed, the masks from the average size, so the same bytes give
// the same cut points on every machine and in every version that keeps kChunkRuleGear1.
//
// Not thread-safe; one cutter per file being cut. Memory: one chunk (at most maxBytes).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct ChunkParams {
    uint32_t minBytes = 0;  // no cut before this many bytes (a file's last chunk may be shorter)
    uint32_t averageBytes = 0;  // the aimed-at size; a power of two
    uint32_t maxBytes = 0;      // a cut is forced here
};

// The sizes the store is cut with (docs/repository-format.md says how they were chosen).
inline constexpr ChunkParams kChunkParams{8u << 10, 32u << 10, 128u << 10};

// The cutting rule's number in the chunk index: the gear table below and the masks of
// normalised chunking at level 2.
inline constexpr uint32_t kChunkRuleGear1 = 1;

// True when a cutter can work with `params`: 64 <= min <= average <= max, average a power of
// two of at most 2^24, max at most kMaxChunkBytes.
bool ValidChunkParams(const ChunkParams& params);

// Largest chunk any reader has to hold.
inline constexpr uint32_t kMaxChunkBytes = 8u << 20;

class ChunkCutter {
public:
    using Emit = std::function<void(std::string_view chunk)>;

    // `params` must be valid (ValidChunkParams).
    explicit ChunkCutter(ChunkParams params = kChunkParams);

    // Takes the next bytes of the file and calls `emit` for every chunk they complete, in
    // order. The view passed to `emit` is valid only during the call.
    void Add(std::string_view bytes, const Emit& emit);
    // Ends the file: emits what is left as its last chunk (nothing for an empty file) and makes
    // the cutter ready for the next file.
    void Finish(const Emit& emit);

    const ChunkParams& params() const { return params_; }

private:
    // Looks for a cut in chunk bytes [from, end), the hash covering the bytes before `from`;
    // returns the chunk's length, or 0 when the bytes end before a cut.
    size_t FindCut(const uint8_t* chunk, size_t from, size_t end, uint64_t& hash) const;

    ChunkParams params_;
    uint64_t maskSmall_;   // harder to meet: used below the average size
    uint64_t maskLarge_;   // easier: used from the average size on
    std::string pending_;  // the current chunk's bytes so far (shorter than maxBytes)
    uint64_t hash_ = 0;
};

// The lengths of the chunks `data` is cut into (for tests and whole buffers).
std::vector<uint32_t> CutLengths(std::string_view data, ChunkParams params = kChunkParams);
