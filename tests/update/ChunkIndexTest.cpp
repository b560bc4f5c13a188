/*
 * Tests the chunk index format: a list of chunked contents is written with FormatChunkIndex, read
 * back with ParseChunkIndex, and looked up by MD5 through Find, file and chunk. One test checks a
 * round trip, including that a duplicated content collapses to one record and that records come
 * out in MD5 order. The other damages the written bytes on purpose and expects every listed fault
 * to be refused. It then flips each bit in turn and accepts any parse that still yields a
 * consistent index.
 */
#include "update/ChunkIndex.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Distinct digests for distinct n, since each hashes the decimal text of n.
Sha256Digest DigestOf(int n) {
    return Sha256Of(std::to_string(n));
}

// Only the first byte varies between test files, so their MD5 order follows `first`; the fixed
// last byte keeps the digest from being all zeros.
Md5Digest Md5Of(uint8_t first) {
    Md5Digest md5{};
    md5[0] = first;
    md5[15] = 0x5a;
    return md5;
}

// Three contents: two chunks, none (an empty file), one chunk shared with the first.
std::vector<ChunkedContent> Contents() {
    return {
        {Md5Of(0x30), 100000, {{DigestOf(1), 70000, 30000}, {DigestOf(2), 30000, 29000}}},
        {Md5Of(0x10), 0, {}},
        {Md5Of(0x20), 30000, {{DigestOf(2), 30000, 29000}}},
    };
}

// Writes `value` little-endian at `at`, overwriting four bytes; `at + 3` must lie inside `bytes`.
void PutU32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

}  // namespace

TEST(ChunkIndexTest, ReadsBackWhatWasWritten) {
    std::vector<ChunkedContent> contents = Contents();
    contents.push_back(contents[0]);  // the same content twice is listed once
    const std::string bytes = FormatChunkIndex(kChunkParams, contents);
    // Three file records, not four, because the duplicate is dropped. Three chunk records, because
    // the chunk of DigestOf(2) is listed once under each of the two files that hold it (2 + 0 +
    // 1).
    EXPECT_EQ(bytes.size(),
              kChunkIndexHeaderBytes + 3 * kChunkIndexFileBytes + 3 * kChunkIndexChunkBytes);
    ChunkIndex index;
    ASSERT_TRUE(ParseChunkIndex(bytes, index).ok());
    EXPECT_TRUE(index.CanCutLikeThis());
    EXPECT_EQ(index.params().averageBytes, kChunkParams.averageBytes);
    ASSERT_EQ(index.fileCount(), 3u);
    // 0x10 < 0x20 < 0x30, so the empty file comes first even though it was second in the input.
    EXPECT_EQ(index.file(0).md5, Md5Of(0x10));  // in order of the MD5

    const ChunkIndex::File* first = index.Find(Md5Of(0x30));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size, 100000u);
    ASSERT_EQ(first->chunkCount, 2u);
    // A file's chunks are contiguous in the chunk table, starting at firstChunk.
    ChunkEntry second = index.chunk(first->firstChunk + 1);
    EXPECT_EQ(second.digest, DigestOf(2));
    EXPECT_EQ(second.rawBytes, 30000u);
    EXPECT_EQ(second.storedBytes, 29000u);
    EXPECT_EQ(index.Find(Md5Of(0x10))->chunkCount, 0u);
    // A digest one byte off from a listed one is not found.
    EXPECT_EQ(index.Find(Md5Of(0x31)), nullptr);

    EXPECT_EQ(ChunkStorePath(DigestOf(1)), "chunks/" + Sha256Hex(DigestOf(1)).substr(0, 2) + "/" +
                                               Sha256Hex(DigestOf(1)) + ".zst");
    EXPECT_EQ(ChunkIndexPath(DigestOf(1)), "chunks/" + Sha256Hex(DigestOf(1)) + ".idx");
}

TEST(ChunkIndexTest, RefusesDamagedAndHostileBytes) {
    const std::string good = FormatChunkIndex(kChunkParams, Contents());
    const size_t files = kChunkIndexHeaderBytes;
    // The chunk records start right after the three file records.
    const size_t chunks = files + 3 * kChunkIndexFileBytes;
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"empty", [](std::string& b) { b.clear(); }},
        {"cut in the header", [](std::string& b) { b.resize(40); }},
        {"cut in the chunks", [](std::string& b) { b.pop_back(); }},
        {"a byte too many", [](std::string& b) { b += '\0'; }},
        {"other magic", [](std::string& b) { b[0] = 'c'; }},
        {"version 2", [](std::string& b) { PutU32(b, 8, 2); }},
        {"header size", [](std::string& b) { PutU32(b, 12, 128); }},
        {"average not a power of two", [](std::string& b) { PutU32(b, 24, 60000); }},
        {"largest chunk above the limit",
         [](std::string& b) { PutU32(b, 16, 9), PutU32(b, 28, kMaxChunkBytes + 1); }},
        {"unknown codec", [](std::string& b) { PutU32(b, 32, 2); }},
        {"file count beyond the size", [](std::string& b) { PutU32(b, 36, 0xffffffffu); }},
        {"chunk count that overflows",
         [](std::string& b) { PutU32(b, 40, 0), PutU32(b, 44, 0x80000000u); }},
        {"reserved header byte", [](std::string& b) { b[63] = 1; }},
        {"files out of order", [](std::string& b) { std::swap(b[files], b[files + 32]); }},
        {"file names more chunks than listed", [=](std::string& b) { PutU32(b, files + 24, 3); }},
        {"chunks no file names", [=](std::string& b) { PutU32(b, files + 64 + 24, 0); }},
        {"size differs from its chunks", [=](std::string& b) { b[files + 32 + 16] ^= 1; }},
        {"reserved file bytes", [=](std::string& b) { b[files + 28] = 1; }},
        {"chunk of no bytes", [=](std::string& b) { PutU32(b, chunks + 32, 0); }},
        {"chunk above the largest size",
         [=](std::string& b) { PutU32(b, chunks + 32, kChunkParams.maxBytes + 1); }},
        {"stored chunk far larger than the chunk",
         [=](std::string& b) { PutU32(b, chunks + 36, 0xffffffffu); }},
        {"stored chunk of no bytes", [=](std::string& b) { PutU32(b, chunks + 36, 0); }},
    };
    // Each case damages a fresh copy of the good bytes. A refusal must carry a message and leave
    // the index with no files, so nothing half-read survives a failure.
    for (const Case& c : cases) {
        std::string bytes = good;
        c.damage(bytes);
        ChunkIndex index;
        Status status = ParseChunkIndex(bytes, index);
        EXPECT_FALSE(status.ok()) << c.name;
        EXPECT_FALSE(status.message().empty()) << c.name;
        EXPECT_EQ(index.fileCount(), 0u) << c.name;
    }
    // Every single flipped bit either fails or gives an index that holds together.
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        std::string bytes = good;
        bytes[bit / 8] ^= static_cast<char>(1 << (bit % 8));
        ChunkIndex index;
        if (ParseChunkIndex(bytes, index).ok()) {
            uint64_t total = 0;
            for (size_t f = 0; f < index.fileCount(); ++f) {
                total += index.file(f).chunkCount;
            }
            // The invariant of any accepted index: the files' chunk counts add up to the size of
            // the chunk table, so no file names chunks past the end or leaves any unclaimed.
            EXPECT_EQ(total, index.chunkCount()) << bit;
        }
    }
}
