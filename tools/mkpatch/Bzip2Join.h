#pragma once
// One bzip2 stream from pieces compressed in parallel.
//
// A large file is cut into chunks small enough that libbz2 puts each into exactly one block
// (kChunkBytes: even the worst-case growth of bzip2's first run-length step stays below the
// 900 kB block); each chunk is compressed on its own, and the joiner takes the block out of
// every chunk's stream (its bits do not end on a byte boundary) and writes them one after the
// other under a single stream header and end marker with the combined CRC. The result is one
// stream, as bzip2 itself would write, that any bzip2 reader unpacks.

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileIo.h"

// Chunk size that always fits one block of size 9 (899981 bytes after the run-length step,
// which grows data by at most 5/4).
constexpr size_t kChunkBytes = 719000;

// Makes `strm` take libbz2's work arrays from a cache of the calling thread (and give them back
// there), so that compressing one small piece after another does not fault in fresh pages for
// every stream. Set before BZ2_bzCompressInit; the stream must stay on this thread.
void UseThreadArrayCache(bz_stream& strm);

// Compresses `data` (at most kChunkBytes) into a complete one-block bzip2 stream.
bool CompressChunk(std::string_view data, std::string& stream);

class Bzip2Joiner {
public:
    // Writes to `out` from its current position.
    explicit Bzip2Joiner(const FileHandle& out) : out_(out) {}

    // Writes the stream header. Must come first.
    void Begin();
    // Appends the block of a stream that CompressChunk made. Fails with EINVAL when `stream`
    // is not a one-block stream, or with the write's error. Errors have no subject.
    Status Add(std::string_view stream);
    // Writes the end marker and the combined CRC, and flushes.
    Status End();

    uint64_t bytesWritten() const { return written_; }

private:
    void PutBits(uint64_t value, int count);
    // Appends whole bytes after the pending bits.
    void PutBytes(const uint8_t* data, size_t count);
    Status Flush();

    const FileHandle& out_;
    std::vector<uint8_t> buffer_;
    uint64_t bits_ = 0;  // pending bits, the oldest highest
    int bitCount_ = 0;
    uint32_t combinedCrc_ = 0;
    uint64_t written_ = 0;
};
