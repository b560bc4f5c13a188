#pragma once
// Writing files.xml the way its authors write it, and reading the previous one back for an
// incremental build:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <files>
//   <self path="launcher" size="123" hash="0123...ef"/>
//   <normal path="data\a.bin" size="1024" hash="..." timestamp="41d9..."/>
//   <critical path="system\game.bin" size="2048" hash="..." executable="executable"/>
//   <normal path="config\settings.ini" size="80" hash="..." timestamp="..." once="once"/>
//   </files>
//
// A signed run adds sha256="..." (the content's SHA-256) as the last attribute of every entry.
//
// Hashes are 32 lower-case hexadecimal digits; a timestamp is the 64 bits of an IEEE-754
// double as 16 hexadecimal digits, most significant first.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Status.h"

struct PublishedEntry {
    std::string path;  // UTF-8, "\" between folders
    bool critical = false;
    bool once = false;
    int64_t size = 0;         // bytes of the .bz2 copy
    std::string hash;         // 32 lower-case hexadecimal digits
    double timestamp = 0;     // 0: written without a timestamp
    bool executable = false;  // the file has an execute bit: executable="executable"
    std::string sha256{};     // 64 lower-case hexadecimal digits, or empty: written without one
};

// The manifest text: `self` first when there is one, then `entries` in the given order. A
// non-empty `chunkIndex` (the chunk index's digest) becomes the root's attribute
// chunk-index="...", which readers of the manifest format pass over (they read only the
// root's children).
std::string FormatManifest(const std::optional<PublishedEntry>& self,
                           const std::vector<PublishedEntry>& entries,
                           const std::string& chunkIndex = {});

// Attribute value with "&", "<", ">" and '"' escaped.
std::string XmlAttributeText(const std::string& value);

std::string TimestampText(double timestamp);
// The double whose bits `text` gives; false for anything but 1 to 16 hexadecimal digits.
bool ParseTimestampText(const std::string& text, double& timestamp);

struct PreviousManifest {
    std::optional<PublishedEntry> self;
    std::map<std::string, PublishedEntry> entries;  // by path as written
    double newestTimestamp = 0;
    std::string chunkIndex;  // the chunk index it names (64 hexadecimal digits), or empty
};

// Reads a manifest written earlier. A missing file gives an empty result; a file that cannot
// be read or parsed (or whose hash or timestamp values are malformed) fails, naming the path.
Status ReadPreviousManifest(const std::string& path, PreviousManifest& previous);

// A timestamp for content published now: the clock's seconds since 1970 (with a fraction),
// or the smallest double above `newestPrevious` when the clock is not ahead of it, so that
// it is always greater than every earlier timestamp.
double NextTimestamp(double newestPrevious);
