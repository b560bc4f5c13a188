/*
 * Tests the update transfer's curl callbacks and the helpers around them. OnManifestHeader reads a
 * Content-Length header to set both progress bars' maximum, and it refuses a manifest announced
 * above settings.manifestLimit. OnManifestData appends each body chunk to the transfer's manifest,
 * moves the total bar, rewrites the size caption and stops once the limit is passed. The fixture
 * builds one TDownloaderThread over a FakeWindow's settings and taskbar, and the tests call the
 * callbacks on it directly. Separate tests check EscapeUrlPath, MissingAnswerName and a libbz2
 * round trip of Bzip2Compress.
 */
#include <gtest/gtest.h>

#include <bzlib.h>

#include "support/FakeControls.h"
#include "update/DownloadStage.h"
#include "update/DownloaderThread.h"
#include "update/Transfer.h"

namespace {

class ManifestHeaderTest : public ::testing::Test {
protected:
    ManifestHeaderTest()
        : pass(true, window.Settings("http://127.0.0.1:1/", "/tmp/"), &window.taskbar, &last) {
        // Starting at 1 rather than 0 lets a test see whether a header line changed the maximum.
        window.totalBar.max = 1;
    }

    void Header(std::string line) {
        // Feeds the line as curl would, with item size 1 and nmemb equal to its length; a return
        // of fewer bytes than that makes curl abort the request.
        EXPECT_EQ(OnManifestHeader(line.data(), 1, line.size(), &pass), line.size());
    }

    FakeWindow window;
    double last = 0.0;
    TDownloaderThread pass;
};

TEST_F(ManifestHeaderTest, AContentLengthSetsBothBarsToZeroOfIt) {
    Header("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(window.totalBar.max, 1);
    Header("Content-Length: 1200000\r\n");
    EXPECT_EQ(window.totalBar.max, 1200000);
    EXPECT_EQ(window.fileBar.max, 1200000);
    EXPECT_EQ(window.totalBar.position, 0);

    std::string chunk(300000, 'x');
    // The caption check below relies on this chunk refreshing the caption, so the rate's sample
    // time is reset first.
    pass.rate.sampleTime = 0;
    OnManifestData(chunk.data(), 1, chunk.size(), &pass);
    // 300000 and 1200000 bytes show as 0.3 and 1.2, so one MB in this caption is 10^6 bytes.
    EXPECT_EQ(window.size.caption, "0.3 MB of 1.2 MB");
    EXPECT_EQ(window.totalBar.position, 300000);
    EXPECT_EQ(pass.transfer().manifest.size(), 300000u);
}

TEST_F(ManifestHeaderTest, OtherSpellingsAndHeadersWithoutANumberChangeNothing) {
    // The lower-case spelling is ignored, so header names are matched case-sensitively; the last
    // entry has no line end at all.
    for (const char* line : {"content-length: 55\r\n", "Content-Length: \r\n",
                             "Content-Length: abc\r\n", "Content-Length:"}) {
        Header(line);
        EXPECT_EQ(window.totalBar.max, 1) << line;
    }
    std::string chunk(500000, 'x');
    OnManifestData(chunk.data(), 1, chunk.size(), &pass);
    // With no length announced, the total side of the caption stays at zero.
    EXPECT_EQ(window.size.caption, "0.5 MB of 0.0 MB");
}

TEST_F(ManifestHeaderTest, AManifestLargerThanTheLimitStopsTheRequest) {
    pass.settings.manifestLimit = 1000;
    std::string line = "Content-Length: 1001\r\n";
    // A return of 0 from a header callback makes curl stop, because 1001 is above the 1000-byte
    // limit.
    EXPECT_EQ(OnManifestHeader(line.data(), 1, line.size(), &pass), 0u);
    EXPECT_EQ(pass.transfer().problem, "The updates list is larger than 1000 bytes.");

    // Without a length announced, the body is stopped where it passes the limit.
    pass.transfer().problem.clear();
    std::string chunk(600, 'x');
    EXPECT_EQ(OnManifestData(chunk.data(), 1, chunk.size(), &pass), chunk.size());
    // 600 + 600 = 1200 would pass 1000, so the second chunk is refused whole and is not appended.
    EXPECT_EQ(OnManifestData(chunk.data(), 1, chunk.size(), &pass), 0u);
    EXPECT_EQ(pass.transfer().problem, "The updates list is larger than 1000 bytes.");
    EXPECT_EQ(pass.transfer().manifest.size(), 600u);
}

TEST(RequestAddressTest, EscapesPathsButKeepsSlashes) {
    CURL* handle = curl_easy_init();
    EXPECT_EQ(EscapeUrlPath(handle, "system/my file.dat"), "system/my%20file.dat");
    // Spaces and '&' are escaped, the two non-ASCII bytes each become an upper-case %XX, and
    // slashes and the unreserved characters ~ - . _ pass through.
    EXPECT_EQ(EscapeUrlPath(handle, "a&b/\xc3\xa9~-._"), "a%26b/%C3%A9~-._");
    curl_easy_cleanup(handle);
}

// An answer starting with "Missing" yields what follows its one separator character, less a
// trailing ".bz2". Any other answer comes back unchanged, and short answers are never read past
// their end.
TEST(MissingAnswerTest, CutsTheWordSeparatorAndSuffixAndStaysInBounds) {
    struct Case {
        const char* answer;
        const char* name;
    } cases[] = {
        {"Missing*dir\\b.txt.bz2", "dir\\b.txt"},
        {"Missing:a.bz2", "a"},
        {"Missing*x", "x"},  // shorter than the cut: what follows the separator
        {"Missing", ""},
        {"Missing*", ""},
        {"<html>oops</html>", "<html>oops</html>"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MissingAnswerName(c.answer), c.name) << c.answer;
    }
}

TEST(Bzip2CompressTest, MakesOneStreamThatUnpacksToTheInput) {
    std::string input = "a.txt.bz2*dir\\b.txt.bz2";
    // The thousand NUL bytes check that the compressor takes the string's full length and does not
    // stop at the first zero.
    input += std::string(1000, '\0');
    std::string packed = Bzip2Compress(input);
    // "BZh" followed by the block-size digit starts every bzip2 stream; '9' is the largest block
    // size.
    EXPECT_EQ(packed.substr(0, 4), "BZh9");
    // The ten spare bytes leave room for the output; outLen goes in as the buffer size and comes
    // back as the unpacked length.
    std::string out(input.size() + 10, '\0');
    unsigned outLen = static_cast<unsigned>(out.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(out.data(), &outLen, packed.data(),
                                         static_cast<unsigned>(packed.size()), 0, 0),
              BZ_OK);
    EXPECT_EQ(out.substr(0, outLen), input);
    // Even an empty input yields a complete stream with its header.
    EXPECT_EQ(Bzip2Compress("").substr(0, 4), "BZh9");
}

}  // namespace
