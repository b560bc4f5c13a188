#include "mkpatch/Bzip2Join.h"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359ull;
constexpr uint64_t kEndMagic = 0x177245385090ull;
constexpr size_t kHeaderBytes = 4;  // "BZh9"
constexpr size_t kFlushBytes = 1 << 20;

// `count` bits of `data` starting at bit `offset` (most significant bit first).
uint64_t ReadBits(std::string_view data, uint64_t offset, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        uint64_t bit = offset + static_cast<uint64_t>(i);
        value = (value << 1) | ((static_cast<uint8_t>(data[bit / 8]) >> (7 - bit % 8)) & 1u);
    }
    return value;
}

// The sizes of the blocks handed out on this thread, to file them when they come back.
std::unordered_map<void*, size_t>& blockSizes() {
    thread_local std::unordered_map<void*, size_t> sizes;
    return sizes;
}

// libbz2 allocates about 7.6 MB of work arrays for every stream it compresses at block size 9;
// fresh pages for each chunk cost more system time than the compression of a small chunk is
// worth. Each thread keeps the arrays of its last stream for the next one.
struct ArrayCache {
    std::vector<std::pair<size_t, void*>> spare;
    ~ArrayCache() {
        for (auto& [size, block] : spare) {
            std::free(block);
        }
    }
};
thread_local ArrayCache arrayCache;

void* CachedAlloc(void*, int items, int size) {
    size_t bytes = size_t(items) * size_t(size);
    for (auto it = arrayCache.spare.begin(); it != arrayCache.spare.end(); ++it) {
        if (it->first == bytes) {
            void* block = it->second;
            arrayCache.spare.erase(it);
            return block;
        }
    }
    void* block = std::malloc(bytes);
    if (block) {
        blockSizes()[block] = bytes;
    }
    return block;
}

void CachedFree(void*, void* block) {
    if (block) {
        // The block keeps its size entry: it may be handed out and come back again.
        arrayCache.spare.emplace_back(blockSizes()[block], block);
    }
}

}  // namespace

void UseThreadArrayCache(bz_stream& strm) {
    strm.bzalloc = CachedAlloc;
    strm.bzfree = CachedFree;
    strm.opaque = nullptr;
}

bool CompressChunk(std::string_view data, std::string& stream) {
    const size_t bound = data.size() + data.size() / 100 + 600;
    if (stream.size() < bound) {
        stream.resize(bound);
    }
    bz_stream strm{};
    UseThreadArrayCache(strm);
    if (BZ2_bzCompressInit(&strm, 9, 0, 0) != BZ_OK) {
        stream.clear();
        return false;
    }
    strm.next_in = const_cast<char*>(data.data());
    strm.avail_in = static_cast<unsigned>(data.size());
    strm.next_out = stream.data();
    strm.avail_out = static_cast<unsigned>(bound);
    int r = BZ2_bzCompress(&strm, BZ_FINISH);
    stream.resize(r == BZ_STREAM_END ? bound - strm.avail_out : 0);
    BZ2_bzCompressEnd(&strm);
    return r == BZ_STREAM_END;
}

void Bzip2Joiner::PutBits(uint64_t value, int count) {
    // At most 32 bits at a time, so that the pending bits never pass 39.
    bits_ = (bits_ << count) | (value & ((uint64_t(1) << count) - 1));
    bitCount_ += count;
    while (bitCount_ >= 8) {
        buffer_.push_back(static_cast<uint8_t>(bits_ >> (bitCount_ - 8)));
        bitCount_ -= 8;
    }
    bits_ &= (uint64_t(1) << bitCount_) - 1;
}

void Bzip2Joiner::PutBytes(const uint8_t* data, size_t count) {
    // Every output byte is the pending bits' tail of one input byte and the head of the next:
    // a fixed shift for the whole run, which the compiler turns into wide operations.
    const size_t at = buffer_.size();
    buffer_.resize(at + count);
    uint8_t* out = buffer_.data() + at;
    if (bitCount_ == 0) {
        std::copy(data, data + count, out);
        return;
    }
    const int keep = bitCount_, shift = 8 - bitCount_;
    if (count > 0) {
        out[0] = static_cast<uint8_t>((bits_ << shift) | (data[0] >> keep));
    }
    for (size_t i = 1; i < count; ++i) {
        out[i] = static_cast<uint8_t>((data[i - 1] << shift) | (data[i] >> keep));
    }
    if (count > 0) {
        bits_ = data[count - 1] & ((1u << keep) - 1);
    }
}

Status Bzip2Joiner::Flush() {
    size_t done = 0;
    if (Status status = WriteAll(out_, buffer_.data(), buffer_.size(), done); !status.ok()) {
        return status;
    }
    written_ += buffer_.size();
    buffer_.clear();
    return {};
}

void Bzip2Joiner::Begin() {
    for (char c : std::string_view("BZh9")) {
        PutBits(static_cast<uint8_t>(c), 8);
    }
}

Status Bzip2Joiner::Add(std::string_view stream) {
    // Header, block magic and block CRC, then the block, then end magic, combined CRC and up to
    // seven zero bits of padding.
    const uint64_t totalBits = uint64_t(stream.size()) * 8;
    if (stream.size() < kHeaderBytes + 10 + 10 || stream.substr(0, 4) != "BZh9" ||
        ReadBits(stream, 32, 48) != kBlockMagic) {
        return Status::FromErrno(EINVAL, {});
    }
    const auto blockCrc = static_cast<uint32_t>(ReadBits(stream, 80, 32));
    // With one block, the combined CRC equals the block's; that and the end magic find where
    // the block ends.
    uint64_t blockEnd = 0;
    for (int pad = 0; pad < 8 && blockEnd == 0; ++pad) {
        uint64_t end = totalBits - static_cast<uint64_t>(pad);
        if (end < 32 + 48 + 80 || (pad > 0 && ReadBits(stream, end, pad) != 0)) {
            continue;
        }
        if (ReadBits(stream, end - 80, 48) == kEndMagic &&
            ReadBits(stream, end - 32, 32) == blockCrc) {
            blockEnd = end - 80;
        }
    }
    if (blockEnd == 0) {
        return Status::FromErrno(EINVAL, {});
    }
    // The block starts on a byte boundary (after the 4-byte header): whole bytes first.
    uint64_t bit = kHeaderBytes * 8;
    const size_t wholeBytes = static_cast<size_t>((blockEnd - bit) / 8);
    PutBytes(reinterpret_cast<const uint8_t*>(stream.data()) + kHeaderBytes, wholeBytes);
    bit += uint64_t(wholeBytes) * 8;
    if (bit < blockEnd) {
        int rest = static_cast<int>(blockEnd - bit);
        PutBits(ReadBits(stream, bit, rest), rest);
    }
    combinedCrc_ = ((combinedCrc_ << 1) | (combinedCrc_ >> 31)) ^ blockCrc;
    return buffer_.size() < kFlushBytes ? Status() : Flush();
}

Status Bzip2Joiner::End() {
    PutBits(kEndMagic >> 24, 24);
    PutBits(kEndMagic & 0xffffff, 24);
    PutBits(combinedCrc_, 32);
    if (bitCount_ > 0) {
        PutBits(0, 8 - bitCount_);
    }
    return Flush();
}
