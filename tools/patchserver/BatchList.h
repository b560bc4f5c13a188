#pragma once
// The body of a batch request to download.php: an urlencoded form whose field "files" holds
// a bzip2-compressed list of names joined by "*" ("a.txt.bz2*dir\b.txt.bz2").

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct BatchListResult {
    int status = 200;     // 200 when `names` holds the list, else the HTTP status to answer
    std::string message;  // why the request was refused (for the answer and the log)
    std::vector<std::string> names;  // in request order, exactly as requested
};

// Decodes one application/x-www-form-urlencoded value: "+" is a space, "%XX" a byte; a "%"
// not followed by two hexadecimal digits stays as it is.
std::string DecodeFormValue(std::string_view value);

// The decoded value of the first field named `field`, or false when there is none.
bool FindFormField(std::string_view body, std::string_view field, std::string& value);

// Unpacks one bzip2 stream, refusing to produce more than `maxBytes` (so that a small,
// highly compressed body cannot claim the server's memory). Returns 200, 400 for data that
// is not one complete bzip2 stream, or 413 when the limit was reached.
int Bunzip2Limited(std::string_view packed, size_t maxBytes, std::string& out,
                   std::string& message);

// Field "files" decoded, unpacked (at most `maxListBytes`) and split at "*".
BatchListResult DecodeBatchList(std::string_view body, size_t maxListBytes);
