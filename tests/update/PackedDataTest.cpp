#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>


#include "support/FakeControls.h"
#include "support/TestSupport.h"
#include "update/DownloadStage.h"
#include "update/DownloaderThread.h"
#include "update/FileUtils.h"
#include "update/PackedData.h"

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class PackedDataTest : public ::testing::Test {
protected:
    PackedDataTest()
        : pass(true, window.Settings("http://127.0.0.1:1/", dir.path()), &window.taskbar, &last) {}

    // Points the transfer at `entries` (closed by an end marker) as the download stage does.
    void Begin(std::vector<File> entries) {
        list = std::move(entries);
        list.push_back(File());
        pass.current = list.data();
        pass.received = 0;
        pass.total = 0;
        for (const File& f : list) {
            pass.total += static_cast<uint64_t>(f.size);
        }
    }

    File Entry(const char16_t* path, const std::string& content, const std::string& packed) {
        return File(false, false, path, Md5Hex(content), static_cast<int64_t>(packed.size()), 1.0);
    }

    // Feeds `data` in chunks of `chunk` bytes; returns false when the callback stopped.
    bool Feed(const std::string& data, size_t chunk) {
        for (size_t at = 0; at < data.size(); at += chunk) {
            size_t n = std::min(chunk, data.size() - at);
            std::string piece = data.substr(at, n);
            if (OnPackedData(piece.data(), 1, n, &pass) != n) {
                return false;
            }
        }
        return true;
    }

    TempDir dir;
    FakeWindow window;
    double last = 0.0;
    TDownloaderThread pass;
    std::vector<File> list;
};

TEST_F(PackedDataTest, UnpacksStreamsBackToBackWhateverTheChunkBoundaries) {
    const std::string a = PseudoRandomBytes(300000, 1), b = "small file\n";
    const std::string pa = Bzip2Compress(a), pb = Bzip2Compress(b);
    for (size_t chunk : {size_t(1), size_t(7), size_t(16384), pa.size() + pb.size()}) {
        Begin({Entry(u"dir\\a.bin", a, pa), Entry(u"b.txt", b, pb)});
        dir.Write("dir/.keep", "");
        MessageBoxRecorder boxes;
        ASSERT_TRUE(Feed(pa + pb, chunk)) << chunk;
        EXPECT_TRUE(boxes.boxes().empty());
        EXPECT_EQ(dir.Read("dir/a.bin"), a);
        EXPECT_EQ(dir.Read("b.txt"), b);
        EXPECT_FALSE(dir.Exists("dir/.a.bin.part"));
        EXPECT_TRUE(pass.current->IsEndMarker());
        EXPECT_FALSE(pass.digestMismatch);
        EXPECT_EQ(window.status.tag, -4);
        EXPECT_EQ(window.status.caption, "Downloading b.txt");
        EXPECT_EQ(window.totalBar.position, static_cast<int64_t>(pa.size() + pb.size()));
    }
    EXPECT_THAT(window.fileLog.files.back(), Pair("b.txt", true));
}

TEST_F(PackedDataTest, ADigestMismatchIsReportedAndTheTransferGoesOn) {
    const std::string a = "content A", b = "content B";
    const std::string pa = Bzip2Compress(a), pb = Bzip2Compress(b);
    File wrong = Entry(u"a.txt", "something else", pa);
    Begin({wrong, Entry(u"b.txt", b, pb)});
    MessageBoxRecorder boxes;
    ASSERT_TRUE(Feed(pa + pb, 1 << 16));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Hashes mismatch!");
    EXPECT_EQ(boxes.boxes()[0].caption, "a.txt");
    EXPECT_TRUE(pass.digestMismatch);
    EXPECT_EQ(dir.Read("a.txt"), a);  // kept as received
    EXPECT_EQ(dir.Read("b.txt"), b);
    EXPECT_THAT(window.fileLog.files, ElementsAre(Pair("a.txt", false), Pair("b.txt", true)));
}

TEST_F(PackedDataTest, DataAfterTheLastStreamIsAnError) {
    const std::string a = "a";
    const std::string pa = Bzip2Compress(a);
    Begin({Entry(u"a.txt", a, pa)});
    MessageBoxRecorder boxes;
    EXPECT_FALSE(Feed(pa + "junk", 1 << 16));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, "BZ_Error: -2");
    EXPECT_EQ(dir.Read("a.txt"), a);
}

TEST_F(PackedDataTest, AnAnswerThatIsNotBzip2IsKeptAndTheOldFileStays) {
    dir.Write("a.txt", "the old content");
    const std::string page = "<html><body>404 Not Found</body></html>";
    Begin({Entry(u"a.txt", "new", Bzip2Compress("new"))});
    MessageBoxRecorder boxes;
    EXPECT_FALSE(Feed(page, 1 << 16));
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(pass.lastBzResult, BZ_DATA_ERROR_MAGIC);
    EXPECT_EQ(pass.serverAnswer, page);
    EXPECT_EQ(pass.current, list.data());  // a new request may go on with this entry
    EXPECT_EQ(dir.Read("a.txt"), "the old content");

    // The retry starts over with the same entry.
    ASSERT_TRUE(Feed(Bzip2Compress("new"), 1 << 16));
    EXPECT_EQ(dir.Read("a.txt"), "new");
}

TEST_F(PackedDataTest, DamagedDataLeavesTheOldFileInPlace) {
    dir.Write("a.bin", "the old content");
    const std::string content = PseudoRandomBytes(200000, 3);
    std::string packed = Bzip2Compress(content);
    packed[packed.size() / 2] ^= 0x55;
    Begin({Entry(u"a.bin", content, packed)});
    MessageBoxRecorder boxes;
    EXPECT_FALSE(Feed(packed, 4096));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, "BZ_Error: -4");
    EXPECT_EQ(dir.Read("a.bin"), "the old content");
    EXPECT_FALSE(dir.Exists(".a.bin.part"));
}

TEST_F(PackedDataTest, ReplacedFilesKeepTheirPermissionBits) {
    std::string path = dir.Write("run.sh", "old");
    ::chmod(path.c_str(), 0750);
    Begin({Entry(u"run.sh", "#!/bin/sh\n", Bzip2Compress("#!/bin/sh\n"))});
    ASSERT_TRUE(Feed(Bzip2Compress("#!/bin/sh\n"), 1 << 16));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(PackedDataTest, TheLaunchersOwnFileIsWrittenBesideIt) {
    pass.settings.launcherName = "launcher";
    dir.Write("launcher", "running copy");
    Begin({Entry(u"launcher", "new copy", Bzip2Compress("new copy"))});
    ASSERT_TRUE(Feed(Bzip2Compress("new copy"), 1 << 16));
    EXPECT_EQ(dir.Read("launcher"), "running copy");
    EXPECT_EQ(dir.Read("launcher.new"), "new copy");
}

TEST_F(PackedDataTest, ATargetThatCannotBeOpenedStopsTheTransfer) {
    dir.Write("blocker", "a file where a folder should be");
    Begin({Entry(u"blocker\\a.txt", "x", Bzip2Compress("x"))});
    MessageBoxRecorder boxes;
    EXPECT_FALSE(Feed(Bzip2Compress("x"), 1 << 16));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_THAT(boxes.boxes()[0].text, ::testing::StartsWith("FILE IN USE!\n\n"));
    EXPECT_EQ(boxes.boxes()[0].caption, "20");  // ENOTDIR
    EXPECT_EQ(boxes.boxes()[0].icon, MessageIcon::Error);
}

}  // namespace
