#pragma once
// The hashing and compression work of one publish, on worker threads.
//
// Files whose previous copy may be kept are hashed first (in parallel); then every file that
// needs a copy is compressed, largest first. Small files are one piece of work each; a large
// file is cut into chunks that all workers compress at once and that are joined into its one
// bzip2 stream in order (Bzip2Join.h), so a single huge file also uses every processor.

#include <cstdint>
#include <string>
#include <vector>

#include "mkpatch/RepositoryBuilder.h"
#include "platform/Status.h"
#include "update/ChunkIndex.h"

class ChunkStore;

struct FileTask {
    std::string source;       // the file to publish
    std::string target;       // where its .bz2 copy is written (folders exist)
    uint64_t size = 0;        // the source's size when the run started
    std::string keepIfHash;   // non-empty: hash first, and when the MD5 (hex) matches, keep
    bool withSha256 = false;  // compute the SHA-256 too (a signed run)
    // With withSha256 and keepIfHash: the previous SHA-256, which must match as well (empty
    // when the previous manifest gave none).
    std::string keepIfSha256;
    // Non-null: the file is also cut into this chunk store, on the same read as its hashing or
    // compression. A kept file takes its chunks from the store's indexes unless
    // `chunkWhileHashing` says that they do not list it.
    ChunkStore* store = nullptr;
    bool chunkWhileHashing = false;

    enum class Result { Pending, Kept, Compressed, Failed };
    Result result = Result::Pending;
    std::string hash;       // MD5 of the source, lower-case hex (set for Kept and Compressed)
    std::string sha256;     // its SHA-256 likewise, with withSha256
    uint64_t bytesOut = 0;  // size of the written copy
    std::vector<ChunkEntry> chunks;  // with a store: the file's chunks, in order
    Status error;                    // for Failed: names the path
};

// Runs `tasks` on `threads` workers and reports progress from the calling thread. After the
// first failure no further work starts; tasks not reached stay Pending.
void RunFileTasks(const std::vector<FileTask*>& tasks, unsigned threads,
                  const BuildProgressCallback& progress);

// Files larger than this are compressed in chunks by all workers.
constexpr uint64_t kChunkedFileBytes = 4 * 719000;
