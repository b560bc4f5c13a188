#pragma once
// The head of an HTTP/1.x request (RFC 9112) read from the bytes a client sent: the request
// line and the header fields, under limits on their sizes and count. Bytes come straight from
// the network, so nothing here trusts them: every limit is checked before anything grows, and
// a head that is not well formed is refused with the status to answer.
//
// Accepted: empty lines before the request line; lines ending in CRLF or LF alone; any target
// without white space (the path is what its first "?" leaves, percent-decoded); an absolute
// target ("http://host/path"). Refused with 400: a CR not followed by LF, a NUL, a malformed
// request line or field line (white space before the colon, a name that is no token, a line
// folded onto the previous one); 414 for a request line over the limit; 431 for header fields
// over the size or count limit; 505 for a major version other than 1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HeadLimits {
    size_t maxRequestLineBytes = 16 * 1024;  // without its line end
    size_t maxHeaderBytes = 32 * 1024;       // every field line with its line end
    size_t maxHeaderFields = 100;
};

struct RequestHead {
    std::string method;   // as sent ("GET")
    std::string target;   // as sent ("/dir/a%20b.bz2?x=1")
    std::string version;  // as sent ("HTTP/1.1")
    int minorVersion = 1;
    // The target's path, percent-decoded ("/dir/a b.bz2"); empty for a target that names no
    // path ("*", "host:port").
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed

    // Every value of field `name` (any letter case) joined with ", ", as a list field's values
    // combine; empty when there is none.
    std::string Field(std::string_view name) const;
    bool HasField(std::string_view name) const;
    // True when field `name` holds `token` in its comma-separated list (any letter case), as
    // "Connection: keep-alive, Upgrade" holds "keep-alive".
    bool FieldHasToken(std::string_view name, std::string_view token) const;
};

struct HeadScan {
    enum State { kIncomplete, kComplete, kRefused } state = kIncomplete;
    size_t headBytes = 0;  // kComplete: the bytes the head took, its final empty line included
    int status = 0;        // kRefused: the status to answer
    std::string message;   // kRefused: why
};

// What earlier scans of one head found, so that a head arriving a byte at a time costs time
// in proportion to its length. Starts empty for each head (and whenever the bytes scanned
// are dropped).
struct HeadProgress {
    size_t start = 0;           // bytes of empty lines before the request line
    bool started = false;       // the request line has begun at `start`
    size_t lineEnd = SIZE_MAX;  // the request line's LF (from `start`), once found
    size_t scanned = 0;         // bytes from `start` looked at so far
};

// Reads the head at the start of `buffer`, the bytes received so far; `progress` is what the
// scans of shorter prefixes of the same bytes found. kIncomplete while the head can still end
// within the limits; `head` is filled only on kComplete. Empty lines before the request line
// count toward the request line's limit (400 beyond it).
HeadScan ScanRequestHead(std::string_view buffer, HeadProgress& progress, const HeadLimits& limits,
                         RequestHead& head);

// "%XX" as the byte it stands for; a "%" not followed by two hexadecimal digits stays as it is,
// and "+" stays "+".
std::string PercentDecoded(std::string_view text);

// True when `a` and `b` are equal in ASCII letter case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
