#pragma once
// How a GET or HEAD of one file is answered, as HTTP caches and clients expect (RFC 9110):
// its validators (an entity tag and the modification time, from the file's size and
// modification time, so no request reads the file to make them), the conditional requests
// (If-Match, If-Unmodified-Since: 412; If-None-Match, If-Modified-Since: 304) and one byte
// range (206 with Content-Range, or 416 with "Content-Range: bytes */size"). A Range that is
// not one well-formed byte range, or that If-Range does not allow, is ignored: the whole
// file, 200. Pure functions; the server applies the result.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// The request's header fields that matter (each empty when absent; repeated fields joined
// with ", ").
struct FileRequest {
    bool head = false;  // HEAD rather than GET
    std::string ifMatch, ifNoneMatch, ifModifiedSince, ifUnmodifiedSince, range, ifRange;
};

struct FileAnswer {
    int status = 200;          // 200, 206, 304, 412 or 416
    uint64_t offset = 0;       // of the bytes to send (200, 206)
    uint64_t length = 0;       // how many
    std::string contentRange;  // the Content-Range value (206, 416), or empty
};

// The strong entity tag of a file of `size` bytes last modified at `modified`, quoted:
// "\"<seconds>.<nanoseconds>-<size>\"" in hexadecimal.
std::string EntityTag(uint64_t size, const timespec& modified);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(time_t when);
// Reads an HTTP date in any of the three forms recipients must accept (IMF-fixdate, the
// obsolete RFC 850 form and asctime's); nullopt when it is none of them.
std::optional<time_t> ParseHttpDate(std::string_view text);

// The answer to `request` for a file of `size` bytes with entity tag `etag` and modification
// time `modified` (whole seconds), at the server's time `now`.
FileAnswer AnswerFileRequest(const FileRequest& request, uint64_t size, const std::string& etag,
                             time_t modified, time_t now);
