/*
 * Decides the status and byte range of a file answer from the request headers. AnswerFileRequest
 * first checks the conditional headers against the file's tag from EntityTag and its modification
 * time, parsing them with ParseTagList and ParseHttpDate. A failed precondition gives 412 and a
 * matching cache validator gives 304. It then honours one byte range of a GET, subject to
 * If-Range: the result is 206 with an offset and length, 416 with a size-only Content-Range, or
 * the whole file. HttpDate formats times in the IMF-fixdate form.
 */
#include "patchserver/FileAnswer.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Indexed by tm_wday and tm_mon when formatting, and searched by MonthIndex when parsing.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Only space and tab count as blanks in header values.
bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The entity tags of an If-Match or If-None-Match value: "*" alone, or a list of
// [W/]"opaque" separated by commas. nullopt when the value is malformed.
struct TagList {
    bool any = false;
    // Tags keep their quotes so they compare directly with the quoted form EntityTag produces.
    std::vector<std::pair<bool, std::string_view>> tags;  // (weak, quoted opaque tag)
};

std::optional<TagList> ParseTagList(std::string_view value) {
    TagList list;
    value = Trim(value);
    // "*" is recognised only on its own. Inside a list it fails the quote check below.
    if (value == "*") {
        list.any = true;
        return list;
    }
    size_t pos = 0;
    while (pos < value.size()) {
        if (IsSpace(value[pos]) || value[pos] == ',') {
            ++pos;
            continue;
        }
        bool weak = false;
        if (value.compare(pos, 2, "W/") == 0) {
            weak = true;
            pos += 2;
        }
        if (pos >= value.size() || value[pos] != '"') {
            return std::nullopt;
        }
        size_t end = value.find('"', pos + 1);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        // W/"a", "b" gives (true, "\"a\"") and (false, "\"b\"").
        list.tags.emplace_back(weak, value.substr(pos, end + 1 - pos));
        pos = end + 1;
        // A tag must be followed by a blank, a comma or the end, so "a"x is malformed.
        if (pos < value.size() && !IsSpace(value[pos]) && value[pos] != ',') {
            return std::nullopt;
        }
    }
    // A value made only of commas and blanks has no tags and is malformed.
    if (list.tags.empty()) {
        return std::nullopt;
    }
    return list;
}

// Strong comparison (If-Match): both tags strong and equal. Weak comparison
// (If-None-Match): equal opaque tags.
bool Matches(const TagList& list, const std::string& etag, bool strong) {
    if (list.any) {
        return true;
    }
    for (const auto& [weak, tag] : list.tags) {
        // In a strong comparison a W/ tag never matches, even when its text is equal.
        if (tag == etag && !(strong && weak)) {
            return true;
        }
    }
    return false;
}

// Digits to a number, saturating at UINT64_MAX (a huge position is merely out of range).
bool ParseDigits(std::string_view text, uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        unsigned digit = static_cast<unsigned>(c - '0');
        // If value exceeds (UINT64_MAX - digit) / 10, then value * 10 + digit would wrap, so the
        // result sticks at UINT64_MAX instead.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    return true;
}

int MonthIndex(const char* name) {
    for (int i = 0; i < 12; ++i) {
        if (std::strcmp(name, kMonths[i]) == 0) {
            return i;
        }
    }
    return -1;
}

std::optional<time_t> MakeTime(int year, int month, int day, int hour, int minute, int second) {
    // Second 60 allows a leap second. MonthIndex's -1 for an unknown month is caught by month < 0.
    if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || hour < 0 ||
        minute < 0 || second < 0 || year < 1900) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, whereas mktime would use local time.
    return ::timegm(&tm);
}

}  // namespace

// The tag is the modification seconds, nanoseconds and size in hex. Seconds 16, nanoseconds 255
// and size 4096 give "10.ff-1000" in quotes, so any change of time or size changes the tag.
std::string EntityTag(uint64_t size, const timespec& modified) {
    char tag[64];
    std::snprintf(
        tag, sizeof(tag), "\"%llx.%lx-%llx\"", static_cast<unsigned long long>(modified.tv_sec),
        static_cast<unsigned long>(modified.tv_nsec), static_cast<unsigned long long>(size));
    return tag;
}

// gmtime_r gives UTC fields, matching the "GMT" suffix.
std::string HttpDate(time_t when) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char text[40];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

std::optional<time_t> ParseHttpDate(std::string_view value) {
    const std::string text(Trim(value));
    char day[16] = {}, month[4] = {};
    // %n stores how far a format got, and a match counts only when it consumed the whole trimmed
    // text. used is reset before each attempt because an unreached %n leaves it unchanged.
    int d = 0, y = 0, h = 0, m = 0, s = 0, used = 0;
    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &d,
                    month, &y, &h, &m, &s, &used) == 7 &&
        used == static_cast<int>(text.size())) {
        return MakeTime(y, MonthIndex(month), d, h, m, s);
    }
    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT (a two-digit year within 50 years of now)
    used = 0;
    if (std::sscanf(text.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", day, &d,
                    month, &y, &h, &m, &s, &used) == 7 &&
        used == static_cast<int>(text.size())) {
        std::tm now{};
        time_t current = std::time(nullptr);
        ::gmtime_r(&current, &now);
        // The two-digit year is placed in the current century. It drops back one century when that
        // lands more than 50 years after the current year.
        int year = (now.tm_year + 1900) / 100 * 100 + y;
        if (year > now.tm_year + 1900 + 50) {
            year -= 100;
        }
        return MakeTime(year, MonthIndex(month), d, h, m, s);
    }
    // asctime: Sun Nov  6 08:49:37 1994
    used = 0;
    if (std::sscanf(text.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", day, month, &d, &h,
                    &m, &s, &y, &used) == 7 &&
        used == static_cast<int>(text.size())) {
        return MakeTime(y, MonthIndex(month), d, h, m, s);
    }
    return std::nullopt;
}

FileAnswer AnswerFileRequest(const FileRequest& request, uint64_t size, const std::string& etag,
                             time_t modified, time_t now) {
    FileAnswer answer;
    answer.length = size;

    // Preconditions in the order RFC 9110 13.2.2 evaluates them.
    if (!request.ifMatch.empty()) {
        // A malformed If-Match counts as not matching and gives 412. A malformed
        // If-Unmodified-Since below is ignored instead.
        auto list = ParseTagList(request.ifMatch);
        if (!list || !Matches(*list, etag, true)) {
            answer.status = 412;
            return answer;
        }
    } else if (!request.ifUnmodifiedSince.empty()) {
        auto since = ParseHttpDate(request.ifUnmodifiedSince);
        // A file modified after the given date fails the precondition. An unparsable date imposes
        // nothing.
        if (since && modified > *since) {
            answer.status = 412;
            return answer;
        }
    }
    if (!request.ifNoneMatch.empty()) {
        auto list = ParseTagList(request.ifNoneMatch);
        // A malformed If-None-Match is ignored and the request goes on.
        if (list && Matches(*list, etag, false)) {
            answer.status = 304;
            return answer;
        }
    } else if (!request.ifModifiedSince.empty()) {
        // A date in the future is not a valid validator.
        auto since = ParseHttpDate(request.ifModifiedSince);
        // An If-Modified-Since date later than now is skipped. Otherwise a file unmodified since
        // that date gives 304.
        if (since && *since <= now && modified <= *since) {
            answer.status = 304;
            return answer;
        }
    }

    // One byte range of a GET; anything else is ignored.
    std::string_view range = Trim(request.range);
    // Ranges apply only to GET with the "bytes=" unit. HEAD and other units get the whole file.
    if (request.head || range.empty() || range.substr(0, 6) != "bytes=") {
        return answer;
    }
    if (!request.ifRange.empty()) {
        std::string_view ifRange = Trim(request.ifRange);
        bool current = false;
        // A quoted value is an entity tag and is compared strongly; anything else is tried as a
        // date.
        if (!ifRange.empty() && ifRange.front() == '"') {
            current = ifRange == etag;  // strong comparison: a weak tag never matches
        } else if (auto date = ParseHttpDate(ifRange)) {
            // A modification time is a strong validator only once a second has passed.
            current = *date == modified && modified < now;
        }
        // An If-Range that is not current gives the whole file, not a 412.
        if (!current) {
            return answer;
        }
    }
    std::string_view spec = Trim(range.substr(6));
    size_t dash = spec.find('-');
    // A list of ranges is answered with the whole file rather than a multipart answer.
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) {
        return answer;  // malformed, or several ranges: the whole file
    }
    std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
    uint64_t from = 0, to = 0;
    bool satisfiable = true;
    if (first.empty()) {
        uint64_t suffix = 0;
        if (!ParseDigits(last, suffix)) {
            return answer;
        }
        // Suffix form "-N" selects the last N bytes: "-500" on 1000 bytes gives 500-999. An N
        // beyond the size starts at byte 0.
        if (suffix > 0 && size == 0) {
            return answer;  // nothing to cut from an empty file: the whole of it
        }
        // A suffix of zero selects nothing and is answered with 416.
        satisfiable = suffix > 0;
        from = suffix >= size ? 0 : size - suffix;
        to = size - 1;
    } else {
        if (!ParseDigits(first, from) || (!last.empty() && !ParseDigits(last, to))) {
            return answer;
        }
        if (!last.empty() && to < from) {
            return answer;  // last before first: not a valid range
        }
        // An open end, or an end past the file, is clipped to the last byte: "500-" on 1000 bytes
        // gives 500-999. "1000-" gives 416.
        satisfiable = from < size;
        if (last.empty() || to >= size) {
            to = size - 1;
        }
    }
    if (!satisfiable) {
        answer.status = 416;
        answer.length = 0;
        answer.contentRange = "bytes */" + std::to_string(size);
        return answer;
    }
    answer.status = 206;
    answer.offset = from;
    // Both ends are inclusive, so 500-999 is 500 bytes.
    answer.length = to - from + 1;
    answer.contentRange =
        "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size);
    return answer;
}
