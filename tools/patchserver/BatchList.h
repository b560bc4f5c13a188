#pragma once
// The body of a batch request to download.php: an urlencoded form whose field "files" holds
// a bzip2-compressed list of names joined by "*" ("a.txt.bz2*dir\b.txt.bz2"). The first field
// named exactly "files" counts ("files[]" is another field). The packed list is one or more
// complete bzip2 streams back to back and nothing else.
//
// A chunk batch has no field "files" but a field "chunks": the SHA-256 digests of chunks of
// the chunk store (64 lower-case hexadecimal digits each) joined by "*", not compressed (they
// would not shrink much). The same limits hold for its list.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The names of an unpacked list, one at a time: a list of millions of (empty) names costs no
// more memory than its bytes.
class BatchNames {
public:
    BatchNames() = default;
    // `chunks`: the names are chunk digests (a chunk batch).
    explicit BatchNames(std::string list, bool chunks = false)
        : list_(std::move(list)), chunks_(chunks) {}

    bool chunks() const { return chunks_; }

    // The next name, exactly as requested; false after the last one. A list holds at least one
    // name (an empty list is one empty name). `name` is valid until the object is destroyed.
    bool Next(std::string_view& name);

private:
    std::string list_;
    bool chunks_ = false;
    size_t next_ = 0;
    bool done_ = false;
};

struct BatchListResult {
    int status = 200;     // 200 when `names` holds the list, else the HTTP status to answer
    std::string message;  // why the request was refused (for the answer and the log)
    BatchNames names;     // in request order
};

// Decodes one application/x-www-form-urlencoded value: "+" is a space, "%XX" a byte; a "%"
// not followed by two hexadecimal digits stays as it is.
std::string DecodeFormValue(std::string_view value);

// The decoded value of the first field named `field`, or false when there is none.
bool FindFormField(std::string_view body, std::string_view field, std::string& value);

// Unpacks bzip2 streams that follow each other, refusing to produce more than `maxBytes` (so
// that a small, highly compressed body cannot claim the server's memory). Returns 200, 400
// for data that is not bzip2 or ends inside a stream, or 413 when the limit was reached.
int Bunzip2Limited(std::string_view packed, size_t maxBytes, std::string& out,
                   std::string& message);

// Field "files" decoded and unpacked (at most `maxListBytes`), or without it field "chunks"
// decoded (at most `maxListBytes`); a list of more than `maxListNames` names is refused with
// 413.
BatchListResult DecodeBatchList(std::string_view body, size_t maxListBytes, size_t maxListNames);
