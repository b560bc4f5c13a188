/*
 * Writes and reads the chunk store's index. FormatChunkIndex sorts the contents by MD5, drops
 * repeats and lays out the header, the file records and the chunk records little-endian.
 * ParseChunkIndex checks every field and count against the input's size, then builds the File
 * table, whose firstChunk values are running sums of the chunk counts. The index keeps the input
 * bytes and decodes a chunk record from them each time one is asked for. Find and chunk therefore
 * need an index that ParseChunkIndex filled.
 */
#include "update/ChunkIndex.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char kMagic[8] = {'C', 'H', 'U', 'N', 'K', 'I', 'D', 'X'};

// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
void PutU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

void PutU64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Reads the bytes from last to first, shifting each in, which undoes PutU32: 04 03 02 01 gives
// 0x01020304. The caller must make sure four bytes can be read at `at`.
uint32_t GetU32(const char* at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<uint8_t>(at[i]);
    }
    return value;
}

uint64_t GetU64(const char* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<uint8_t>(at[i]);
    }
    return value;
}

// Plain byte order. Files are written in this order, and Find searches by it.
bool Md5Less(const Md5Digest& a, const Md5Digest& b) {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

Status Damaged(const std::string& why) {
    return Status::Failed("damaged chunk index: " + why);
}

}  // namespace

std::string FormatChunkIndex(const ChunkParams& params, std::vector<ChunkedContent> contents) {
    // A stable sort keeps contents with equal MD5s in their given order, so std::unique keeps the
    // first one given and drops the later ones.
    std::stable_sort(
        contents.begin(), contents.end(),
        [](const ChunkedContent& a, const ChunkedContent& b) { return Md5Less(a.md5, b.md5); });
    contents.erase(std::unique(contents.begin(), contents.end(),
                               [](const ChunkedContent& a, const ChunkedContent& b) {
                                   return a.md5 == b.md5;
                               }),
                   contents.end());
    uint64_t chunkCount = 0;
    for (const ChunkedContent& content : contents) {
        chunkCount += content.chunks.size();
    }
    std::string out;
    // Reserves the exact final length: the header, 32 bytes per file and 40 per chunk.
    out.reserve(kChunkIndexHeaderBytes + contents.size() * kChunkIndexFileBytes +
                chunkCount * kChunkIndexChunkBytes);
    out.append(kMagic, sizeof(kMagic));
    PutU32(out, kChunkIndexVersion);
    PutU32(out, kChunkIndexHeaderBytes);
    PutU32(out, kChunkRuleGear1);
    PutU32(out, params.minBytes);
    PutU32(out, params.averageBytes);
    PutU32(out, params.maxBytes);
    PutU32(out, kChunkCodecZstd);
    PutU32(out, static_cast<uint32_t>(contents.size()));
    PutU64(out, chunkCount);
    // The header fields end at byte 48. Resizing pads the rest of the 64-byte header with zeros,
    // which ParseChunkIndex requires.
    out.resize(kChunkIndexHeaderBytes, '\0');
    for (const ChunkedContent& content : contents) {
        out.append(reinterpret_cast<const char*>(content.md5.data()), content.md5.size());
        PutU64(out, content.size);
        PutU32(out, static_cast<uint32_t>(content.chunks.size()));
        // A reserved word, always zero; the parser rejects any other value.
        PutU32(out, 0);
    }
    // Chunk records follow the same file order as the file records. Each file's chunks are
    // therefore contiguous, and its first chunk's position is the sum of the counts before it.
    for (const ChunkedContent& content : contents) {
        for (const ChunkEntry& chunk : content.chunks) {
            out.append(reinterpret_cast<const char*>(chunk.digest.data()), chunk.digest.size());
            PutU32(out, chunk.rawBytes);
            PutU32(out, chunk.storedBytes);
        }
    }
    return out;
}

ChunkEntry ChunkIndex::chunk(uint64_t i) const {
    // Chunk records start after the header and the file records. With 3 files, chunk 2 lies at 64
    // + 96 + 80 = 240. The lengths sit at +32 and +36, after the 32-byte digest; `i` is not
    // checked here.
    const char* at = bytes_.data() + kChunkIndexHeaderBytes + files_.size() * kChunkIndexFileBytes +
                     i * kChunkIndexChunkBytes;
    ChunkEntry entry;
    std::memcpy(entry.digest.data(), at, entry.digest.size());
    entry.rawBytes = GetU32(at + 32);
    entry.storedBytes = GetU32(at + 36);
    return entry;
}

const ChunkIndex::File* ChunkIndex::Find(const Md5Digest& md5) const {
    // lower_bound works because ParseChunkIndex required strictly ascending MD5s.
    auto it = std::lower_bound(
        files_.begin(), files_.end(), md5,
        [](const File& file, const Md5Digest& key) { return Md5Less(file.md5, key); });
    return it != files_.end() && it->md5 == md5 ? &*it : nullptr;
}

Status ParseChunkIndex(std::string bytes, ChunkIndex& index) {
    // Cleared first, so that every failure below leaves `index` empty.
    index = ChunkIndex();
    const size_t size = bytes.size();
    const char* data = bytes.data();
    if (size < kChunkIndexHeaderBytes || std::memcmp(data, kMagic, sizeof(kMagic)) != 0) {
        return Status::Failed("not a chunk index");
    }
    const uint32_t version = GetU32(data + 8);
    if (version != kChunkIndexVersion) {
        return Status::Failed("unsupported chunk index version " + std::to_string(version));
    }
    if (GetU32(data + 12) != kChunkIndexHeaderBytes) {
        return Damaged("header size");
    }
    const uint32_t rule = GetU32(data + 16);
    const ChunkParams params{GetU32(data + 20), GetU32(data + 24), GetU32(data + 28)};
    // Sizes are fully checked only for a rule this code can cut with. Any other rule gets just the
    // bound on the largest chunk below.
    if (rule == kChunkRuleGear1 && !ValidChunkParams(params)) {
        return Damaged("chunk sizes");
    }
    // Whatever the rule, no chunk may be longer than a reader is prepared to hold.
    if (params.maxBytes == 0 || params.maxBytes > kMaxChunkBytes) {
        return Damaged("largest chunk size");
    }
    if (GetU32(data + 32) != kChunkCodecZstd) {
        return Status::Failed("unknown chunk codec " + std::to_string(GetU32(data + 32)));
    }
    const uint64_t fileCount = GetU32(data + 36);
    const uint64_t chunkCount = GetU64(data + 40);
    // Bytes 48 to 63 are reserved and must be zero.
    for (size_t i = 48; i < kChunkIndexHeaderBytes; ++i) {
        if (data[i] != 0) {
            return Damaged("reserved header bytes");
        }
    }
    // Counts are compared with the size before they are multiplied: neither product can
    // overflow once each count fits the bytes it claims.
    const uint64_t body = size - kChunkIndexHeaderBytes;
    // With 1 file and 2 chunks, a body of 32 + 80 = 112 bytes passes; 111 or 113 fails.
    if (fileCount > body / kChunkIndexFileBytes || chunkCount > body / kChunkIndexChunkBytes ||
        fileCount * kChunkIndexFileBytes + chunkCount * kChunkIndexChunkBytes != body) {
        return Damaged("its size does not match its counts");
    }

    std::vector<ChunkIndex::File> files(static_cast<size_t>(fileCount));
    const char* chunks = data + kChunkIndexHeaderBytes + fileCount * kChunkIndexFileBytes;
    uint64_t next = 0;
    for (size_t f = 0; f < files.size(); ++f) {
        const char* at = data + kChunkIndexHeaderBytes + f * kChunkIndexFileBytes;
        ChunkIndex::File& file = files[f];
        std::memcpy(file.md5.data(), at, file.md5.size());
        file.size = GetU64(at + 16);
        file.chunkCount = GetU32(at + 24);
        file.firstChunk = next;
        if (GetU32(at + 28) != 0) {
            return Damaged("reserved file bytes");
        }
        if (f > 0 && !Md5Less(files[f - 1].md5, file.md5)) {
            return Damaged("files not in order of their MD5");
        }
        // `next` never exceeds chunkCount, so the subtraction cannot wrap.
        if (file.chunkCount > chunkCount - next) {
            return Damaged("more chunks named than listed");
        }
        uint64_t total = 0;
        for (uint32_t c = 0; c < file.chunkCount; ++c) {
            const char* entry = chunks + (next + c) * kChunkIndexChunkBytes;
            const uint32_t raw = GetU32(entry + 32);
            const uint32_t stored = GetU32(entry + 36);
            // With raw 32768, stored may be at most 32768 + 256 + 4096 = 37120.
            if (raw == 0 || raw > params.maxBytes || stored == 0 ||
                stored > MaxStoredChunkBytes(raw)) {
                return Damaged("chunk length");
            }
            total += raw;  // at most 2^32 chunks of at most 2^23 bytes: no overflow
        }
        // A file of size 0 must therefore name no chunks.
        if (total != file.size) {
            return Damaged("a file's chunks do not add up to its size");
        }
        next += file.chunkCount;
    }
    // Every chunk record must belong to some file.
    if (next != chunkCount) {
        return Damaged("chunks that no file names");
    }
    // Filled only after every check has passed.
    index.bytes_ = std::move(bytes);
    index.rule_ = rule;
    index.params_ = params;
    index.files_ = std::move(files);
    index.chunkCount_ = chunkCount;
    return {};
}

std::string ChunkStorePath(const Sha256Digest& digest) {
    const std::string hex = Sha256Hex(digest);
    // The first two hex digits of the digest form the subfolder.
    return std::string(kChunkStoreFolder) + "/" + hex.substr(0, 2) + "/" + hex + ".zst";
}

std::string ChunkIndexPath(const Sha256Digest& digest) {
    return std::string(kChunkStoreFolder) + "/" + Sha256Hex(digest) + ".idx";
}
