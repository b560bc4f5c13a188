#include <gtest/gtest.h>

#include "BatchList.h"
#include "RepoPath.h"
#include "support/TestSupport.h"

namespace {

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

TEST(BatchListTest, SplitsTheUnpackedListInRequestOrder) {
    std::string body = "x=1&" + BatchRequestBody({"z.bz2", "dir\\a b.bz2", "a.bz2"}) + "&y=2";
    BatchListResult result = DecodeBatchList(body, 1 << 20);
    ASSERT_EQ(result.status, 200) << result.message;
    EXPECT_EQ(result.names, (std::vector<std::string>{"z.bz2", "dir\\a b.bz2", "a.bz2"}));
}

TEST(BatchListTest, RefusesBadAndOversizedLists) {
    const std::string packed = BatchRequestBody({std::string(5000, 'a') + ".bz2"});
    std::string truncated = packed.substr(0, packed.size() - 9);
    struct Case {
        const char* what;
        std::string body;
        size_t limit;
        int status;
    } cases[] = {
        {"no field", "other=1", 1 << 20, 400},      {"empty field", "files=", 1 << 20, 400},
        {"not bzip2", "files=hello", 1 << 20, 400}, {"cut stream", truncated, 1 << 20, 400},
        {"over the limit", packed, 4096, 413},
    };
    for (const Case& c : cases) {
        BatchListResult result = DecodeBatchList(c.body, c.limit);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.message;
        EXPECT_TRUE(result.names.empty()) << c.what;
    }
}

TEST(BatchListTest, ABombStopsAtTheLimitInsteadOfUnpacking) {
    // 64 MiB of "*" packs into a few hundred bytes; unpacking must stop at the limit.
    std::string packed = Bzip2(std::string(size_t(64) << 20, '*'));
    ASSERT_LT(packed.size(), 4096u);
    std::string out, message;
    EXPECT_EQ(Bunzip2Limited(packed, 1 << 20, out, message), 413);
    EXPECT_TRUE(out.empty());
}

TEST(RequestNameTest, AcceptsNamesBelowTheRoot) {
    for (const char* name : {"a.bz2", "dir\\b.bz2", "dir/b.bz2", "a..b.bz2", ".hidden.bz2",
                             "with space\\x.bz2", "\xc3\xbc.bz2"}) {
        EXPECT_FALSE(RequestNameProblem(name)) << name;
    }
}

TEST(RequestNameTest, RefusesNamesThatCouldLeaveTheRoot) {
    for (const std::string& name :
         std::vector<std::string>{"", "/etc/passwd", "\\etc\\passwd", "..\\x.bz2",
                                  "a\\..\\..\\x.bz2", "a/./b.bz2", "a//b.bz2", "a\\", "a\nb.bz2",
                                  "a\x7f.bz2", std::string("a\0b", 3), std::string(5000, 'a')}) {
        EXPECT_TRUE(RequestNameProblem(name)) << name;
    }
}

}  // namespace
