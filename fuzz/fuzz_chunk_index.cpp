// The chunk store's index as a launcher receives it: any bytes through ParseChunkIndex.
//
// Checks: an accepted index holds together (its files' chunk counts add up to its chunk
// entries, every file's chunks to its size, no chunk over the largest size its header gives or
// the limit every reader holds to), and every file is found again by its MD5.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "update/ChunkIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ChunkIndex index;
    Status status = ParseChunkIndex(std::string(reinterpret_cast<const char*>(data), size), index);
    if (!status.ok()) {
        FuzzCheck(!status.message().empty(), "a refusal without a reason");
        FuzzCheck(index.fileCount() == 0 && index.chunkCount() == 0, "a refused index has content");
        return 0;
    }
    uint64_t chunks = 0;
    for (size_t f = 0; f < index.fileCount(); ++f) {
        const ChunkIndex::File& file = index.file(f);
        FuzzCheck(file.firstChunk == chunks, "a file's chunks do not follow the previous file's");
        uint64_t total = 0;
        for (uint32_t c = 0; c < file.chunkCount; ++c) {
            const ChunkEntry chunk = index.chunk(file.firstChunk + c);
            FuzzCheck(chunk.rawBytes > 0 && chunk.rawBytes <= index.params().maxBytes &&
                          chunk.rawBytes <= kMaxChunkBytes,
                      "a chunk over the largest size");
            FuzzCheck(
                chunk.storedBytes > 0 && chunk.storedBytes <= MaxStoredChunkBytes(chunk.rawBytes),
                "a stored chunk over its bound");
            total += chunk.rawBytes;
        }
        FuzzCheck(total == file.size, "a file's chunks do not add up to its size");
        FuzzCheck(index.Find(file.md5) == &file, "a file is not found by its MD5");
        chunks += file.chunkCount;
    }
    FuzzCheck(chunks == index.chunkCount(), "chunk entries that no file names");
    return 0;
}
