/*
 * Tests the state file's text. FormatPublishState and ParsePublishState must round-trip the newest
 * timestamp, the removed paths with their times, and the retired index digests.
 */
#include <gtest/gtest.h>

#include "mkpatch/PublishState.h"

namespace {

TEST(PublishStateTest, ReadsBackWhatItWrites) {
    PublishState state;
    state.newestTimestamp = 1797464801.5;
    // Lines take the form "removed <since> <path>", so a path containing a space must survive.
    state.removed = {{"data/maps/old one.map", 1797464801}, {"launcher", 0}};
    state.retiredIndexes = {{std::string(64, 'a'), 1797464802}};
    PublishState read;
    Status status = ParsePublishState(FormatPublishState(state), read);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(read.newestTimestamp, state.newestTimestamp);
    ASSERT_EQ(read.removed.size(), 2u);
    EXPECT_EQ(read.removed[0].relative, "data/maps/old one.map");
    EXPECT_EQ(read.removed[0].since, 1797464801);
    EXPECT_EQ(read.removed[1].relative, "launcher");
    ASSERT_EQ(read.retiredIndexes.size(), 1u);
    EXPECT_EQ(read.retiredIndexes[0].digest, std::string(64, 'a'));
    EXPECT_EQ(read.retiredIndexes[0].since, 1797464802);
}

TEST(PublishStateTest, RefusesDamagedLinesNamingThem) {
    for (const std::string& text : std::vector<std::string>{
             "newest\n", "newest xyz\n", "newest 7ff0000000000000\n", "removed 12\n",
             "removed 12 \n", "removed x12 a\n", "removed  a\n", "removed 99999999999999999999 a\n",
             "other 1\n", "index 12\n", "index 12 abc\n", "index x12 aaaa\n",
             "index 12 ../" + std::string(61, 'a') + "\n"}) {
        PublishState state;
        Status status = ParsePublishState("# note\n" + text, state);
        EXPECT_FALSE(status.ok()) << text;
        EXPECT_EQ(status.ToString(), "line 2 is damaged") << text;
    }
}

}  // namespace
