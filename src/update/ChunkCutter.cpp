#include "update/ChunkCutter.h"

#include <algorithm>
#include <array>
#include <bit>

#include "platform/Assert.h"

namespace {

// 256 random 64-bit values from splitmix64 with a fixed seed. Computed at compile time so that
// the table is the same everywhere; changing the seed or the generator changes every cut
// point (a new kChunkRule number).
constexpr std::array<uint64_t, 256> MakeGearTable() {
    std::array<uint64_t, 256> table{};
    uint64_t state = 0x6c61756e63686572ull;
    for (uint64_t& value : table) {
        state += 0x9e3779b97f4a7c15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        value = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<uint64_t, 256> kGear = MakeGearTable();

// A mask of the `bits` highest bits: they depend on the last 64 bytes, the low bits on far
// fewer.
constexpr uint64_t TopBits(int bits) {
    return bits <= 0 ? 0 : ~uint64_t(0) << (64 - bits);
}

}  // namespace

bool ValidChunkParams(const ChunkParams& p) {
    return p.minBytes >= 64 && p.minBytes <= p.averageBytes && p.averageBytes <= p.maxBytes &&
           p.maxBytes <= kMaxChunkBytes && std::has_single_bit(p.averageBytes) &&
           p.averageBytes <= (1u << 24);
}

ChunkCutter::ChunkCutter(ChunkParams params) : params_(params) {
    KIT_ASSERT(ValidChunkParams(params));
    const int bits = std::countr_zero(params.averageBytes);
    maskSmall_ = TopBits(bits + 2);
    maskLarge_ = TopBits(bits - 2);
}

size_t ChunkCutter::FindCut(const uint8_t* chunk, size_t from, size_t end, uint64_t& hash) const {
    size_t i = std::max<size_t>(from, params_.minBytes);
    const size_t normal = std::min<size_t>(end, params_.averageBytes);
    for (; i < normal; ++i) {
        hash = (hash << 1) + kGear[chunk[i]];
        if ((hash & maskSmall_) == 0) {
            return i + 1;
        }
    }
    const size_t last = std::min<size_t>(end, params_.maxBytes);
    for (; i < last; ++i) {
        hash = (hash << 1) + kGear[chunk[i]];
        if ((hash & maskLarge_) == 0) {
            return i + 1;
        }
    }
    return end >= params_.maxBytes ? params_.maxBytes : 0;
}

void ChunkCutter::Add(std::string_view bytes, const Emit& emit) {
    auto data = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t left = bytes.size();
    // A chunk begun by earlier bytes: only as many new bytes are copied as it can still take,
    // and the ones after its cut are taken again below.
    if (!pending_.empty() && left > 0) {
        const size_t before = pending_.size();
        const size_t take = std::min<size_t>(left, params_.maxBytes - before);
        pending_.append(bytes.data(), take);
        size_t cut = FindCut(reinterpret_cast<const uint8_t*>(pending_.data()), before,
                             pending_.size(), hash_);
        if (cut == 0) {
            return;  // all of `bytes` went into the chunk
        }
        emit(std::string_view(pending_.data(), cut));
        const size_t used = cut - before;
        data += used;
        left -= used;
        pending_.clear();
        hash_ = 0;
    }
    // Chunks that lie whole in `bytes` are handed out without a copy.
    while (left > 0) {
        uint64_t hash = 0;
        size_t cut = FindCut(data, 0, left, hash);
        if (cut == 0) {
            pending_.assign(reinterpret_cast<const char*>(data), left);
            hash_ = hash;
            return;
        }
        emit(std::string_view(reinterpret_cast<const char*>(data), cut));
        data += cut;
        left -= cut;
    }
}

void ChunkCutter::Finish(const Emit& emit) {
    if (!pending_.empty()) {
        emit(pending_);
    }
    pending_.clear();
    hash_ = 0;
}

std::vector<uint32_t> CutLengths(std::string_view data, ChunkParams params) {
    std::vector<uint32_t> lengths;
    ChunkCutter cutter(params);
    auto emit = [&](std::string_view chunk) {
        lengths.push_back(static_cast<uint32_t>(chunk.size()));
    };
    cutter.Add(data, emit);
    cutter.Finish(emit);
    return lengths;
}
