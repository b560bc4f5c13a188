/*
 * Parses an HTTP/1.x request head incrementally from a buffer that grows between calls.
 * ScanRequestHead skips leading empty lines, finds the request line's LF and then the empty line
 * that ends the head, and keeps what it found in the caller's HeadProgress so that each call
 * resumes where the last one stopped. Size limits are checked on every call, before the head is
 * whole, so the buffer is refused rather than left to grow past them. Once the whole head is
 * present it is checked for NUL and bare CR, and its lines are parsed into a local RequestHead
 * that replaces the caller's only on success.
 */
#include "patchserver/HttpHead.h"

#include <algorithm>
#include <cstring>

#include "platform/Text.h"

namespace {

// RFC 9110's tchar: the bytes of a method or field name.
bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return true;
    }
    // Setting bit 0x20 folds 'A'..'Z' onto 'a'..'z', so one range test accepts both cases; no
    // other byte lands in that range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
        return true;
    }
    // strchr would match the string's own terminator for a zero byte, so NUL is excluded first.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// An empty method or field name is no token.
bool IsToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
    });
}

// Strips only spaces and tabs, the white space a field value may carry around it.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A scan that ends in refusal, carrying the status to answer and the reason.
HeadScan Refused(int status, std::string message) {
    HeadScan scan;
    scan.state = HeadScan::kRefused;
    scan.status = status;
    scan.message = std::move(message);
    return scan;
}

// The path of a target: origin form "/p?q", or absolute form "scheme://authority/p?q".
std::string PathOf(std::string_view target) {
    // A target not starting with "/" has a path only in absolute form: "*" or "host:port" has no
    // "://" and yields empty, and so does a target that begins with "://".
    if (target.empty() || target.front() != '/') {
        const size_t scheme = target.find("://");
        if (scheme == std::string_view::npos || scheme == 0) {
            return {};
        }
        const size_t slash = target.find('/', scheme + 3);
        const size_t query = target.find('?', scheme + 3);
        if (slash == std::string_view::npos || slash > query) {
            return "/";
        }
        target.remove_prefix(slash);
    }
    // The query is cut off before decoding, so an encoded "%3F" ends up as "?" inside the path
    // rather than starting a query.
    return PercentDecoded(target.substr(0, target.find('?')));
}

HeadScan ParseRequestLine(std::string_view line, RequestHead& head) {
    // The first and last spaces split method, target and version; extra spaces end up inside the
    // target and are refused below, and a single space (first == last) leaves no room for three
    // parts.
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) {
        return Refused(400, "malformed request line");
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, last - first - 1);
    const std::string_view version = line.substr(last + 1);
    if (!IsToken(method)) {
        return Refused(400, "malformed method");
    }
    if (target.empty() || target.find_first_of(" \t") != std::string_view::npos) {
        return Refused(400, "malformed request target");
    }
    // Exactly "HTTP/", a digit, "." and a digit; limiting HexDigitValue to 0..9 admits decimal
    // digits only.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        HexDigitValue(version[5]) < 0 || HexDigitValue(version[5]) > 9 ||
        HexDigitValue(version[7]) < 0 || HexDigitValue(version[7]) > 9) {
        return Refused(400, "malformed protocol version");
    }
    // A well-formed "HTTP/2.0" or "HTTP/0.9" line gets 505, not 400.
    if (version[5] != '1') {
        return Refused(505, "only HTTP/1.x is spoken");
    }
    head.method = method;
    head.target = target;
    head.version = version;
    head.minorVersion = version[7] - '0';
    head.path = PathOf(target);
    return {};
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    // Strings of different lengths are unequal before any byte is compared.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    // Decoding only shrinks the text, so this reserve is the most the result can need.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
            HexDigitValue(text[i + 2]) >= 0) {
            // Example: "%2F" becomes '/' and the loop skips past its two digits.
            out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Example: the fields "Accept: a" and "accept: b" give "a, b". No match gives the empty string, as
// a field that is present with an empty value also does; HasField tells these two cases apart.
std::string RequestHead::Field(std::string_view name) const {
    std::string joined;
    bool any = false;
    for (const auto& [fieldName, value] : fields) {
        if (EqualsIgnoringCase(fieldName, name)) {
            joined += (any ? ", " : "") + value;
            any = true;
        }
    }
    return joined;
}

bool RequestHead::HasField(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(),
                       [name](const auto& field) { return EqualsIgnoringCase(field.first, name); });
}

// Each field of that name is examined separately, and so is each comma-separated item in it after
// trimming; an empty item never matches a non-empty token.
bool RequestHead::FieldHasToken(std::string_view name, std::string_view token) const {
    for (const auto& [fieldName, value] : fields) {
        if (!EqualsIgnoringCase(fieldName, name)) {
            continue;
        }
        std::string_view rest = value;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            if (EqualsIgnoringCase(Trimmed(rest.substr(0, comma)), token)) {
                return true;
            }
            // After the last item `rest` becomes empty, which ends the loop.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return false;
}

HeadScan ScanRequestHead(std::string_view buffer, HeadProgress& progress, const HeadLimits& limits,
                         RequestHead& head) {
    // Past the empty lines a client may send before the request line. A CR at the end may
    // begin one more.
    while (!progress.started) {
        // progress.start counts the empty lines already consumed, CRLF or LF alone, so a later
        // call does not look at them again.
        const size_t at = progress.start;
        if (at < buffer.size() && buffer[at] == '\n') {
            progress.start += 1;
        } else if (at + 1 < buffer.size() && buffer[at] == '\r' && buffer[at + 1] == '\n') {
            progress.start += 2;
        } else if (at == buffer.size() || (at + 1 == buffer.size() && buffer[at] == '\r')) {
            if (progress.start > limits.maxRequestLineBytes) {
                return Refused(400, "too many empty lines before the request line");
            }
            return {};
        } else {
            // Any other byte begins the request line; a CR followed by something other than LF
            // lands here and is refused later as a bare CR.
            progress.started = true;
        }
    }
    const std::string_view request = buffer.substr(progress.start);
    // SIZE_MAX means the request line's LF is not found yet; the search resumes at `scanned`, not
    // at 0.
    if (progress.lineEnd == SIZE_MAX) {
        const size_t lineEnd = request.find('\n', progress.scanned);
        if (lineEnd == std::string_view::npos) {
            progress.scanned = request.size();
            // With no LF yet, one byte past the limit may be the CR of the line end, which the
            // limit does not count. Example: with a 16384-byte limit and no empty lines, 16385
            // bytes without an LF wait for more, while 16386 are refused with 414.
            if (progress.start + request.size() > limits.maxRequestLineBytes + 1) {
                return Refused(414, "request line longer than " +
                                        std::to_string(limits.maxRequestLineBytes) + " bytes");
            }
            return {};
        }
        progress.lineEnd = lineEnd;
        progress.scanned = lineEnd + 1;
    }
    const size_t lineEnd = progress.lineEnd;
    // The request line without its CR when it ended in CRLF; this is the length the limit
    // measures.
    const size_t lineLength = lineEnd > 0 && request[lineEnd - 1] == '\r' ? lineEnd - 1 : lineEnd;
    if (progress.start + lineLength > limits.maxRequestLineBytes) {
        return Refused(414, "request line longer than " +
                                std::to_string(limits.maxRequestLineBytes) + " bytes");
    }
    // The empty line that ends the head: an LF right after the previous line's LF (or after
    // its LF and a CR). Each LF is looked at once; what it looks back at was there before it.
    const size_t fieldsStart = lineEnd + 1;
    size_t headEnd = std::string_view::npos;
    // Starts past every byte already looked at, so a head arriving a byte at a time is scanned
    // only once in total. An LF right at fieldsStart follows the request line's own LF, which
    // means the head has no fields.
    for (size_t at = std::max(fieldsStart, progress.scanned); at < request.size(); ++at) {
        if (request[at] != '\n') {
            continue;
        }
        // (The request line's LF precedes the fields, so at - 1 is always inside the buffer.)
        if (request[at - 1] == '\n' || (request[at - 1] == '\r' && request[at - 2] == '\n')) {
            headEnd = at + 1;
            break;
        }
    }
    // With no end found yet, the next call resumes at the buffer's end.
    progress.scanned = headEnd == std::string_view::npos ? request.size() : headEnd;
    const std::string_view fieldBytes =
        request.substr(fieldsStart, headEnd == std::string_view::npos ? std::string_view::npos
                                                                      : headEnd - fieldsStart);
    // Also checked on partial heads, so the field bytes cannot grow unchecked. The 2 spare bytes
    // are the final empty line's CRLF, which fieldBytes includes, so field lines of exactly
    // maxHeaderBytes still pass.
    if (fieldBytes.size() > limits.maxHeaderBytes + 2) {
        return Refused(
            431, "header fields larger than " + std::to_string(limits.maxHeaderBytes) + " bytes");
    }
    if (headEnd == std::string_view::npos) {
        return {};
    }

    // The whole head is here: no NUL, and every CR ends a line.
    const std::string_view whole = request.substr(0, headEnd);
    for (size_t i = 0; i < whole.size(); ++i) {
        if (whole[i] == '\0') {
            return Refused(400, "NUL in the request head");
        }
        if (whole[i] == '\r' && (i + 1 == whole.size() || whole[i + 1] != '\n')) {
            return Refused(400, "CR without LF in the request head");
        }
    }
    // Parsed into a local, so `head` stays as it was on any refusal.
    RequestHead parsed;
    if (HeadScan line = ParseRequestLine(request.substr(0, lineLength), parsed);
        line.state == HeadScan::kRefused) {
        return line;
    }
    std::string_view rest = fieldBytes;
    while (!rest.empty()) {
        // fieldBytes ends with the head's final LF, so every line taken here finds its LF.
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            break;  // the head's final empty line
        }
        // Tested before each field is added, so with a limit of 100 it is the 101st field line
        // that is refused.
        if (parsed.fields.size() == limits.maxHeaderFields) {
            return Refused(
                431, "more than " + std::to_string(limits.maxHeaderFields) + " header fields");
        }
        if (line.front() == ' ' || line.front() == '\t') {
            return Refused(400, "a header field folded onto the previous line");
        }
        const size_t colon = line.find(':');
        // A space before the colon makes the name no token, so "Host : x" is refused here, as is a
        // line with no name at all.
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
            return Refused(400, "malformed header field");
        }
        // The name keeps its case as sent; lookups compare it in any case.
        parsed.fields.emplace_back(line.substr(0, colon), Trimmed(line.substr(colon + 1)));
    }
    head = std::move(parsed);
    HeadScan scan;
    scan.state = HeadScan::kComplete;
    // Counted from the buffer's start, so the empty lines before the request line are consumed
    // together with the head.
    scan.headBytes = progress.start + headEnd;
    return scan;
}
