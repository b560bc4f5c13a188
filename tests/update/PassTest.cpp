// Whole update passes against a repository served on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/FileIo.h"
#include "support/FakeControls.h"
#include "support/RepoFixture.h"
#include "support/TestSupport.h"
#include "update/DownloadStage.h"
#include "update/DownloaderThread.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

double StoredTimestamp(const TempDir& game) {
    std::string bytes = game.Read("system/data.dat");
    double value = 0.0;
    if (bytes.size() == 8) {
        std::memcpy(&value, bytes.data(), 8);
    }
    return value;
}

class PassTest : public ::testing::Test {
protected:
    PassTest() : repo(repoDir.path() + "repo"), server(repo.root()) {
        repo.Set("system\\game.bin", {"game v1", true, false, 100.0});
        repo.Set("readme.txt", {"hello", false, false, 101.0});
        repo.Set("data\\maps\\one.map", {PseudoRandomBytes(5000, 1), false, false, 102.0});
        repo.Set("data\\maps\\two map.map", {PseudoRandomBytes(7000, 2), false, false, 103.0});
        repo.Set("config\\user.cfg", {"defaults", false, true, 104.0});
        repo.Publish();
    }

    PassResult Run(bool fullCheck = false) {
        return RunPass(window, window.Settings(server.BaseAddress(), game.path(), fullCheck),
                       lastTimestamp);
    }

    TempDir repoDir;
    TempDir game;
    TestRepository repo;
    TestServer server;
    FakeWindow window;
    MessageBoxRecorder boxes;
    double lastTimestamp = 0.0;
};

TEST_F(PassTest, AFreshFolderIsFilledAndTheNextPassFindsItCurrent) {
    PassResult first = Run();
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(first.statusId, kStatusComplete);
    EXPECT_EQ(first.statusText, "Download complete, You may start the game");
    EXPECT_TRUE(first.buttonsEnabled);
    EXPECT_EQ(first.exitCode, -1);
    EXPECT_EQ(game.Read("system/game.bin"), "game v1");
    EXPECT_EQ(game.Read("data/maps/two map.map"), PseudoRandomBytes(7000, 2));
    EXPECT_EQ(game.Read("config/user.cfg"), "defaults");
    EXPECT_EQ(lastTimestamp, 104.0);
    EXPECT_EQ(StoredTimestamp(game), 104.0);
    EXPECT_EQ(server.PostCount(), 1);  // every file in one batch
    EXPECT_EQ(window.fileBar.position, 1);
    EXPECT_EQ(window.fileBar.max, 1);
    EXPECT_FALSE(window.size.shown);
    EXPECT_FALSE(window.speed.shown);

    // The user's own settings file is fetched once and then left alone.
    game.Write("config/user.cfg", "mine");
    PassResult second = Run();
    EXPECT_EQ(second.statusId, kStatusUpToDate);
    EXPECT_EQ(second.statusText, "All files are up to date, You may start the game");
    EXPECT_EQ(server.PostCount(), 1);
    EXPECT_EQ(game.Read("config/user.cfg"), "mine");

    // A full check hashes everything and still finds it current.
    EXPECT_EQ(Run(true).statusId, kStatusUpToDate);
}

TEST_F(PassTest, AQuickCheckFetchesOnlyNewerAndDamagedCriticalFiles) {
    ASSERT_EQ(Run().statusId, kStatusComplete);
    repo.Set("readme.txt", {"hello again", false, false, 200.0});
    repo.Set("new\\file.txt", {"new", false, false, 201.0});
    repo.Remove("data\\maps\\one.map");
    repo.Publish();
    game.Write("system/game.bin", "damaged");  // critical: hashed even in a quick check
    game.Write("data/maps/two map.map", "locally changed, older timestamp");

    PassResult result = Run();
    EXPECT_EQ(result.statusId, kStatusComplete);
    ASSERT_EQ(server.Batches().size(), 2u);
    EXPECT_THAT(server.Batches()[1],
                ElementsAre("system\\game.bin.bz2", "new\\file.txt.bz2", "readme.txt.bz2"));
    EXPECT_EQ(game.Read("readme.txt"), "hello again");
    EXPECT_EQ(game.Read("system/game.bin"), "game v1");
    EXPECT_EQ(game.Read("data/maps/two map.map"), "locally changed, older timestamp");
    EXPECT_EQ(StoredTimestamp(game), 201.0);

    // Only a full check notices the changed normal file.
    EXPECT_EQ(Run(true).statusId, kStatusComplete);
    EXPECT_EQ(game.Read("data/maps/two map.map"), PseudoRandomBytes(7000, 2));
}

TEST_F(PassTest, AFileMissingOnTheServerIsRetriedOnceAndThenReported) {
    std::filesystem::remove(repo.CopyPath("data\\maps\\two map.map"));
    game.Write("data/maps/two map.map", "the player's copy");
    PassResult result = Run();
    EXPECT_EQ(result.exitCode, 0);  // the window launcher closes after the message
    EXPECT_EQ(result.statusId, kStatusFailed);
    EXPECT_EQ(result.statusText, "Could not update files");
    auto batches = server.Batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1].front(), "data\\maps\\two map.map.bz2");
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, "Unable to download...");
    EXPECT_EQ(boxes.boxes()[0].text,
              "data\\maps\\two map.map\nPath is case-sensitive - try to correct it.");
    EXPECT_EQ(game.Read("data/maps/one.map"), PseudoRandomBytes(5000, 1));  // fetched before it
    EXPECT_EQ(game.Read("data/maps/two map.map"), "the player's copy");
    EXPECT_FALSE(game.Exists("system/data.dat"));
}

TEST_F(PassTest, SpellingsThatDifferOnlyInCaseShareOneFolder) {
    game.Write("Maps/old.map", "kept");
    repo.Set("maps\\new.map", {"new", false, false, 1.0});
    repo.Set("Extra\\a.txt", {"a", false, false, 1.0});
    repo.Set("extra\\b.txt", {"b", false, false, 1.0});
    repo.Publish();
    ASSERT_EQ(Run().statusId, kStatusComplete);
    EXPECT_EQ(game.Read("Maps/new.map"), "new");
    EXPECT_EQ(game.Read("Extra/a.txt"), "a");
    EXPECT_EQ(game.Read("Extra/b.txt"), "b");
    EXPECT_FALSE(game.Exists("maps"));
    EXPECT_FALSE(game.Exists("extra"));
}

TEST_F(PassTest, LargeFilesComeFirstEachWithItsOwnRequest) {
    // Copies larger than 9437184 bytes get a request each; the grouping goes by the sizes the
    // manifest declares.
    repo.Set("big\\b.pak", {PseudoRandomBytes(9500000, 3), false, false, 300.0});
    RepoEntry declaredLarge{"small content", false, false, 301.0};
    declaredLarge.sizeOverride = 9437185;
    repo.Set("big\\d.pak", declaredLarge);
    RepoEntry atTheLimit{"batched", false, false, 1.0};
    atTheLimit.sizeOverride = 9437184;
    repo.Set("big\\limit.pak", atTheLimit);
    repo.Publish();
    PassResult result = Run();
    EXPECT_EQ(result.statusId, kStatusComplete);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(server.GetCount(), 3);  // files.xml and the two large copies
    EXPECT_EQ(server.PostCount(), 1);
    ASSERT_GE(window.fileLog.files.size(), 3u);
    EXPECT_THAT(
        (std::vector<std::string>{window.fileLog.files[0].first, window.fileLog.files[1].first}),
        ::testing::UnorderedElementsAre("big\\b.pak", "big\\d.pak"));
    EXPECT_THAT(server.Batches()[0], ::testing::Contains("big\\limit.pak.bz2"));
    EXPECT_EQ(game.Read("big/b.pak"), PseudoRandomBytes(9500000, 3));
    EXPECT_EQ(game.Read("big/d.pak"), "small content");
    EXPECT_EQ(StoredTimestamp(game), 301.0);
}

TEST_F(PassTest, LargeFilesFollowedByABatchOfRealSizedFilesInstall) {
    // After the large files' own requests, one batch carries files of every size: small ones
    // go to the unpacking workers, those over 1 MiB are unpacked as they arrive. The entry
    // after the last large file is one for the workers.
    for (const char* path : {"system\\game.bin", "readme.txt", "data\\maps\\one.map",
                             "data\\maps\\two map.map", "config\\user.cfg"}) {
        repo.Remove(path);
    }
    std::map<std::string, std::string> contents = {
        {"a\\big1.pak", PseudoRandomBytes(9500000, 20)},
        {"a\\big2.pak", PseudoRandomBytes(9600000, 21)},
        {"b\\mid.bin", PseudoRandomBytes(200000, 22)},
        {"d\\one-and-a-half.bin", PseudoRandomBytes(1500000, 23)},
        {"e\\three.bin", PseudoRandomBytes(3 << 20, 24)},
        {"f\\nine.bin", PseudoRandomBytes(9000000, 25)},
    };
    for (int i = 0; i < 20; ++i) {
        contents["c\\small" + std::to_string(10 + i) + ".dat"] = PseudoRandomBytes(5000, 30 + i);
    }
    contents["g\\after.bin"] = PseudoRandomBytes(700000, 26);
    for (const auto& [path, content] : contents) {
        repo.Set(path, {content, false, false, 2.0});
    }
    repo.Publish();

    PassResult result = Run();
    EXPECT_THAT(boxes.captions(), IsEmpty());
    EXPECT_EQ(result.statusId, kStatusComplete);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(server.GetCount(), 3);  // files.xml and the two large copies
    for (const auto& [path, content] : contents) {
        std::string local = path;
        std::replace(local.begin(), local.end(), '\\', '/');
        EXPECT_TRUE(game.Read(local) == content) << path;
    }
    EXPECT_THAT(game.PartFiles(), IsEmpty());
    EXPECT_EQ(StoredTimestamp(game), 2.0);
}

TEST_F(PassTest, CutAndEmptyAnswersFailThePassAndKeepTheOldFiles) {
    // Whole passes against answers that break off (the connection closed before the announced
    // length) or come empty, for a large file's own request and for batches.
    repo.Set("mid.bin", {PseudoRandomBytes(1500000, 40), false, false, 1.0});
    struct Case {
        bool large;          // the repository has a large file, whose request comes first
        int64_t cutAfter;    // -1: the answers come empty
        const char* failed;  // the entry the pass stops at, "" when it is not fixed
    } cases[] = {
        {true, 0, "big.pak"},
        {true, 4000000, "big.pak"},
        {true, -1, "big.pak"},
        {false, 0, ""},
        {false, 9000, ""},
        {false, 800000, ""},
        {false, -1, "system\\game.bin"},  // critical: first in the batch
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.large) + " " + std::to_string(c.cutAfter));
        if (c.large) {
            repo.Set("big.pak", {PseudoRandomBytes(9500000, 41), false, false, 1.0});
        } else {
            repo.Remove("big.pak");
        }
        repo.Publish();
        server.cutAnswersAfter = c.cutAfter;
        server.emptyAnswers = c.cutAfter < 0;
        TempDir folder;
        folder.Write("big.pak", "old big");
        folder.Write("mid.bin", "old mid");
        MessageBoxRecorder recorded;
        PassResult result =
            RunPass(window, window.Settings(server.BaseAddress(), folder.path()), lastTimestamp);
        EXPECT_EQ(result.statusId, kStatusFailed);
        EXPECT_EQ(result.exitCode, 0);
        ASSERT_FALSE(recorded.boxes().empty());
        EXPECT_EQ(recorded.boxes().back().caption, "Unable to download...");
        if (*c.failed) {
            EXPECT_EQ(recorded.boxes().back().text, c.failed);
        }
        EXPECT_EQ(folder.Read("big.pak"), "old big");
        EXPECT_EQ(folder.Read("mid.bin"), "old mid");
        EXPECT_THAT(folder.PartFiles(), IsEmpty());
        EXPECT_FALSE(folder.Exists("system/data.dat"));
    }
}

TEST_F(PassTest, CopiesLongerThanTheManifestSaysAreNotReadPastTheirSize) {
    // A large file's request and a batch entry unpacked as it arrives: the stream goes on
    // past the declared size (as an endless one would), which is damaged data.
    for (bool large : {true, false}) {
        SCOPED_TRACE(large);
        RepoEntry entry{PseudoRandomBytes(large ? 9700000 : 2000000, 42), false, false, 1.0};
        entry.sizeOverride = large ? 9500000 : 1500000;
        repo.Set("long.bin", entry);
        repo.Publish();
        TempDir folder;
        folder.Write("long.bin", "old");
        MessageBoxRecorder recorded;
        PassResult result =
            RunPass(window, window.Settings(server.BaseAddress(), folder.path()), lastTimestamp);
        EXPECT_EQ(result.statusId, kStatusFailed);
        EXPECT_THAT(recorded.captions(), ElementsAre("BZ_Error: -4", "Unable to download..."));
        EXPECT_EQ(folder.Read("long.bin"), "old");
        EXPECT_THAT(folder.PartFiles(), IsEmpty());
    }
}

TEST_F(PassTest, TwoEntriesNamingOneFileAreOneKeepingTheFirst) {
    // "d/x.bin" and "d\x.bin" are one local file: the first entry stays, the file is written
    // once under its digest, and a full check finds it current.
    repo.Set("d\\x.bin", {"first", false, false, 5.0});
    repo.Publish();
    std::string xml = ReadFileOrEmpty(repo.root() + "/files.xml");
    std::string second = "<normal path=\"d/x.bin\" size=\"40\" hash=\"" + Md5Hex("second") +
                         "\" timestamp=\"4018000000000000\"/>\n";
    xml.insert(xml.find("</files>"), second);  // after the first, in document order
    WriteFileOrDie(repo.root() + "/files.xml", xml);

    EXPECT_EQ(Run().statusId, kStatusComplete);
    EXPECT_THAT(boxes.captions(), IsEmpty());
    EXPECT_EQ(game.Read("d/x.bin"), "first");
    EXPECT_EQ(Run(true).statusId, kStatusUpToDate);
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(PassTest, NamesOfEveryLengthAndNamesLikeTemporaryFilesInstall) {
    // 251 bytes: its copy's name, with ".bz2", is the longest a folder takes.
    const std::string longest(247, 'n');
    repo.Set(longest + ".bin", {"long", false, false, 1.0});
    repo.Set("x.dat", {"x v1", false, false, 1.0});
    repo.Set(".x.dat.part", {"a game file", false, false, 1.0});
    repo.Set(".~0123456789abcdef.part", {"another game file", false, false, 1.0});
    repo.Publish();
    ASSERT_EQ(Run().statusId, kStatusComplete);
    EXPECT_THAT(boxes.captions(), IsEmpty());
    EXPECT_EQ(game.Read(longest + ".bin"), "long");

    EXPECT_FALSE(game.Exists(".~downloading"));  // the pass's mark goes when it ends

    // Temporary files of an interrupted pass (which leaves its mark) go; the player's own files
    // and the listed ones stay.
    game.Write(".~downloading", "");
    game.Write(".~fedcba9876543210.part", "left by a killed launcher");
    game.Write("data/maps/.~00000000000000ff.part", "left by a killed launcher");
    game.Write("notes.part", "the player's");
    repo.Set("x.dat", {"x v2", false, false, 300.0});
    repo.Publish();
    ASSERT_EQ(Run().statusId, kStatusComplete);
    EXPECT_EQ(game.Read("x.dat"), "x v2");
    EXPECT_EQ(game.Read(".x.dat.part"), "a game file");
    EXPECT_EQ(game.Read(".~0123456789abcdef.part"), "another game file");
    EXPECT_FALSE(game.Exists(".~fedcba9876543210.part"));
    EXPECT_FALSE(game.Exists("data/maps/.~00000000000000ff.part"));
    EXPECT_EQ(game.Read("notes.part"), "the player's");
    EXPECT_FALSE(game.Exists(".~downloading"));
    EXPECT_EQ(Run(true).statusId, kStatusUpToDate);
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(PassTest, LeftoversAreSoughtWhereAPassLeftItsMarkAndInEveryFullCheck) {
    repo.Set("x.dat", {"x", false, false, 1.0});
    repo.Publish();
    ASSERT_EQ(Run().statusId, kStatusComplete);

    // Without a mark a quick check of a current folder lists no folder; a full check, which
    // reads every file anyway, always looks (a launcher that made no marks may have left
    // some).
    game.Write(".~fedcba9876543210.part", "left behind");
    ASSERT_EQ(Run().statusId, kStatusUpToDate);
    EXPECT_TRUE(game.Exists(".~fedcba9876543210.part"));
    ASSERT_EQ(Run(true).statusId, kStatusUpToDate);
    EXPECT_FALSE(game.Exists(".~fedcba9876543210.part"));

    // A game that ships a file of the mark's name keeps it, and its folders are always
    // searched.
    repo.Set(".~Downloading", {"a game file", false, false, 2.0});
    repo.Publish();
    ASSERT_EQ(Run().statusId, kStatusComplete);
    game.Write(".~0000000000000001.part", "left behind");
    ASSERT_EQ(Run().statusId, kStatusUpToDate);
    EXPECT_EQ(game.Read(".~Downloading"), "a game file");
    EXPECT_FALSE(game.Exists(".~0000000000000001.part"));
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

// What the pass's file system syncs saw: how many, and whether data.dat and the fetched
// files existed at that moment.
struct SyncWatch {
    int calls = 0;
    bool stateFileExisted = false;
    bool filesExisted = true;
    int fail = 0;  // errno to fail with
    std::string folder;
};
SyncWatch syncWatch;

int WatchSync(int) {
    ++syncWatch.calls;
    syncWatch.stateFileExisted |= PathExists(syncWatch.folder + "system/data.dat");
    syncWatch.filesExisted &= PathExists(syncWatch.folder + "readme.txt");
    if (syncWatch.fail != 0) {
        errno = syncWatch.fail;
        return -1;
    }
    return 0;
}

TEST_F(PassTest, TheFilesAreOnDiskBeforeTheStateFileVouchesForThem) {
    syncWatch = SyncWatch{};
    syncWatch.folder = game.path();
    SyncFileSystemFunction previous = SetSyncFileSystemFunction(WatchSync);
    PassResult result = Run();
    EXPECT_EQ(result.statusId, kStatusComplete);
    EXPECT_EQ(syncWatch.calls, 1);  // one file system
    EXPECT_FALSE(syncWatch.stateFileExisted);
    EXPECT_TRUE(syncWatch.filesExisted);
    EXPECT_EQ(StoredTimestamp(game), 104.0);

    // A sync that fails leaves the state file unwritten: the files are not known to be safe.
    repo.Set("readme.txt", {"newer", false, false, 200.0});
    repo.Publish();
    syncWatch.fail = EIO;
    result = Run();
    SetSyncFileSystemFunction(previous);
    EXPECT_THAT(boxes.captions(), ElementsAre("Error"));
    EXPECT_EQ(boxes.boxes()[0].text, "Cannot write the updated files to disk. " + ErrorText(EIO));
    EXPECT_EQ(StoredTimestamp(game), 104.0);
    EXPECT_EQ(lastTimestamp, 104.0);
}

TEST_F(PassTest, AManifestLargerThanTheLimitIsRefused) {
    DownloadSettings settings = window.Settings(server.BaseAddress(), game.path());
    settings.manifestLimit = 100;
    PassResult result = RunPass(window, settings, lastTimestamp);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, "Unable to download...");
    EXPECT_EQ(boxes.boxes()[0].text,
              server.BaseAddress() + "files.xml\nThe updates list is larger than 100 bytes.");
    EXPECT_EQ(result.statusId, kStatusFailed);
    EXPECT_TRUE(result.buttonsEnabled);
    EXPECT_EQ(server.PostCount(), 0);
}

TEST_F(PassTest, SmallFilesGoInBatchesOverOneConnection) {
    for (int i = 0; i < 5; ++i) {
        RepoEntry entry{PseudoRandomBytes(1000, 10 + i), false, false, 1.0};
        entry.sizeOverride = 5000000;
        repo.Set("chunk\\" + std::to_string(i), entry);
    }
    repo.Publish();
    EXPECT_EQ(Run().statusId, kStatusComplete);
    // A batch closes once its sizes pass 18 MiB (here with its fourth 5 MB entry), and the
    // next one carries the rest.
    auto batches = server.Batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size() + batches[1].size(), 10u);
    EXPECT_EQ(std::count_if(batches[0].begin(), batches[0].end(),
                            [](const std::string& n) { return n.rfind("chunk", 0) == 0; }),
              4);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_EQ(game.Read("chunk/4"), PseudoRandomBytes(1000, 14));
}

TEST_F(PassTest, DamagedDataFailsThePassAndKeepsTheOldFile) {
    game.Write("readme.txt", "old readme");
    std::string packed = ReadFileOrEmpty(repo.CopyPath("readme.txt"));
    packed[packed.size() - 6] ^= 0x40;
    WriteFileOrDie(repo.CopyPath("readme.txt"), packed);
    PassResult result = Run();
    EXPECT_EQ(result.statusId, kStatusFailed);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(boxes.captions(), ElementsAre(HasSubstr("BZ_Error: "), "Unable to download..."));
    EXPECT_EQ(game.Read("readme.txt"), "old readme");
}

TEST_F(PassTest, ACopyLargerOrSmallerThanTheManifestSaysFailsThePass) {
    // Small copies are cut out of a batch answer by their declared sizes and unpacked on
    // worker threads; a copy that does not fill its declared size exactly is refused.
    for (int64_t skew : {-1, 1}) {
        RepoEntry entry{"some content", false, false, 1000.0};
        entry.sizeOverride = static_cast<int64_t>(Bzip2Compress(entry.content).size()) + skew;
        repo.Set("readme.txt", entry);
        repo.Publish();
        MessageBoxRecorder recorded;
        PassResult result = Run();
        EXPECT_EQ(result.statusId, kStatusFailed) << skew;
        EXPECT_EQ(result.exitCode, 0) << skew;
        ASSERT_FALSE(recorded.boxes().empty()) << skew;
        EXPECT_THAT(recorded.captions().front(), HasSubstr("BZ_Error: ")) << skew;
        EXPECT_EQ(recorded.captions().back(), "Unable to download...") << skew;
    }
}

TEST_F(PassTest, ADigestMismatchIsNoSuccess) {
    repo.Set("readme.txt", {"hello", false, false, 500.0, "00000000000000000000000000000000"});
    repo.Publish();
    PassResult result = Run();
    EXPECT_THAT(boxes.captions(), ElementsAre("readme.txt"));
    EXPECT_EQ(boxes.boxes()[0].text, "Hashes mismatch!");
    EXPECT_EQ(result.statusId, kStatusFailed);
    EXPECT_TRUE(result.buttonsEnabled);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(lastTimestamp, 0.0);
    EXPECT_FALSE(game.Exists("system/data.dat"));
    EXPECT_EQ(game.Read("system/game.bin"), "game v1");  // the others arrived
}

TEST_F(PassTest, AnUnreachableServerIsReportedAndTheButtonsComeBack) {
    DownloadSettings settings = window.Settings("http://127.0.0.1:1/", game.path());
    PassResult result = RunPass(window, settings, lastTimestamp);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, "Unable to download...");
    EXPECT_EQ(boxes.boxes()[0].text, "http://127.0.0.1:1/files.xml");  // curl's words: the cause
    EXPECT_EQ(result.statusId, kStatusFailed);
    EXPECT_TRUE(result.buttonsEnabled);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(window.totalBar.position, 1);
    EXPECT_EQ(window.totalBar.max, 1);
}

TEST_F(PassTest, AnErrorPageInsteadOfTheManifestIsRejected) {
    WriteFileOrDie(repo.root() + "/files.xml",
                   "<html><head><title>502 Bad Gateway</title></head><body><hr></body></html>");
    PassResult result = Run();
    EXPECT_THAT(boxes.captions(), ElementsAre("Error in XML file!"));
    EXPECT_EQ(result.statusId, kStatusFetchingList);
    EXPECT_EQ(result.statusText, "");
    EXPECT_TRUE(result.buttonsEnabled);
    EXPECT_EQ(server.PostCount(), 0);
}

TEST_F(PassTest, AMalformedTimestampEndsThePassWithButtonsDisabled) {
    WriteFileOrDie(repo.root() + "/files.xml",
                   "<files><normal path=\"a\" size=\"5\" hash=\"00000000000000000000000000000000\" "
                   "timestamp=\"zz\"/></files>");
    PassResult result = Run();
    EXPECT_THAT(boxes.captions(), ElementsAre("Error"));
    EXPECT_EQ(boxes.boxes()[0].text, "'0xzz' is not a valid integer value");
    EXPECT_FALSE(result.buttonsEnabled);
}

TEST_F(PassTest, AnErrorPageForABatchIsRetriedOnceAndThenShown) {
    server.batchErrorStatus = 500;
    PassResult result = Run();
    EXPECT_EQ(server.PostCount(), 2);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text,
              "<html><body>Internal Server Error</body></html>\n"
              "Path is case-sensitive - try to correct it.");
    EXPECT_EQ(result.exitCode, 0);
}

TEST_F(PassTest, ATargetThatCannotBeReplacedFailsThePass) {
    game.Write("readme.txt/occupied", "a folder stands where the file goes");
    PassResult result = Run();
    EXPECT_EQ(result.statusId, kStatusFailed);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(boxes.captions(), ElementsAre("21", "Unable to download..."));  // EISDIR
    EXPECT_EQ(boxes.boxes()[0].text, game.path() + "readme.txt");
    EXPECT_EQ(game.Read("readme.txt/occupied"), "a folder stands where the file goes");
}

TEST(PassSetupTest, ABaseAddressWithoutTrailingSlashEndsTheProcess) {
    FakeWindow window;
    MessageBoxRecorder boxes;
    ExitHookCatcher exits;
    double last = 0.0;
    try {
        TDownloaderThread pass(true, window.Settings("http://127.0.0.1:1", "/tmp/"),
                               &window.taskbar, &last);
        ADD_FAILURE() << "constructed";
    } catch (const ProcessExitRequested& exit) {
        EXPECT_EQ(exit.code, 1);
    }
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Address is not ending with \"/\"! (Did you use Kitforge?)");
    EXPECT_EQ(boxes.boxes()[0].caption, "Error");
}

}  // namespace

namespace {

TEST_F(PassTest, FilesPublishedAsExecutableAreWrittenExecutable) {
    // Unpacked on the update thread (large), by the batch workers (small) and as they arrive
    // in a batch (over 1 MiB); a file the player has keeps its own bits and gains execute ones.
    RepoEntry large{PseudoRandomBytes(9500000, 60), false, false, 1.0};
    RepoEntry small{"#!/bin/sh\n", false, false, 1.0};
    RepoEntry mid{PseudoRandomBytes(1500000, 61), false, false, 1.0};
    for (RepoEntry* entry : {&large, &small, &mid}) {
        entry->executable = true;
    }
    repo.Set("bin\\large", large);
    repo.Set("bin\\small", small);
    repo.Set("bin\\mid", mid);
    repo.Set("bin\\kept mode", small);
    repo.Publish();
    game.Write("bin/kept mode", "old");
    ::chmod((game.path() + "bin/kept mode").c_str(), 0640);
    ::umask(022);

    ASSERT_EQ(Run().statusId, 6);
    auto mode = [&](const std::string& path) {
        struct stat st {};
        ::stat((game.path() + path).c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode("bin/large"), 0755u);
    EXPECT_EQ(mode("bin/small"), 0755u);
    EXPECT_EQ(mode("bin/mid"), 0755u);
    EXPECT_EQ(mode("bin/kept mode"), 0750u);
    EXPECT_EQ(mode("readme.txt"), 0644u) << "entries without the attribute are not";
}

}  // namespace
