// Whole update passes against a repository with a chunk store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/FakeControls.h"
#include "support/RepoFixture.h"
#include "support/TestSupport.h"
#include "update/ChunkIndex.h"
#include "update/DownloaderThread.h"
#include "update/Sha256.h"
#include "update/StreamWriter.h"

namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// Small chunks, so that a few hundred kilobytes make hundreds of them.
constexpr ChunkParams kTestParams{256, 1024, 4096};

class ChunkPassTest : public ::testing::Test {
protected:
    ChunkPassTest() : repo(repoDir.path() + "repo"), server(repo.root()) {
        repo.withChunks = true;
        repo.chunkParams = kTestParams;
        repo.Set("system\\game.bin", {"game v1", true, false, 100.0});
        repo.Set("data\\big.pak", {PseudoRandomBytes(300000, 1), false, false, 101.0});
        repo.Set("data\\small.txt", {"small text", false, false, 102.0});
        repo.Publish();
    }

    PassResult Run(bool fullCheck = false) {
        return RunPass(window, window.Settings(server.BaseAddress(), game.path(), fullCheck),
                       lastTimestamp);
    }

    // The chunks asked for since the last call, and the .bz2 copies (by GET or in batches).
    struct Asked {
        std::multiset<std::string> chunks;
        std::vector<std::string> copies;
        size_t chunkBatches = 0;
    };
    Asked TakeAsked() {
        Asked asked;
        const auto batches = server.Batches();
        for (size_t i = batchesSeen_; i < batches.size(); ++i) {
            bool chunkBatch = false;
            for (const std::string& name : batches[i]) {
                if (name.size() == 64 && name.find('.') == std::string::npos) {
                    asked.chunks.insert(name);
                    chunkBatch = true;
                } else {
                    asked.copies.push_back(name);
                }
            }
            asked.chunkBatches += chunkBatch ? 1 : 0;
        }
        batchesSeen_ = batches.size();
        return asked;
    }

    std::set<std::string> ChunkNames(const std::string& content) {
        std::set<std::string> names;
        for (const Sha256Digest& digest : repo.ChunksOf(content)) {
            names.insert(Sha256Hex(digest));
        }
        return names;
    }

    std::vector<std::string> Resumables() {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(game.path())) {
            if (IsResumableName(entry.path().filename().string())) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    TempDir repoDir;
    TempDir game;
    TestRepository repo;
    TestServer server;
    FakeWindow window;
    MessageBoxRecorder boxes;
    double lastTimestamp = 0.0;
    size_t batchesSeen_ = 0;
};

TEST_F(ChunkPassTest, AFreshFolderIsPutTogetherFromChunksInFewRequests) {
    const int getsBefore = server.GetCount();
    ASSERT_EQ(Run().statusId, kStatusComplete);
    EXPECT_EQ(game.Read("data/big.pak"), PseudoRandomBytes(300000, 1));
    EXPECT_EQ(game.Read("data/small.txt"), "small text");
    EXPECT_EQ(game.Read("system/game.bin"), "game v1");
    Asked asked = TakeAsked();
    EXPECT_THAT(asked.copies, IsEmpty());
    EXPECT_EQ(asked.chunkBatches, 1u);
    EXPECT_EQ(server.GetCount() - getsBefore, 2);  // files.xml and the index
    // The file bar ends at the file's bytes, the total bar at the sum of the copies' sizes.
    EXPECT_EQ(window.totalBar.Position(), window.totalBar.Max());
    EXPECT_THAT(Resumables(), IsEmpty());
    EXPECT_THAT(game.PartFiles(), IsEmpty());
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(ChunkPassTest, AChunkSeveralNewFilesShareIsFetchedOnce) {
    // Two copies of big.pak and a file made of its halves: every chunk they share with it is
    // read back from the file put together first. In the second folder the first file lacks a
    // chunk on the server: it comes as its copy, and the files after it fetch what they need.
    const std::string big = PseudoRandomBytes(300000, 1);
    const std::string halves = big.substr(150000) + big.substr(0, 150000);
    repo.Set("data\\copy1.pak", {big, false, false, 103.0});
    repo.Set("data\\copy2.pak", {big, false, false, 104.0});
    repo.Set("data\\halves.pak", {halves, false, false, 105.0});
    repo.Publish();
    ASSERT_EQ(Run().statusId, kStatusComplete);
    for (const char* path : {"data/big.pak", "data/copy1.pak", "data/copy2.pak"}) {
        EXPECT_EQ(game.Read(path), big) << path;
    }
    EXPECT_EQ(game.Read("data/halves.pak"), halves);
    Asked asked = TakeAsked();
    EXPECT_THAT(asked.copies, IsEmpty());
    for (const std::string& name : asked.chunks) {
        EXPECT_EQ(asked.chunks.count(name), 1u) << name;
    }
    std::set<std::string> needed;
    for (const std::string& content :
         {big, halves, std::string("game v1"), std::string("small text")}) {
        const std::set<std::string> names = ChunkNames(content);
        needed.insert(names.begin(), names.end());
    }
    EXPECT_EQ(std::set<std::string>(asked.chunks.begin(), asked.chunks.end()), needed);

    const auto bigChunks = repo.ChunksOf(big);
    fs::remove(repo.ChunkFile(bigChunks[5]));
    TempDir second;
    ASSERT_EQ(
        RunPass(window, window.Settings(server.BaseAddress(), second.path(), false), lastTimestamp)
            .statusId,
        kStatusComplete);
    for (const char* path : {"data/big.pak", "data/copy1.pak", "data/copy2.pak"}) {
        EXPECT_EQ(second.Read(path), big) << path;
    }
    EXPECT_EQ(second.Read("data/halves.pak"), halves);
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(ChunkPassTest, AChangedFileFetchesOnlyItsNewChunks) {
    ASSERT_EQ(Run().statusId, kStatusComplete);
    TakeAsked();
    std::string v2 = PseudoRandomBytes(300000, 1);
    v2.insert(1000, "inserted bytes that shift everything after them");
    for (size_t at : {50000u, 150000u, 250000u}) {
        v2[at] ^= 0x5a;
    }
    repo.Set("data\\big.pak", {v2, false, false, 201.0});
    repo.Publish();
    ASSERT_EQ(Run().statusId, kStatusComplete);
    EXPECT_EQ(game.Read("data/big.pak"), v2);

    Asked asked = TakeAsked();
    EXPECT_THAT(asked.copies, IsEmpty());
    std::set<std::string> fresh;
    const std::set<std::string> old = ChunkNames(PseudoRandomBytes(300000, 1));
    for (const std::string& name : ChunkNames(v2)) {
        if (old.count(name) == 0) {
            fresh.insert(name);
        }
    }
    EXPECT_EQ(std::set<std::string>(asked.chunks.begin(), asked.chunks.end()), fresh);
    EXPECT_EQ(asked.chunks.size(), fresh.size());
    EXPECT_LE(fresh.size(), 12u);  // of about 300
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(ChunkPassTest, CopiedAndMovedFilesComeFromLocalFilesWithoutARequest) {
    ASSERT_EQ(Run().statusId, kStatusComplete);
    TakeAsked();
    // A new path with the content of a file that stays, and one made of two files' pieces.
    const std::string big = PseudoRandomBytes(300000, 1);
    repo.Set("moved\\copy.pak", {big, false, false, 201.0});
    repo.Set("moved\\halves.pak",
             {big.substr(150000) + big.substr(0, 150000), false, false, 202.0});
    repo.Publish();
    const int postsBefore = server.PostCount();
    ASSERT_EQ(Run().statusId, kStatusComplete);
    EXPECT_EQ(game.Read("moved/copy.pak"), big);
    EXPECT_EQ(game.Read("moved/halves.pak"), big.substr(150000) + big.substr(0, 150000));
    Asked asked = TakeAsked();
    EXPECT_THAT(asked.copies, IsEmpty());
    // The copy needs no chunk, the halves only the few around their seam and their ends.
    const std::set<std::string> held = ChunkNames(big);
    for (const std::string& name : asked.chunks) {
        EXPECT_EQ(held.count(name), 0u) << "fetched though held: " << name;
    }
    EXPECT_LE(asked.chunks.size(), 12u);
    EXPECT_LE(server.PostCount() - postsBefore, 1);
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(ChunkPassTest, RenamedFilesAndFoldersComeFromTheirOldCopiesWithoutARequest) {
    // Two maps of one size (one way their chunks lie, other bytes) and one of another.
    const std::string mapA = PseudoRandomBytes(5000, 11), mapB = PseudoRandomBytes(5000, 12),
                      mapC = PseudoRandomBytes(7000, 13);
    repo.Set("maps\\a.map", {mapA, false, false, 103.0});
    repo.Set("maps\\b.map", {mapB, false, false, 104.0});
    repo.Set("maps\\c.map", {mapC, false, false, 105.0});
    repo.Publish();
    ASSERT_EQ(Run().statusId, kStatusComplete);
    TakeAsked();
    // The old paths leave the list; their files stay in the folder.
    const std::string big = PseudoRandomBytes(300000, 1);
    repo.Remove("data\\big.pak");
    repo.Set("data\\new_name.pak", {big, false, false, 201.0});
    for (const char* name : {"a.map", "b.map", "c.map"}) {
        repo.Remove(std::string("maps\\") + name);
    }
    repo.Set("Levels\\A.map", {mapA, false, false, 202.0});
    repo.Set("Levels\\b.map", {mapB, false, false, 203.0});
    repo.Set("Levels\\c.map", {mapC, false, false, 204.0});
    repo.Publish();
    const int postsBefore = server.PostCount();
    ASSERT_EQ(Run().statusId, kStatusComplete);
    EXPECT_EQ(game.Read("data/new_name.pak"), big);
    EXPECT_EQ(game.Read("Levels/A.map"), mapA);
    EXPECT_EQ(game.Read("Levels/b.map"), mapB);
    EXPECT_EQ(game.Read("Levels/c.map"), mapC);
    Asked asked = TakeAsked();
    EXPECT_THAT(asked.chunks, IsEmpty());
    EXPECT_THAT(asked.copies, IsEmpty());
    EXPECT_EQ(server.PostCount(), postsBefore);
    // They were read, never written or removed.
    EXPECT_EQ(game.Read("data/big.pak"), big);
    EXPECT_EQ(game.Read("maps/a.map"), mapA);
    EXPECT_THAT(Resumables(), IsEmpty());
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(ChunkPassTest, ARenamedAndChangedFileFetchesOnlyItsChangedChunks) {
    const std::string v1 = PseudoRandomBytes(300000, 1);
    std::string flipped = v1;
    for (size_t at : {50000u, 150000u, 250000u}) {
        flipped[at] ^= 0x5a;
    }
    std::string inserted = flipped;
    inserted.insert(1000, "inserted bytes that shift everything after them");
    const std::string grown = v1 + PseudoRandomBytes(60000, 21);
    struct Case {
        const char* oldPath;  // where the old copy lies, unlisted
        const char* newPath;
        std::string content;
    };
    const Case cases[] = {
        {"old/big_old.pak", "new\\renamed.pak", flipped},   // same size, bytes changed
        {"old/big_old.pak", "new\\renamed.pak", inserted},  // shifted: cut, a size near it
        {"old/renamed.pak", "new\\renamed.pak", grown},     // cut, the same name elsewhere
    };
    repo.Remove("data\\big.pak");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newPath + std::string(" from ") + c.oldPath);
        repo.Set(c.newPath, {c.content, false, false, 201.0});
        repo.Publish();
        // The other files are in place; a file of the new size with other bytes lies first.
        TempDir folder;
        folder.Write("system/game.bin", "game v1");
        folder.Write("data/small.txt", "small text");
        folder.Write(c.oldPath, v1);
        folder.Write("a/decoy.pak", PseudoRandomBytes(c.content.size(), 22));
        TakeAsked();
        double timestamp = 0.0;
        ASSERT_EQ(RunPass(window, window.Settings(server.BaseAddress(), folder.path()), timestamp)
                      .statusId,
                  kStatusComplete);
        EXPECT_EQ(folder.Read("new/renamed.pak"), c.content);
        std::set<std::string> fresh;
        const std::set<std::string> old = ChunkNames(v1);
        for (const std::string& name : ChunkNames(c.content)) {
            if (old.count(name) == 0) {
                fresh.insert(name);
            }
        }
        Asked asked = TakeAsked();
        EXPECT_THAT(asked.copies, IsEmpty());
        EXPECT_EQ(std::set<std::string>(asked.chunks.begin(), asked.chunks.end()), fresh);
        EXPECT_EQ(asked.chunks.size(), fresh.size());
        repo.Remove(c.newPath);
    }
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(ChunkPassTest, LinksOutOfTheFolderAreNotSearchedForChunks) {
    const std::string big = PseudoRandomBytes(300000, 1);
    TempDir outside;
    const std::string outsideFile = outside.Write("big.pak", big);
    TempDir folder;
    folder.Write("system/game.bin", "game v1");
    folder.Write("data/small.txt", "small text");
    fs::create_symlink(outsideFile, folder.path() + "data/link.pak");
    fs::create_directory_symlink(outside.path(), folder.path() + "linked");
    repo.Remove("data\\big.pak");
    repo.Set("data\\fresh.pak", {big, false, false, 201.0});
    repo.Publish();
    TakeAsked();
    double timestamp = 0.0;
    ASSERT_EQ(
        RunPass(window, window.Settings(server.BaseAddress(), folder.path()), timestamp).statusId,
        kStatusComplete);
    EXPECT_EQ(folder.Read("data/fresh.pak"), big);
    Asked asked = TakeAsked();
    EXPECT_EQ(std::set<std::string>(asked.chunks.begin(), asked.chunks.end()), ChunkNames(big));
    EXPECT_EQ(ReadFileOrEmpty(outsideFile), big);
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(ChunkPassTest, FilesTheStoreLacksComeAsTheirCopies) {
    repo.Set("data\\plain.bin", {PseudoRandomBytes(20000, 7), false, false, 103.0});
    RepoEntry plain(PseudoRandomBytes(20000, 8), false, false, 104.0);
    plain.withoutChunks = true;
    repo.Set("data\\only-bz2.bin", plain);
    repo.Publish();
    // A chunk of one file missing, and one of another damaged (same length, other bytes):
    // each is asked for twice, then the file comes as its copy.
    const auto plainChunks = repo.ChunksOf(PseudoRandomBytes(20000, 7));
    fs::remove(repo.ChunkFile(plainChunks[3]));
    const auto bigChunks = repo.ChunksOf(PseudoRandomBytes(300000, 1));
    std::string damaged = ReadFileOrEmpty(repo.ChunkFile(bigChunks[5]));
    damaged[damaged.size() / 2] ^= 1;
    WriteFileOrDie(repo.ChunkFile(bigChunks[5]), damaged);

    ASSERT_EQ(Run().statusId, kStatusComplete);
    EXPECT_EQ(game.Read("data/plain.bin"), PseudoRandomBytes(20000, 7));
    EXPECT_EQ(game.Read("data/only-bz2.bin"), PseudoRandomBytes(20000, 8));
    EXPECT_EQ(game.Read("data/big.pak"), PseudoRandomBytes(300000, 1));
    // Each of the two was asked for in two answers at least (a chunk batch also names the
    // chunks after it), and each file cost two answers at most.
    Asked asked = TakeAsked();
    EXPECT_GE(asked.chunks.count(Sha256Hex(plainChunks[3])), 2u);
    EXPECT_GE(asked.chunks.count(Sha256Hex(bigChunks[5])), 2u);
    EXPECT_LE(asked.chunkBatches, 4u);
    std::set<std::string> copies(asked.copies.begin(), asked.copies.end());
    EXPECT_EQ(copies, (std::set<std::string>{"data\\big.pak.bz2", "data\\only-bz2.bin.bz2",
                                             "data\\plain.bin.bz2"}));
    EXPECT_THAT(Resumables(), IsEmpty());
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(ChunkPassTest, AnIndexThatCannotBeUsedSendsTheWholePassToTheCopies) {
    enum class Fault { Missing, Damaged, NotAnIndex, Disabled };
    for (Fault fault : {Fault::Missing, Fault::Damaged, Fault::NotAnIndex, Fault::Disabled}) {
        SCOPED_TRACE(static_cast<int>(fault));
        TempDir folder;
        repo.Publish();
        const std::string index = repo.IndexFile();
        ASSERT_FALSE(index.empty());
        DownloadSettings settings = window.Settings(server.BaseAddress(), folder.path());
        switch (fault) {
            case Fault::Missing:
                fs::remove(index);
                break;
            case Fault::Damaged: {
                std::string bytes = ReadFileOrEmpty(index);
                bytes[100] ^= 1;
                WriteFileOrDie(index, bytes);
                break;
            }
            case Fault::NotAnIndex: {
                // Named by its own digest, so only the reader can refuse it.
                const std::string junk = "not a chunk index";
                const std::string name = Sha256Hex(Sha256Of(junk));
                WriteFileOrDie(repo.root() + "/chunks/" + name + ".idx", junk);
                std::string xml = ReadFileOrEmpty(repo.root() + "/files.xml");
                const size_t at = xml.find("chunk-index=\"") + 13;
                xml.replace(at, 64, name);
                WriteFileOrDie(repo.root() + "/files.xml", xml);
                break;
            }
            case Fault::Disabled:
                settings.useChunks = false;
                break;
        }
        TakeAsked();
        double timestamp = 0.0;
        ASSERT_EQ(RunPass(window, settings, timestamp).statusId, kStatusComplete);
        EXPECT_EQ(folder.Read("data/big.pak"), PseudoRandomBytes(300000, 1));
        Asked asked = TakeAsked();
        EXPECT_THAT(asked.chunks, IsEmpty());
        EXPECT_EQ(asked.copies.size(), 3u);
    }
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

TEST_F(ChunkPassTest, AnInterruptedFileIsResumedWithoutFetchingItsChunksAgain) {
    // Every answer breaks off: the chunks that arrived are in the resumable file, the copies'
    // requests fail and the pass with them.
    server.cutAnswersAfter = 100000;
    PassResult first = Run();
    EXPECT_NE(first.statusId, kStatusComplete);
    std::vector<std::string> resumable = Resumables();
    ASSERT_EQ(resumable.size(), 1u);
    const std::string held = ReadFileOrEmpty(resumable[0]);
    ASSERT_GT(held.size(), 0u);
    EXPECT_EQ(held, PseudoRandomBytes(300000, 1).substr(0, held.size()));
    EXPECT_FALSE(game.Exists("data/big.pak"));
    // A stale one beside it (a content no entry has any more) goes at the next pass.
    const std::string stale = game.Write("data/.~0123456789abcdef0123456789abcdef.chunks", "x");
    TakeAsked();
    const size_t boxesBefore = boxes.captions().size();

    server.cutAnswersAfter = -1;
    ASSERT_EQ(Run().statusId, kStatusComplete);
    EXPECT_EQ(game.Read("data/big.pak"), PseudoRandomBytes(300000, 1));
    Asked asked = TakeAsked();
    EXPECT_THAT(asked.copies, IsEmpty());
    // Nothing of what the file held was asked for again.
    std::set<std::string> heldChunks = ChunkNames(held);
    for (const std::string& name : asked.chunks) {
        if (heldChunks.count(name) != 0) {
            // A chunk can be held and still wanted when the file holds it twice; random
            // data does not.
            ADD_FAILURE() << "fetched again: " << name;
        }
    }
    EXPECT_LT(asked.chunks.size(), ChunkNames(PseudoRandomBytes(300000, 1)).size());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_THAT(Resumables(), IsEmpty());
    EXPECT_EQ(boxes.captions().size(), boxesBefore);
}

TEST_F(ChunkPassTest, ResumableFilesNoPassLeftAreWrittenOverAndLinksThereAreNotFollowed) {
    ASSERT_EQ(Run().statusId, kStatusComplete);
    TakeAsked();
    const std::string big = PseudoRandomBytes(300000, 2);
    const std::string small = "small text, second edition";
    repo.Set("data\\big.pak", {big, false, false, 201.0});
    repo.Set("data\\small.txt", {small, false, false, 202.0});
    repo.Publish();
    // The next pass is a quick one without the mark of an interrupted pass, so it expects no
    // resumable file; yet there is one of another launcher's making, which holds no chunk,
    // and a link out of the folder where the other file is put together.
    game.Write("data/.~" + Md5Hex(big) + ".chunks", "not a chunk of it");
    TempDir outside;
    const std::string outsideFile = outside.Write("kept.txt", "outside");
    fs::create_symlink(outsideFile, game.path() + "data/.~" + Md5Hex(small) + ".chunks");

    ASSERT_EQ(Run().statusId, kStatusComplete);
    EXPECT_EQ(game.Read("data/big.pak"), big);
    EXPECT_EQ(game.Read("data/small.txt"), small);
    EXPECT_EQ(ReadFileOrEmpty(outsideFile), "outside");
    // The first is emptied and used; the link sends its file the .bz2 way.
    Asked asked = TakeAsked();
    EXPECT_EQ(asked.copies, std::vector<std::string>{"data\\small.txt.bz2"});
    for (const std::string& name : ChunkNames(big)) {
        EXPECT_EQ(asked.chunks.count(name), 1u) << name;
    }
    EXPECT_THAT(Resumables(), IsEmpty());
    EXPECT_THAT(boxes.captions(), IsEmpty());
}

}  // namespace
