#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/Text.h"
#include "support/FakeControls.h"
#include "support/TestSupport.h"
#include "update/CheckStage.h"
#include "update/DownloaderThread.h"
#include "update/FileUtils.h"
#include "update/Transfer.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CheckStageTest : public ::testing::Test {
protected:
    CheckStageTest()
        : pass(true, window.Settings("http://127.0.0.1:1/", dir.path()), &window.taskbar, &last) {}

    // An entry whose manifest digest is that of `content`.
    File Entry(const std::u16string& path, const std::string& content, double timestamp = 1.0,
               bool critical = false, bool once = false) {
        return File(critical, once, path, Md5Hex(content), 100, timestamp);
    }

    std::vector<std::string> Check(std::vector<File> list, bool quick, double lastTimestamp) {
        RunCheckStage(pass, list, quick, lastTimestamp);
        std::vector<std::string> left;
        for (const File& f : list) {
            left.push_back(f.IsEndMarker() ? "<end>" : Utf16ToUtf8(f.path));
        }
        return left;
    }

    TempDir dir;
    FakeWindow window;
    double last = 0.0;
    TDownloaderThread pass;
};

TEST_F(CheckStageTest, FullCheckHashesEveryExistingFile) {
    dir.Write("same.txt", "current");
    dir.Write("Data/Changed.txt", "old");
    dir.Write("once.txt", "whatever it holds");
    std::vector<File> list = {Entry(u"same.txt", "current"), Entry(u"data\\changed.txt", "new"),
                              Entry(u"missing.txt", "x"),
                              Entry(u"once.txt", "other", 1.0, false, true)};
    EXPECT_THAT(Check(list, false, 0.0), ElementsAre("data\\changed.txt", "missing.txt", "<end>"));
    EXPECT_EQ(pass.transfer().total, 200u);
    EXPECT_EQ(window.totalBar.max, 4);
    EXPECT_EQ(window.status.tag, kStatusChecking);
    EXPECT_EQ(window.status.caption, "");  // emptied at the end of the stage
}

TEST_F(CheckStageTest, QuickCheckTrustsTimestampsOfNormalFilesOnly) {
    dir.Write("old.txt", "stale content");
    dir.Write("new.txt", "identical");
    dir.Write("crit.txt", "damaged");
    dir.Write("nan.txt", "x");
    std::vector<File> list = {
        Entry(u"old.txt", "fresh content", 5.0),  // not newer: trusted unhashed
        Entry(u"new.txt", "identical", 6.0),      // newer: fetched without hashing
        Entry(u"crit.txt", "good", 1.0, true),    // critical: always hashed
        Entry(u"nan.txt", "x", std::nan("")),     // no comparison with NaN holds
        Entry(u"gone.txt", "x", 1.0),             // missing: always fetched
    };
    EXPECT_THAT(Check(list, true, 5.0),
                ElementsAre("crit.txt", "new.txt", "nan.txt", "gone.txt", "<end>"));
}

TEST_F(CheckStageTest, EverythingCurrentLeavesAnEmptyList) {
    dir.Write("a", "a");
    EXPECT_THAT(Check({Entry(u"a", "a")}, false, 0.0), IsEmpty());
    EXPECT_EQ(pass.transfer().total, 0u);
    EXPECT_THAT(Check({}, false, 0.0), IsEmpty());
    EXPECT_EQ(window.totalBar.max, 0);
}

TEST_F(CheckStageTest, CriticalEntriesComeFirstInTheirOrder) {
    std::vector<File> list = {Entry(u"n1", "x"), Entry(u"c1", "x", 1, true), Entry(u"n2", "x"),
                              Entry(u"c2", "x", 1, true)};
    EXPECT_THAT(Check(list, false, 0.0), ElementsAre("c1", "c2", "n2", "n1", "<end>"));
    std::vector<File> allCritical = {Entry(u"c1", "x", 1, true), Entry(u"c2", "x", 1, true)};
    EXPECT_THAT(Check(allCritical, false, 0.0), ElementsAre("c1", "c2", "<end>"));
}

TEST_F(CheckStageTest, ASizeZeroEntryEndsTheWorkersThere) {
    dir.Write("after", "after");
    File zero = Entry(u"b-zero", "z");
    zero.size = 0;
    std::vector<File> list = {Entry(u"a", "a"), zero, Entry(u"after", "after")};
    // "after" is current but never examined, so it stays to be fetched.
    EXPECT_THAT(Check(list, false, 0.0), ElementsAre("a", "after", "<end>"));
}

TEST_F(CheckStageTest, AnUnreadableFileIsFetched) {
    dir.Write("folder/inner", "x");
    MessageBoxRecorder boxes;
    // A folder where a file should be opens but cannot be read as the file's content.
    EXPECT_THAT(Check({Entry(u"folder", "x")}, false, 0.0), ElementsAre("folder", "<end>"));
}

// As in a pass: the stage runs on the update thread, which destroys the workers while the main
// thread runs their queued progress calls. No call may reach a worker whose destruction has
// begun; the sanitizer runs of the suite watch the workers' lifetime here.
TEST_F(CheckStageTest, WorkersAreDestroyedWhileTheMainThreadRunsTheirProgressCalls) {
    std::vector<File> list;
    for (int i = 0; i < 40; ++i) {
        list.push_back(Entry(Utf8ToUtf16("missing" + std::to_string(i)), "x"));
    }
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread updateThread([&] {
        for (int round = 0; round < 300; ++round) {
            std::vector<File> checked = list;
            RunCheckStage(pass, checked, true, 0.0);
            wrong += checked.size() == list.size() + 1 ? 0 : 1;
        }
        done = true;
        window.dispatcher.Notify();
    });
    window.dispatcher.WaitUntil([&] { return done.load(); });
    updateThread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(window.totalBar.max, 40);
}

TEST_F(CheckStageTest, RunsOfClaimsCheckEveryEntryOnceAndTheBarEndsAtTheirNumber) {
    // Entries of every kind in one list, claimed in runs by several workers: copies small and
    // large (a large one is a run of its own), files current, changed, missing, in other
    // letter case, once entries present and absent.
    std::vector<File> list;
    std::vector<std::string> expected;
    for (int i = 0; i < 600; ++i) {
        const std::string name = "f" + std::to_string(i);
        File entry = Entry(Utf8ToUtf16("Dir" + std::to_string(i % 7) + "\\" + name), name);
        entry.size = i % 50 == 0 ? 3 << 20 : 100 + i;
        // Odd folders exist on disk in other letter case.
        const std::string local =
            ((i % 7) % 2 ? "dir" : "Dir") + std::to_string(i % 7) + "/" + name;
        const int kind = i % 5;  // current, changed, missing, once present, once absent
        if (kind == 0 || kind == 1 || kind == 3) {
            dir.Write(local, kind == 0 ? name : "changed");
        }
        entry.once = kind >= 3;
        list.push_back(entry);
        if (i % 5 == 1 || i % 5 == 2 || i % 5 == 4) {
            expected.push_back(Utf16ToUtf8(entry.path));
        }
    }
    expected.push_back("<end>");
    std::vector<std::string> left;
    std::atomic<bool> done{false};
    std::thread updateThread([&] {
        left = Check(list, false, 0.0);
        done = true;
        window.dispatcher.Notify();
    });
    window.dispatcher.WaitUntil([&] { return done.load(); });
    updateThread.join();
    EXPECT_EQ(left, expected);
    EXPECT_EQ(window.totalBar.max, 600);
    EXPECT_EQ(window.totalBar.position, 600);
}

TEST_F(CheckStageTest, AFileThatCannotBeOpenedIsNamedByItsEntryPath) {
    // A socket exists but opens as no file.
    dir.Write("Sub/.keep", "");
    const std::string socketPath = dir.path() + "Sub/sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    MessageBoxRecorder boxes;
    EXPECT_THAT(Check({Entry(u"sub\\sock", "x")}, false, 0.0), ElementsAre("sub\\sock", "<end>"));
    ::close(fd);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "sub\\sock");
    EXPECT_EQ(boxes.boxes()[0].caption, "6");  // ENXIO
}

TEST(FileMd5Test, HashesLargeFilesAndReportsFilesThatCannotBeOpened) {
    TempDir dir;
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7);
    }
    dir.Write("big", content);
    Md5Digest digest;
    ASSERT_TRUE(FileMd5(dir.path() + "big", digest));
    EXPECT_EQ(HexDigest(digest.data(), 16), Md5Hex(content));

    MessageBoxRecorder boxes;
    EXPECT_FALSE(FileMd5(dir.path() + "absent", digest));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, dir.path() + "absent");
    EXPECT_EQ(boxes.boxes()[0].caption, "2");  // ENOENT
}

}  // namespace
