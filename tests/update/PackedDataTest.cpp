#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/FakeControls.h"
#include "support/TestSupport.h"
#include "update/BatchUnpacker.h"
#include "update/DownloadStage.h"
#include "update/DownloaderThread.h"
#include "update/FileUtils.h"
#include "update/PackedData.h"
#include "update/Transfer.h"

namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class PackedDataTest : public ::testing::Test {
protected:
    PackedDataTest()
        : pass(true, window.Settings("http://127.0.0.1:1/", dir.path()), &window.taskbar, &last) {}

    // Points the transfer at `entries` (closed by an end marker) as the download stage does.
    void Begin(std::vector<File> entries) {
        PassTransfer& t = pass.transfer();
        list = std::move(entries);
        list.push_back(File());
        t.current = list.data();
        t.received = 0;
        t.total = 0;
        for (const File& f : list) {
            t.total += static_cast<uint64_t>(f.size);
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
        EXPECT_THAT(dir.PartFiles(), ::testing::IsEmpty());
        EXPECT_TRUE(pass.transfer().current->IsEndMarker());
        EXPECT_FALSE(pass.digestMismatch);
        EXPECT_EQ(window.status.tag, kStatusDownloadingFile);
        EXPECT_EQ(window.status.caption, "Downloading b.txt");
        EXPECT_EQ(window.totalBar.position, static_cast<int64_t>(pa.size() + pb.size()));
    }
    EXPECT_THAT(window.fileLog.files.back(), Pair("b.txt", true));
}

TEST_F(PackedDataTest, ARequestForOneCopyOpensNothingForTheNextEntry) {
    PassTransfer& t = pass.transfer();
    // A large file's request ends with its stream; the next entry goes to whoever unpacks the
    // next request, so nothing may be opened for it here. Bytes after the stream are an error.
    const std::string a = PseudoRandomBytes(100000, 1), b = "next";
    const std::string pa = Bzip2Compress(a), pb = Bzip2Compress(b);
    Begin({Entry(u"a.bin", a, pa), Entry(u"b.txt", b, pb)});
    t.end = &list[1];
    MessageBoxRecorder boxes;
    ASSERT_TRUE(Feed(pa, 4096));
    EXPECT_EQ(t.current, &list[1]);
    EXPECT_FALSE(t.writer.HasOutput());
    EXPECT_THAT(dir.PartFiles(), ::testing::IsEmpty());
    EXPECT_EQ(dir.Read("a.bin"), a);

    EXPECT_FALSE(Feed(pb, 4096));
    EXPECT_THAT(boxes.captions(), ElementsAre("BZ_Error: -2"));
    EXPECT_FALSE(dir.Exists("b.txt"));
    EXPECT_THAT(dir.PartFiles(), ::testing::IsEmpty());
}

TEST_F(PackedDataTest, AStreamIsNeverReadPastItsDeclaredSize) {
    PassTransfer& t = pass.transfer();
    // A server that keeps sending one stream: the copy is cut at the size the manifest gives,
    // and a stream that goes on past it is damaged data.
    dir.Write("a.bin", "the old content");
    const std::string content = PseudoRandomBytes(2000000, 4);
    const std::string packed = Bzip2Compress(content);
    File entry = Entry(u"a.bin", content, packed);
    entry.size = 300000;
    Begin({entry});
    MessageBoxRecorder boxes;
    EXPECT_FALSE(Feed(packed, 16384));
    EXPECT_LE(t.received, 300000u);
    EXPECT_LE(t.writer.ConsumedIn(), 300000u);
    EXPECT_THAT(boxes.captions(), ElementsAre("BZ_Error: -4"));
    EXPECT_EQ(dir.Read("a.bin"), "the old content");
    EXPECT_THAT(dir.PartFiles(), ::testing::IsEmpty());
}

class BatchDataTest : public PackedDataTest {
protected:
    BatchDataTest() : workers(pass, 2) { pass.batch.workers = &workers; }
    ~BatchDataTest() override { pass.batch.workers = nullptr; }

    // The stage's end of an answer: every stream handed to the workers is written.
    bool WorkersDone() { return workers.Wait(); }

    BatchUnpacker workers;
};

TEST_F(BatchDataTest, CopiesAreCutByTheirDeclaredSizesWhateverTheChunkBoundaries) {
    const std::string a = PseudoRandomBytes(5000, 1), b = "b", c = PseudoRandomBytes(30000, 2);
    const std::string pa = Bzip2Compress(a), pb = Bzip2Compress(b), pc = Bzip2Compress(c);
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(4096),
                         pa.size() + pb.size() + pc.size()}) {
        Begin({Entry(u"a.bin", a, pa), Entry(u"b.txt", b, pb), Entry(u"c.bin", c, pc)});
        MessageBoxRecorder boxes;
        ASSERT_TRUE(Feed(pa + pb + pc, chunk)) << chunk;
        ASSERT_TRUE(WorkersDone()) << chunk;
        EXPECT_TRUE(boxes.boxes().empty()) << chunk;
        EXPECT_TRUE(pass.transfer().current->IsEndMarker()) << chunk;
        EXPECT_EQ(dir.Read("a.bin"), a) << chunk;
        EXPECT_EQ(dir.Read("b.txt"), b) << chunk;
        EXPECT_EQ(dir.Read("c.bin"), c) << chunk;
        EXPECT_THAT(dir.PartFiles(), ::testing::IsEmpty());
    }
}

TEST_F(BatchDataTest, AnAnswerThatIsNotACopyStopsAtItsEntry) {
    PassTransfer& t = pass.transfer();
    // The server's text for an entry it cannot serve follows the copies before it, wherever
    // the chunks cut; a header must be "BZh" and a block size 1-9, as for large entries.
    const std::string a = PseudoRandomBytes(5000, 1);
    const std::string pa = Bzip2Compress(a), pb = Bzip2Compress("b");
    for (const std::string& answer : {std::string("Missing*b.txt.bz2"),
                                      std::string("BZh0") + pb.substr(4), std::string("BZ")}) {
        for (size_t chunk : {size_t(1), size_t(3), size_t(4096)}) {
            dir.Write("b.txt", "old b");
            Begin({Entry(u"a.bin", a, pa), Entry(u"b.txt", "b", pb)});
            MessageBoxRecorder boxes;
            bool whole = Feed(pa + answer, chunk);
            ASSERT_TRUE(WorkersDone());
            EXPECT_EQ(dir.Read("a.bin"), a);
            EXPECT_EQ(dir.Read("b.txt"), "old b");
            EXPECT_EQ(t.current, &list[1]) << answer << " " << chunk;
            if (answer != "BZ") {  // a copy that is cut off is not known to be wrong yet
                EXPECT_FALSE(whole) << answer << " " << chunk;
                EXPECT_EQ(t.lastBzResult, BZ_DATA_ERROR_MAGIC) << answer << " " << chunk;
            }
            EXPECT_TRUE(boxes.boxes().empty());
            AbandonOutput(pass);
            EXPECT_THAT(dir.PartFiles(), ::testing::IsEmpty());
        }
    }
}

TEST_F(PackedDataTest, AMissingTextAfterPartOfACopyIsDamagedData) {
    // A server that breaks off inside a copy and goes on with its text for a missing file:
    // the text is no header, so it counts as the copy's bytes, which are then damaged.
    const std::string b = PseudoRandomBytes(5000, 2), d = PseudoRandomBytes(1200000, 3);
    const std::string pb = Bzip2Compress(b), pd = Bzip2Compress(d);
    const std::string text = "Missing*next.bin.bz2";
    for (bool forWorkers : {true, false}) {
        SCOPED_TRACE(forWorkers);
        const std::string& packed = forWorkers ? pb : pd;
        Begin({forWorkers ? Entry(u"b.bin", b, pb) : Entry(u"d.bin", d, pd)});
        MessageBoxRecorder boxes;
        // The text and what follows it fill the copy's declared size.
        std::string answer = packed.substr(0, packed.size() / 2) + text;
        answer += std::string(packed.size() - answer.size(), 'x');
        {
            BatchUnpacker unpacker(pass, 2);  // a failed worker stays failed: one per case
            pass.batch.workers = &unpacker;
            EXPECT_FALSE(Feed(answer, 4096) && unpacker.Wait());
            pass.batch.workers = nullptr;
        }
        ASSERT_FALSE(boxes.boxes().empty());
        EXPECT_THAT(boxes.boxes()[0].caption, ::testing::StartsWith("BZ_Error: "));
        EXPECT_NE(pass.transfer().lastBzResult, BZ_DATA_ERROR_MAGIC);
        EXPECT_FALSE(dir.Exists("b.bin"));
        EXPECT_FALSE(dir.Exists("d.bin"));
        AbandonOutput(pass);
        EXPECT_THAT(dir.PartFiles(), ::testing::IsEmpty());
    }
}

TEST_F(BatchDataTest, AnAnswerThatBreaksOffWithCopiesQueuedWritesOnlyWholeCopies) {
    PassTransfer& t = pass.transfer();
    // Small copies waiting for the workers, a large one being unpacked here, and the answer
    // ends: the whole copies are written, the rest leaves the old files in place.
    dir.Write("d.bin", "old d");
    const std::string a = PseudoRandomBytes(8000, 1), b = PseudoRandomBytes(9000, 2),
                      d = PseudoRandomBytes(1500000, 3);
    const std::string pa = Bzip2Compress(a), pb = Bzip2Compress(b), pd = Bzip2Compress(d);
    Begin({Entry(u"a.bin", a, pa), Entry(u"b.bin", b, pb), Entry(u"d.bin", d, pd)});
    MessageBoxRecorder boxes;
    ASSERT_TRUE(Feed(pa + pb + pd.substr(0, pd.size() / 2), 16384));
    EXPECT_EQ(t.current, &list[2]);
    EXPECT_TRUE(t.writer.HasOutput());
    AbandonOutput(pass);  // as the stage does when the transfer has failed
    ASSERT_TRUE(WorkersDone());
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(dir.Read("a.bin"), a);
    EXPECT_EQ(dir.Read("b.bin"), b);
    EXPECT_EQ(dir.Read("d.bin"), "old d");
    EXPECT_THAT(dir.PartFiles(), ::testing::IsEmpty());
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
    PassTransfer& t = pass.transfer();
    dir.Write("a.txt", "the old content");
    const std::string page = "<html><body>404 Not Found</body></html>";
    Begin({Entry(u"a.txt", "new", Bzip2Compress("new"))});
    MessageBoxRecorder boxes;
    EXPECT_FALSE(Feed(page, 1 << 16));
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(t.lastBzResult, BZ_DATA_ERROR_MAGIC);
    EXPECT_EQ(t.serverAnswer, page);
    EXPECT_EQ(t.current, list.data());  // a new request may go on with this entry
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
    EXPECT_THAT(dir.PartFiles(), ::testing::IsEmpty());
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
