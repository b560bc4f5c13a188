#pragma once
// The answer to one batch request, produced piece by piece: the requested files' bytes back
// to back, read from disk as the answer goes out, so that memory use does not depend on the
// files' sizes. At the first name that cannot be served the answer ends with "Missing", a
// space and the name as it was requested. A chunk batch's names are digests, each served from
// the chunk store (chunks/ab/<digest>.zst below the folder).

#include <cstdint>
#include <string>
#include <vector>

#include "patchserver/BatchList.h"
#include "patchserver/RepoPath.h"

class BatchAnswer {
public:
    // `folder` is prepended to every name ("" or a relative folder ending with "/"). The root
    // must outlive the answer.
    BatchAnswer(const RepoRoot& root, std::string folder, BatchNames names);

    // Fills up to `size` bytes of the answer's next part into `buffer` and returns the count.
    // 0 means the answer is complete. -1 when a file could not be read (the answer cannot go
    // on and the connection must be dropped).
    long Fill(char* buffer, size_t size);

    size_t filesServed() const { return served_; }
    uint64_t bytesServed() const { return bytes_; }
    // The name answered as missing, or empty.
    const std::string& missingName() const { return missingName_; }

private:
    bool OpenNext();

    const RepoRoot& root_;
    std::string folder_;
    BatchNames names_;
    bool namesDone_ = false;  // every name was served, or one was missing
    FileHandle file_;
    std::string tail_;  // the "Missing" text still to go out
    size_t tailSent_ = 0;
    size_t served_ = 0;
    uint64_t bytes_ = 0;
    std::string missingName_;
};

// True when a batch may name `name`: only the compressed copies (".bz2") are served, so a
// batch cannot read scripts or settings that share the folder.
bool IsBatchName(std::string_view name);

// The file a chunk batch's name stands for ("chunks/ab/<digest>.zst"), or empty when the name
// is not 64 lower-case hexadecimal digits.
std::string ChunkBatchPath(std::string_view name);
