// patchserver's reader of request heads (ScanRequestHead): the bytes a client sends before its
// body, as the server's event loop reads them, a piece at a time.
//
// Input: byte 0 bit 0: small limits (a 64-byte request line, 256 bytes of fields, 8 fields)
// instead of the server's; byte 1: the size of the pieces the bytes arrive in (0: all at
// once); then the bytes.
//
// Checks: reading the bytes piece by piece (going on from what the scans before found) gives
// the same result as reading each prefix anew, and the first result that is not "incomplete" is
// final; a head that was read lies within the bytes and the limits, its method is a token, its
// field names hold no separator and its values no line end or NUL; a refusal is one of the
// statuses the server answers with, with a reason.

#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "patchserver/HttpHead.h"

namespace {

bool SameScan(const HeadScan& a, const HeadScan& b) {
    return a.state == b.state && a.headBytes == b.headBytes && a.status == b.status &&
           a.message == b.message;
}

void CheckHead(const HeadScan& scan, const RequestHead& head, size_t available,
               const HeadLimits& limits) {
    if (scan.state == HeadScan::kRefused) {
        FuzzCheck(
            scan.status == 400 || scan.status == 414 || scan.status == 431 || scan.status == 505,
            "a refusal with another status");
        FuzzCheck(!scan.message.empty(), "a refusal without a reason");
        return;
    }
    if (scan.state != HeadScan::kComplete) {
        return;
    }
    FuzzCheck(scan.headBytes > 0 && scan.headBytes <= available, "a head outside the bytes");
    FuzzCheck(!head.method.empty() &&
                  head.method.find_first_of(" \t\r\n:\"(),/;<=>?@[\\]{}") == std::string::npos,
              "a method that is no token");
    FuzzCheck(head.target.size() <= limits.maxRequestLineBytes, "a request line over the limit");
    FuzzCheck(head.fields.size() <= limits.maxHeaderFields, "more fields than the limit");
    FuzzCheck(head.version.size() == 8 && head.version.compare(0, 7, "HTTP/1.") == 0 &&
                  head.minorVersion == head.version[7] - '0',
              "a version other than HTTP/1.x");
    size_t fieldBytes = 0;
    for (const auto& [name, value] : head.fields) {
        FuzzCheck(!name.empty() && name.find_first_of(" \t\r\n:") == std::string::npos,
                  "a field name with a separator");
        FuzzCheck(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                  "a field value with a line end or NUL");
        FuzzCheck(value.empty() || (value.front() != ' ' && value.back() != ' '),
                  "a field value not trimmed");
        fieldBytes += name.size() + 1 + value.size();
    }
    FuzzCheck(fieldBytes <= limits.maxHeaderBytes + 2, "fields over the size limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    HeadLimits limits;
    if (input.U8() & 1) {
        limits.maxRequestLineBytes = 64;
        limits.maxHeaderBytes = 256;
        limits.maxHeaderFields = 8;
    }
    const size_t step = input.U8();
    const std::string_view bytes = input.Rest();

    RequestHead whole;
    HeadProgress wholeProgress;
    const HeadScan once = ScanRequestHead(bytes, wholeProgress, limits, whole);
    CheckHead(once, whole, bytes.size(), limits);
    if (step == 0) {
        return 0;
    }
    // As the event loop reads: each piece appended, the scan going on from where it stopped.
    HeadProgress progress;
    for (size_t end = std::min(step, bytes.size());; end = std::min(end + step, bytes.size())) {
        const std::string_view prefix = bytes.substr(0, end);
        RequestHead piecewise;
        const HeadScan scan = ScanRequestHead(prefix, progress, limits, piecewise);
        RequestHead fresh;
        HeadProgress freshProgress;
        const HeadScan again = ScanRequestHead(prefix, freshProgress, limits, fresh);
        FuzzCheck(SameScan(scan, again), "scanning on from a piece differs from scanning anew");
        if (scan.state != HeadScan::kIncomplete) {
            // Nothing after the head can change it: the whole input reads the same.
            FuzzCheck(SameScan(scan, once) ||
                          (scan.state == HeadScan::kRefused && once.state == HeadScan::kRefused),
                      "a result that more bytes change");
            if (scan.state == HeadScan::kComplete) {
                FuzzCheck(piecewise.fields == whole.fields && piecewise.target == whole.target,
                          "a head that more bytes change");
            }
            break;
        }
        if (end == bytes.size()) {
            FuzzCheck(once.state == HeadScan::kIncomplete, "the pieces end incomplete, not once");
            break;
        }
    }
    return 0;
}
