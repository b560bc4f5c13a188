/*
 * Tests the manifest text. FormatManifest writes the XML that the launcher parses with
 * ParseManifest, and that mkpatch reads again with ReadPreviousManifest. Timestamps pass through
 * NextTimestamp, TimestampText and ParseTimestampText. The checks cover the exact output, both
 * read-back paths, the rejection of damaged previous manifests, and timestamps that keep rising.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "mkpatch/ManifestFile.h"
#include "support/TestSupport.h"
#include "update/FileUtils.h"
#include "update/Manifest.h"

namespace {

const std::string kHashA = "0123456789abcdef0123456789abcdef";
const std::string kHashB = "fedcba9876543210fedcba9876543210";

// The self line comes first. The critical flag chooses the element name, while once and executable
// add attributes. A zero timestamp leaves the attribute out, and "&" becomes "&amp;".
TEST(ManifestFileTest, WritesOneElementPerLineInTheAuthorsForm) {
    PublishedEntry self{"launcher", false, false, 123, kHashA, 0};
    std::vector<PublishedEntry> entries = {
        {"data\\a&b.bin", false, false, 1024, kHashB, 1.0},
        {"system\\game.bin", true, true, 2048, kHashA, 1.5},
        {"x.txt", false, false, 7, kHashB, 0},
        {"y.sh", false, false, 8, kHashB, 2.0, true},
    };
    // A timestamp is written as 16 hex digits of the double's IEEE-754 bits. Thus 1.0 gives
    // 3ff0000000000000, 1.5 gives 3ff8000000000000 and 2.0 gives 4000000000000000.
    EXPECT_EQ(FormatManifest(self, entries),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<files>\n"
              "<self path=\"launcher\" size=\"123\" hash=\"" +
                  kHashA +
                  "\"/>\n"
                  "<normal path=\"data\\a&amp;b.bin\" size=\"1024\" hash=\"" +
                  kHashB +
                  "\" timestamp=\"3ff0000000000000\"/>\n"
                  "<critical path=\"system\\game.bin\" size=\"2048\" hash=\"" +
                  kHashA +
                  "\" timestamp=\"3ff8000000000000\" once=\"once\"/>\n"
                  "<normal path=\"x.txt\" size=\"7\" hash=\"" +
                  kHashB +
                  "\"/>\n"
                  "<normal path=\"y.sh\" size=\"8\" hash=\"" +
                  kHashB +
                  "\" timestamp=\"4000000000000000\" executable=\"executable\"/>\n"
                  "</files>\n");
}

// The path mixes UTF-8 with the XML-special characters <, &, > and ", and all must survive
// escaping. The size exceeds 32 bits, and a real current timestamp must come back bit for bit.
TEST(ManifestFileTest, TheLauncherReadsBackWhatWasWritten) {
    MessageBoxRecorder boxes;
    const double stamp = NextTimestamp(0);
    PublishedEntry self{"launcher", false, false, 99, kHashB, 0};
    std::vector<PublishedEntry> entries = {
        {"data\\\xc3\xbc <&>\".bin", true, true, 0x7fffffffffLL, kHashA, stamp},
    };
    FileSet set = MakeFileSet();
    File parsedSelf;
    ASSERT_TRUE(ParseManifest(FormatManifest(self, entries), set, parsedSelf));
    // The recorder catches the launcher's message boxes, so an empty list means the parse raised
    // no error box.
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(WideToUtf8(parsedSelf.path), "launcher");
    EXPECT_EQ(parsedSelf.size, 99);
    // The parsed hash is held as 16 raw bytes, so it is compared through its hex digest.
    EXPECT_EQ(HexDigest(parsedSelf.hash.data(), 16), kHashB);
    ASSERT_EQ(set.size(), 1u);
    const File& file = *set.begin();
    EXPECT_EQ(WideToUtf8(file.path), entries[0].path);
    EXPECT_TRUE(file.critical);
    EXPECT_TRUE(file.once);
    EXPECT_EQ(file.size, 0x7fffffffffLL);
    EXPECT_EQ(HexDigest(file.hash.data(), 16), kHashA);
    EXPECT_EQ(file.timestamp, stamp);

    // And mkpatch reads its own output back the same way.
    TempDir dir;
    dir.Write("files.xml", FormatManifest(self, entries));
    PreviousManifest previous;
    Status status = ReadPreviousManifest(dir.path() + "files.xml", previous);
    ASSERT_TRUE(status.ok()) << status.ToString();
    ASSERT_TRUE(previous.self);
    EXPECT_EQ(previous.self->hash, kHashB);
    ASSERT_EQ(previous.entries.count(entries[0].path), 1u);
    EXPECT_EQ(previous.entries[entries[0].path].timestamp, stamp);
    // newestTimestamp is the largest timestamp among the entries, here the only one.
    EXPECT_EQ(previous.newestTimestamp, stamp);
}

TEST(ManifestFileTest, RefusesPreviousManifestsItCannotTrust) {
    TempDir dir;
    PreviousManifest previous;
    // A missing previous manifest is accepted, as on a first run.
    EXPECT_TRUE(ReadPreviousManifest(dir.path() + "none.xml", previous).ok());  // first run
    // These texts hold a bad hash, a bad timestamp, truncated XML and empty text. Each must fail
    // with an error naming files.xml.
    for (const char* text :
         {"<files><normal path=\"a\" size=\"1\" hash=\"xyz\"/></files>",
          "<files><normal path=\"a\" size=\"1\" hash=\"0123456789abcdef0123456789abcdef\" "
          "timestamp=\"zz\"/></files>",
          "<files><normal path=\"a\"", ""}) {
        dir.Write("files.xml", text);
        Status status = ReadPreviousManifest(dir.path() + "files.xml", previous);
        EXPECT_FALSE(status.ok()) << text;
        EXPECT_NE(status.ToString().find("files.xml"), std::string::npos) << status.ToString();
    }
}

TEST(ManifestFileTest, NextTimestampIsAlwaysGreater) {
    const double now = NextTimestamp(0);
    // The lower bound shows the unit is seconds since 1970, not milliseconds or a small counter.
    EXPECT_GT(now, 1.6e9);  // seconds since 1970
    EXPECT_GT(NextTimestamp(now), now);
    const double future = 4e9;  // a previous manifest from a clock far ahead
    // Even a previous timestamp far ahead of the clock is exceeded.
    EXPECT_GT(NextTimestamp(future), future);
    double parsed = 0;
    // The text form is always 16 characters and round-trips the double exactly.
    ASSERT_TRUE(ParseTimestampText(TimestampText(now), parsed));
    EXPECT_EQ(parsed, now);
    EXPECT_EQ(TimestampText(now).size(), 16u);
}

}  // namespace
