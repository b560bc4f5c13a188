/*
 * Tests how a download request names its files. DecodeBatchList takes a form body and a byte limit
 * and name limit, and returns an HTTP-like status, a message and BatchNames read one name at a
 * time with Next. A "files" field is percent-decoded, bzip2-unpacked by Bunzip2Limited and split
 * on "*". Failing that, a "chunks" field is split as it stands. RequestNameProblem separately
 * judges whether one name stays below the served root.
 */
#include <gtest/gtest.h>

#include "patchserver/BatchList.h"
#include "patchserver/RepoPath.h"
#include "support/TestSupport.h"
#include "update/DownloadStage.h"

namespace {

// '+' becomes a space and hex digits may be either case. An escape that is cut short or not
// hexadecimal is copied unchanged, and "%00" yields a real NUL byte.
TEST(BatchListTest, DecodesFormValues) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a+b", "a b"},
        {"%41%2a%2A", "A**"},
        {"%00x", std::string("\0x", 2)},
        {"100%", "100%"},    // a lone "%" stays
        {"%4", "%4"},        // so does a cut escape
        {"%zz%41", "%zzA"},  // and one that is not hexadecimal
        {"%E2%82%AC", "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeFormValue(c.in), c.out) << c.in;
    }
}

// "files=" and `packed`, every byte percent-encoded.
std::string FormOf(const std::string& packed) {
    std::string body = "files=";
    for (unsigned char c : packed) {
        char escaped[4];
        // "%%%02X" writes '%' and two uppercase hex digits, for example byte 0x2A gives "%2A".
        // Three characters and the NUL fill escaped[4] exactly.
        std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
        body += escaped;
    }
    return body;
}

// Calls Next until it returns false, copying each view into an owned string so that the list can
// be compared.
std::vector<std::string> Names(BatchNames& names) {
    std::vector<std::string> all;
    for (std::string_view name; names.Next(name);) {
        all.emplace_back(name);
    }
    return all;
}

// Only the first "files" field counts, and "files[]" is a different key. Empty names between
// separators are kept. Two bzip2 streams back to back are unpacked in turn, and the "*" ending the
// first joins "a.bz2" to "b.bz2".
TEST(BatchListTest, SplitsTheUnpackedListInRequestOrder) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> names;
    } cases[] = {
        {"among other fields",
         "x=1&" + BatchRequestBody({"z.bz2", "dir\\a b.bz2", "a.bz2"}) + "&y=2",
         {"z.bz2", "dir\\a b.bz2", "a.bz2"}},
        {"the first field counts",
         BatchRequestBody({"a.bz2"}) + "&" + BatchRequestBody({"b.bz2"}),
         {"a.bz2"}},
        {"an array is another field",
         "files[]=" + BatchRequestBody({"b.bz2"}).substr(6) + "&" + BatchRequestBody({"a.bz2"}),
         {"a.bz2"}},
        {"empty names", BatchRequestBody({"", "a.bz2", "", ""}), {"", "a.bz2", "", ""}},
        {"streams back to back",
         FormOf(Bzip2Compress("a.bz2*") + Bzip2Compress("b.bz2")),
         {"a.bz2", "b.bz2"}},
    };
    for (Case& c : cases) {
        // Allows 1 MiB unpacked and 100 names, far above every case here.
        BatchListResult result = DecodeBatchList(c.body, 1 << 20, 100);
        ASSERT_EQ(result.status, 200) << c.what << ": " << result.message;
        EXPECT_EQ(Names(result.names), c.names) << c.what;
    }
}

// Malformed input gets 400 and a limit passed gets 413. The packed name unpacks to 5004 bytes,
// which passes the 4096-byte case. Five names pass the name limit of 4. "BZh" alone after a whole
// stream is an unfinished second stream, not trailing bytes.
TEST(BatchListTest, RefusesBadAndOversizedLists) {
    const std::string packed = Bzip2Compress(std::string(5000, 'a') + ".bz2");
    struct Case {
        const char* what;
        std::string body;
        size_t limit;
        int status;
    } cases[] = {
        {"no field", "other=1", 1 << 20, 400},
        {"empty field", "files=", 1 << 20, 400},
        {"only an array", "files[]=" + FormOf(packed).substr(6), 1 << 20, 400},
        {"not bzip2", "files=hello", 1 << 20, 400},
        {"cut stream", FormOf(packed.substr(0, packed.size() - 9)), 1 << 20, 400},
        {"cut end marker", FormOf(packed.substr(0, packed.size() - 1)), 1 << 20, 400},
        {"bytes after the stream", FormOf(packed + "xyz"), 1 << 20, 400},
        {"a cut second stream", FormOf(packed + "BZh"), 1 << 20, 400},
        {"over the limit", FormOf(packed), 4096, 413},
        {"too many names", BatchRequestBody({"a", "b", "c", "d", "e"}), 1 << 20, 413},
        // 16 Mi empty names pack into about a hundred bytes.
        {"millions of empty names", FormOf(Bzip2Compress(std::string(size_t(16) << 20, '*'))),
         size_t(16) << 20, 413},
    };
    for (const Case& c : cases) {
        BatchListResult result = DecodeBatchList(c.body, c.limit, 4);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.message;
    }
}

// Chunk names are not unpacked. "%2A" decodes to a "*" and splits like a literal one. For the
// limits, 101 bytes passes 100, and ten stars make eleven empty names, passing 10.
TEST(BatchListTest, AChunkListIsTakenAsItIsWhenNoFileListComes) {
    BatchListResult chunks = DecodeBatchList("x=1&chunks=ab%2Acd*ef", 100, 10);
    ASSERT_EQ(chunks.status, 200);
    EXPECT_TRUE(chunks.names.chunks());
    EXPECT_EQ(Names(chunks.names), (std::vector<std::string>{"ab", "cd", "ef"}));
    // A file list wins; an empty chunk list is no list; the limits hold for chunk lists too.
    BatchListResult files = DecodeBatchList("chunks=ab&" + BatchRequestBody({"a.bz2"}), 100, 10);
    EXPECT_FALSE(files.names.chunks());
    EXPECT_EQ(Names(files.names), std::vector<std::string>{"a.bz2"});
    EXPECT_EQ(DecodeBatchList("chunks=", 100, 10).status, 400);
    EXPECT_EQ(DecodeBatchList("chunks=" + std::string(101, 'a'), 100, 10).status, 413);
    EXPECT_EQ(DecodeBatchList("chunks=" + std::string(10, '*'), 100, 10).status, 413);
}

// On refusal the output stays empty, so nothing of the partly unpacked data is handed back.
TEST(BatchListTest, ABombStopsAtTheLimitInsteadOfUnpacking) {
    // 64 MiB of "*" packs into a few hundred bytes; unpacking must stop at the limit.
    std::string packed = Bzip2Compress(std::string(size_t(64) << 20, '*'));
    ASSERT_LT(packed.size(), 4096u);
    std::string out, message;
    EXPECT_EQ(Bunzip2Limited(packed, 1 << 20, out, message), 413);
    EXPECT_TRUE(out.empty());
}

// Both separators, a ".." inside a name, a leading dot, spaces and UTF-8 bytes are accepted.
TEST(RequestNameTest, AcceptsNamesBelowTheRoot) {
    for (const char* name : {"a.bz2", "dir\\b.bz2", "dir/b.bz2", "a..b.bz2", ".hidden.bz2",
                             "with space\\x.bz2", "\xc3\xbc.bz2"}) {
        EXPECT_FALSE(RequestNameProblem(name)) << name;
    }
}

// Refused names include empty, rooted, "." or ".." segments, an empty segment, a trailing
// separator, control bytes (newline, DEL, NUL) and a 5000-byte name.
TEST(RequestNameTest, RefusesNamesThatCouldLeaveTheRoot) {
    for (const std::string& name :
         std::vector<std::string>{"", "/etc/passwd", "\\etc\\passwd", "..\\x.bz2",
                                  "a\\..\\..\\x.bz2", "a/./b.bz2", "a//b.bz2", "a\\", "a\nb.bz2",
                                  "a\x7f.bz2", std::string("a\0b", 3), std::string(5000, 'a')}) {
        EXPECT_TRUE(RequestNameProblem(name)) << name;
    }
}

}  // namespace
