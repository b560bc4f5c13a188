#include "update/ChunkCutter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "support/TestSupport.h"
#include "update/Sha256.h"

namespace {

constexpr ChunkParams kSmall{256, 1024, 4096};

// Bytes from a generator of the test's own, so that the expected cut points depend on
// nothing else.
std::string XorshiftBytes(size_t size) {
    std::string bytes(size, '\0');
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state >> 56);
    }
    return bytes;
}

// The chunks of `data` as (offset, digest) pairs.
std::vector<std::pair<size_t, std::string>> Chunks(const std::string& data) {
    std::vector<std::pair<size_t, std::string>> chunks;
    size_t offset = 0;
    for (uint32_t length : CutLengths(data)) {
        chunks.emplace_back(offset,
                            Sha256Hex(Sha256Of(std::string_view(data).substr(offset, length))));
        offset += length;
    }
    return chunks;
}

}  // namespace

// The cut points are part of the store's format: published chunks and a launcher's cuts of its
// local files must meet. These lengths were cut once; a change of the gear table, the masks or
// the sizes changes them (and needs a new rule number in the index).
TEST(ChunkCutterTest, CutPointsAreFixedAcrossVersionsAndMachines) {
    const std::string data = XorshiftBytes(1 << 20);
    const std::vector<uint32_t> lengths = CutLengths(data);
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), uint64_t(0)), data.size());
    const std::vector<uint32_t> first(lengths.begin(), lengths.begin() + 6);
    EXPECT_EQ(first, (std::vector<uint32_t>{37410, 39316, 38944, 50056, 41929, 46790}));
    EXPECT_EQ(lengths.size(), 27u);
}

TEST(ChunkCutterTest, ChunksStayWithinTheirSizesAndDoNotDependOnHowBytesArrive) {
    const std::string data = PseudoRandomBytes(200000, 3) + std::string(50000, 'z');
    const std::vector<uint32_t> whole = CutLengths(data, kSmall);
    for (size_t i = 0; i + 1 < whole.size(); ++i) {
        EXPECT_GE(whole[i], kSmall.minBytes) << i;
        EXPECT_LE(whole[i], kSmall.maxBytes) << i;
    }
    // A run of one byte value has no cut points of its own: it is cut at the largest size.
    EXPECT_EQ(whole[whole.size() - 2], kSmall.maxBytes);
    for (size_t step : {1u, 7u, 255u, 1024u, 4097u, 65536u}) {
        std::vector<uint32_t> streamed;
        ChunkCutter cutter(kSmall);
        auto emit = [&](std::string_view chunk) {
            streamed.push_back(static_cast<uint32_t>(chunk.size()));
        };
        for (size_t at = 0; at < data.size(); at += step) {
            cutter.Add(std::string_view(data).substr(at, step), emit);
        }
        cutter.Finish(emit);
        EXPECT_EQ(streamed, whole) << "fed " << step << " bytes at a time";
    }
    EXPECT_TRUE(CutLengths("", kSmall).empty());
    EXPECT_EQ(CutLengths("short", kSmall), std::vector<uint32_t>{5});
}

// An insertion near the start shifts every byte after it; only the chunks around it change.
TEST(ChunkCutterTest, AnInsertionChangesOnlyTheChunksAroundIt) {
    const std::string before = PseudoRandomBytes(4 << 20, 11);
    std::string after = before;
    after.insert(1000000, "a few inserted bytes");
    auto old = Chunks(before);
    auto now = Chunks(after);
    std::set<std::string> oldDigests;
    for (const auto& chunk : old) {
        oldDigests.insert(chunk.second);
    }
    size_t changed = 0;
    for (const auto& chunk : now) {
        changed += !oldDigests.count(chunk.second);
    }
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, 2u) << "of " << now.size() << " chunks";
}
