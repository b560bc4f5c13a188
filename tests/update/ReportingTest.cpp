/*
 * Tests the downloader's text helpers and its handoff of queued control updates to a fake window.
 * RateText, SizeProgressText and StatusLine are each checked against a table of inputs and
 * expected strings. PendingUpdateTest builds a TDownloaderThread over a FakeWindow, queues values
 * through its setters and calls HandOff to apply them to the window's controls. The cases show
 * four rules: only values set since the last handoff are applied, the last value of each kind
 * wins, a handoff with nothing set changes nothing, and the taskbar gets the total bar's maximum
 * from before the handoff.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support/FakeControls.h"
#include "update/DownloaderThread.h"
#include "update/PackedData.h"
#include "update/StringTable.h"

namespace {

// 999.9 stays in bytes and rounds to "1000 B/s", so the unit is picked from the unrounded rate
// against 1000. 999499 still reads "999 KB/s", megabytes carry one decimal, and NaN ends in the
// megabyte branch.
TEST(RateTextTest, UsesDecimalUnits) {
    struct Case {
        double rate;
        const char* text;
    } cases[] = {
        {0, "0 B/s"},          {999.4, "999 B/s"},         {999.9, "1000 B/s"},
        {1000, "1 KB/s"},      {999499, "999 KB/s"},       {1000000, "1.0 MB/s"},
        {2500000, "2.5 MB/s"}, {std::nan(""), "nan MB/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RateText(c.rate), c.text) << c.rate;
    }
}

// Each number picks its own unit: 1000000000 is still "1000 MB" while 2000000000 is "2.0 GB". The
// percentage is cut, not rounded: 1.5/3.2 is 46.875 and shows 46, 12.4/340 is 3.6 and shows 3. A
// zero total gives 0%, and 5 of 5 bytes shows "0 MB" yet 100%.
TEST(SizeProgressTextTest, ShowsMegabytesUpToOneGigabyteAndATruncatedPercentage) {
    struct Case {
        uint64_t received, total;
        const char* text;
    } cases[] = {
        {12400000, 340000000, "12 MB of 340 MB (3%)"},
        {1500000000, 3200000000, "1.5 GB of 3.2 GB (46%)"},
        {1000000000, 2000000000, "1000 MB of 2.0 GB (50%)"},
        {0, 0, "0 MB of 0 MB (0%)"},
        {5, 5, "0 MB of 0 MB (100%)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SizeProgressText(c.received, c.total), c.text);
    }
}

// Only the first %s is filled. A line without one gets the argument appended, and an empty
// argument leaves the line as it is.
TEST(StatusLineTest, PutsTheArgumentInPlaceOfTheFirstPlaceholderOrAfterTheLine) {
    struct Case {
        const char* line;
        const char* argument;
        const char* text;
    } cases[] = {
        {"Downloading ", "data\\a.txt", "Downloading data\\a.txt"},
        {"تحميل %s", "data\\a.txt", "تحميل data\\a.txt"},
        {"%s of %s", "x", "x of %s"},
        {"line", "", "line"},
        {"a %s b", "%s", "a %s b"},  // an argument is never read for placeholders
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusLine(c.line, c.argument), c.text) << c.line;
    }
}

// window and last are declared before pass, so they are built before pass's constructor takes
// their addresses. The pass is given the address of window.taskbar, not its value, so a later
// reassignment of that pointer reaches the pass.
class PendingUpdateTest : public ::testing::Test {
protected:
    PendingUpdateTest()
        : pass(true, window.Settings("http://127.0.0.1:1/", "/tmp/"), &window.taskbar, &last) {}

    FakeWindow window;
    double last = 0.0;
    TDownloaderThread pass;
};

// Two settings of the same value leave only the second. The status caption and the total bar's
// maximum of 100 stay as they were because nothing set them.
TEST_F(PendingUpdateTest, AppliesOnlyFlaggedValuesAndTheLastOfEach) {
    window.status.caption = "Loading...";
    pass.SetFileMax(10);
    pass.SetFileMax(20);
    pass.SetSizeText("a");
    pass.SetSizeText("b");
    pass.HandOff();
    EXPECT_EQ(window.fileBar.max, 20);
    EXPECT_EQ(window.size.history, std::vector<std::string>{"b"});
    EXPECT_EQ(window.status.caption, "Loading...");
    EXPECT_EQ(window.totalBar.max, 100);

    window.size.history.clear();
    pass.HandOff();  // nothing flagged any more
    EXPECT_TRUE(window.size.history.empty());
}

// SetStatusText changes only the caption, so the id set by the earlier SetStatus survives a later
// handoff.
TEST_F(PendingUpdateTest, StatusTextAloneKeepsTheStatusId) {
    pass.SetStatus(kStatusDownloadingFile, "Downloading a");
    pass.HandOff();
    pass.SetStatusText("Downloading b");
    pass.HandOff();
    EXPECT_EQ(window.status.tag, kStatusDownloadingFile);
    EXPECT_EQ(window.status.caption, "Downloading b");
}

// An id given with a file argument is stored negated (4 becomes -4), and the argument is kept
// beside it. The argument is put into the language line for that id. The next plain SetStatus
// restores a positive tag and empties the argument.
TEST_F(PendingUpdateTest, AFileStatusKeepsItsPathBesideTheIdUntilTheNextStatus) {
    window.texts.Assign(LanguageBlock(BuiltinStringTable(), 100));
    pass.SetStatusWithArgument(4, "data\\a.txt", true);
    pass.HandOff();
    EXPECT_EQ(window.status.tag, -4);
    EXPECT_EQ(window.status.argument, "data\\a.txt");
    EXPECT_EQ(window.status.caption, "تحميل data\\a.txt");

    pass.SetStatus(7, pass.LanguageText(7));
    pass.HandOff();
    EXPECT_EQ(window.status.tag, 7);
    EXPECT_EQ(window.status.argument, "");
}

// With a null taskbar the handoff still moves the total bar. In the second handoff the taskbar
// gets position 7 against the old maximum of 100, even though 50 was set in the same handoff.
TEST_F(PendingUpdateTest, TheTaskbarFollowsTheTotalBarWithTheMaximumBeforeThisUpdate) {
    pass.SetTotalPosition(5);
    pass.HandOff();  // no task bar: nothing to follow, nothing fails
    EXPECT_EQ(window.totalBar.position, 5);

    FakeTaskbar taskbar;
    window.taskbar = &taskbar;  // read afresh at every use
    pass.SetTotalPosition(7);
    pass.SetTotalMax(50);
    pass.HandOff();
    ASSERT_EQ(taskbar.values.size(), 1u);
    EXPECT_EQ(taskbar.values[0], std::make_pair(int64_t(7), int64_t(100)));
    EXPECT_EQ(window.totalBar.max, 50);
    window.taskbar = nullptr;
}

}  // namespace
