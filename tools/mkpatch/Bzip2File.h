#pragma once
// Streaming file work for mkpatch: the MD5 of a file, and its compression into one bzip2
// stream (block size 9) with the MD5 of the uncompressed bytes computed on the way. Memory
// use does not depend on the file's size.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Status.h"
#include "update/Md5.h"

// Called with the count of bytes just read from the source.
using ReadProgress = std::function<void(uint64_t bytes)>;
// Called with the bytes just read from the source, in order (the chunk store cuts them).
using ReadBytes = std::function<void(std::string_view bytes)>;

// MD5 of `path`, and its SHA-256 when `sha256` is given; `bytes` sees the file's bytes as
// they are read. Fails, naming the path, when it cannot be read.
Status HashFile(const std::string& path, Md5Digest& digest, const ReadProgress& progress,
                Sha256Digest* sha256 = nullptr, const ReadBytes& bytes = {});

struct CompressedFile {
    Md5Digest digest{};     // of the source
    Sha256Digest sha256{};  // of the source, when asked for
    uint64_t bytesIn = 0;   // source size
    uint64_t bytesOut = 0;  // size of the bzip2 stream written
};

// Compresses `source` into a new file `target` (created or truncated; not flushed to disk:
// the caller flushes a whole run at once). Fails naming the path that failed; a partial target
// is removed.
// With `withSha256`, result.sha256 is the source's SHA-256; `bytes` sees the source's bytes as
// they are read.
Status CompressFile(const std::string& source, const std::string& target, CompressedFile& result,
                    const ReadProgress& progress, bool withSha256 = false,
                    const ReadBytes& bytes = {});
