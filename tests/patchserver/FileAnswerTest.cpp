/*
 * Tests the date and range logic used to answer file requests. HttpDate writes a time_t in the
 * first form below, and ParseHttpDate reads any of three date forms or returns nothing.
 * AnswerFileRequest weighs a FileRequest's Range and If-Range against a file's size, tag,
 * modification time and the current time. It returns the status, offset and length to send.
 */
#include "patchserver/FileAnswer.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpDateTest, ReadsTheThreeFormsAndWritesTheFirst) {
    const time_t when = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(HttpDate(when), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "}) {
        EXPECT_EQ(ParseHttpDate(text), std::optional<time_t>(when)) << text;
    }
    // Refused inputs include a zone other than GMT, text after the zone, an unknown month, day 32,
    // hour 25 and a bare number of seconds.
    for (const char* text :
         {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMTx",
          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 25:49:37 GMT", "784111777"}) {
        EXPECT_FALSE(ParseHttpDate(text)) << text;
    }
}

// Cases the server tests cannot reach easily: an empty file, If-Range with a date.
TEST(AnswerFileRequestTest, EdgeCases) {
    const std::string etag = "\"t\"";
    const time_t modified = 1000;
    // Only range and ifRange are set, so every case differs from the rest in just these two, the
    // size and now.
    auto answer = [&](uint64_t size, std::string range, std::string ifRange, time_t now) {
        FileRequest request;
        request.range = std::move(range);
        request.ifRange = std::move(ifRange);
        return AnswerFileRequest(request, size, etag, modified, now);
    };
    // An empty file answers a suffix with 200 and zero bytes, but "0-" with 416 because byte 0
    // does not exist. A suffix of 50 on 10 bytes is cut to offset 0, length 10. If-Range is
    // honoured only with the exact date, and not when now equals modified (both 1000), since the
    // file may still change within that second. A weak tag never satisfies If-Range.
    const struct {
        const char* what;
        FileAnswer got;
        int status;
        uint64_t offset, length;
    } cases[] = {
        {"suffix of an empty file", answer(0, "bytes=-5", "", 2000), 200, 0, 0},
        {"start of an empty file", answer(0, "bytes=0-", "", 2000), 416, 0, 0},
        {"suffix longer than the file", answer(10, "bytes=-50", "", 2000), 206, 0, 10},
        {"last byte", answer(10, "bytes=9-9", "", 2000), 206, 9, 1},
        {"spaces around the range", answer(10, " bytes= 2-3 ", "", 2000), 206, 2, 2},
        {"If-Range with the date", answer(10, "bytes=2-3", HttpDate(modified), 2000), 206, 2, 2},
        {"If-Range with another date", answer(10, "bytes=2-3", HttpDate(modified - 1), 2000), 200,
         0, 10},
        {"If-Range with a date of this second", answer(10, "bytes=2-3", HttpDate(modified), 1000),
         200, 0, 10},
        {"If-Range with a weak tag", answer(10, "bytes=2-3", "W/\"t\"", 2000), 200, 0, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.status, c.status) << c.what;
        EXPECT_EQ(c.got.offset, c.offset) << c.what;
        EXPECT_EQ(c.got.length, c.length) << c.what;
    }
}

}  // namespace
