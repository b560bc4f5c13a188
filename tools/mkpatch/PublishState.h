#pragma once
// mkpatch's own record of a repository, kept beside the manifest in ".mkpatch-state": what a
// later run must know that files.xml cannot say. Launchers never read it, and the servers do
// not serve it. A text file, one item per line:
//
//   # mkpatch's record of this repository; launchers never read it
//   newest 41dac8c8b846ce72
//   removed 1797464801 data/maps/old.map
//   serial 1797505358
//   index 1797464801 5f0c...e1
//
// - "newest": the newest timestamp ever published here (as in files.xml). New timestamps stay
//   above it even when the entry that carried it has left the manifest.
// - "removed": an entry that left the manifest at the given time (seconds since 1970) and whose
//   copy (the path, "/" between folders, + ".bz2") is still kept for clients that fetched an
//   older manifest. The path is the rest of the line.
// - "serial": the serial of the last signed manifest published here (only after a signed run).
// - "index": a chunk index (its digest) that the manifest stopped naming at the given time;
//   it and its chunks are kept for clients that fetched an older manifest.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Status.h"

struct RemovedEntry {
    std::string relative;  // "/" between folders, without ".bz2"
    int64_t since = 0;     // when it left the manifest, seconds since 1970
};

struct RetiredIndex {
    std::string digest;  // 64 lower-case hexadecimal digits
    int64_t since = 0;   // when the manifest stopped naming it, seconds since 1970
};

struct PublishState {
    double newestTimestamp = 0;
    std::vector<RemovedEntry> removed;
    uint64_t serial = 0;  // 0: never signed here
    std::vector<RetiredIndex> retiredIndexes;
};

// The state file's text.
std::string FormatPublishState(const PublishState& state);

// Parses a state file's text. Fails with a message naming the line when a line is damaged.
Status ParsePublishState(const std::string& text, PublishState& state);

// Reads `path`. A missing file gives an empty state; one that cannot be read or parsed fails,
// naming the path.
Status ReadPublishState(const std::string& path, PublishState& state);
