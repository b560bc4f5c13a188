#include <gtest/gtest.h>

#include "mkpatch/PublishState.h"

namespace {

TEST(PublishStateTest, ReadsBackWhatItWrites) {
    PublishState state;
    state.newestTimestamp = 1797464801.5;
    state.removed = {{"data/maps/old one.map", 1797464801}, {"launcher", 0}};
    PublishState read;
    Status status = ParsePublishState(FormatPublishState(state), read);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(read.newestTimestamp, state.newestTimestamp);
    ASSERT_EQ(read.removed.size(), 2u);
    EXPECT_EQ(read.removed[0].relative, "data/maps/old one.map");
    EXPECT_EQ(read.removed[0].since, 1797464801);
    EXPECT_EQ(read.removed[1].relative, "launcher");
}

TEST(PublishStateTest, RefusesDamagedLinesNamingThem) {
    for (const char* text :
         {"newest\n", "newest xyz\n", "newest 7ff0000000000000\n", "removed 12\n", "removed 12 \n",
          "removed x12 a\n", "removed  a\n", "removed 99999999999999999999 a\n", "other 1\n"}) {
        PublishState state;
        Status status = ParsePublishState(std::string("# note\n") + text, state);
        EXPECT_FALSE(status.ok()) << text;
        EXPECT_EQ(status.ToString(), "line 2 is damaged") << text;
    }
}

}  // namespace
