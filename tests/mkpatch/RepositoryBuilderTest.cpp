#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ManifestFile.h"
#include "RepositoryBuilder.h"
#include "support/TestSupport.h"
#include "update/FileUtils.h"
#include "update/Manifest.h"
#include "update/Md5.h"

namespace fs = std::filesystem;

namespace {

// A small game folder, a rules file and a repository folder beside them.
class RepositoryBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        game.Write("game/system/game.bin", "the game");
        game.Write("game/data/maps/one.map", std::string(300000, 'm') + "end");
        game.Write("game/data/a b&c.txt", "spaces and ampersand");
        game.Write("game/config.ini", "defaults");
        game.Write("game/launcher", "launcher v1");
        game.Write("game/logs/run.log", "not published");
        game.Write("rules", "critical system/game.bin\nonce *.ini\nexclude logs/\n");
        options.rulesFile = game.path() + "rules";
        options.selfFile = game.path() + "game/launcher";
    }

    BuildResult Build() {
        BuildResult result = BuildRepository(gameDir(), repoDir(), options, nullptr);
        for (const std::string& error : result.errors) {
            ADD_FAILURE() << error;
        }
        return result;
    }

    std::string gameDir() const { return game.path() + "game"; }
    std::string repoDir() const { return game.path() + "repo"; }
    std::string Manifest() const { return game.Read("repo/files.xml"); }

    // The manifest as the launcher reads it, by path.
    std::map<std::string, File> Parsed(File* self = nullptr) {
        MessageBoxRecorder boxes;
        FileSet set = MakeFileSet();
        File selfEntry;
        EXPECT_TRUE(ParseManifest(Manifest(), set, selfEntry));
        if (self) {
            *self = selfEntry;
        }
        std::map<std::string, File> byPath;
        for (const File& file : set) {
            byPath[WideToUtf8(file.path)] = file;
        }
        return byPath;
    }

    ino_t Inode(const std::string& relative) {
        struct stat st {};
        ::stat((game.path() + relative).c_str(), &st);
        return st.st_ino;
    }

    TempDir game;
    BuildOptions options;
};

TEST_F(RepositoryBuilderTest, PublishesEveryFileAsOneStreamThatTheLauncherVerifies) {
    BuildResult result = Build();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.summary.files, 4u);
    EXPECT_EQ(result.summary.added, 4u);

    File self;
    auto files = Parsed(&self);
    EXPECT_EQ(WideToUtf8(self.path), "launcher");  // the self entry, not a game file
    EXPECT_EQ(self.size, static_cast<int64_t>(game.Read("repo/launcher.bz2").size()));
    EXPECT_EQ(Manifest().find("<self "), Manifest().find("<files>\n") + 8);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_FALSE(files.count("logs\\run.log"));
    EXPECT_TRUE(files["system\\game.bin"].critical);
    EXPECT_TRUE(files["config.ini"].once);
    EXPECT_FALSE(files["data\\a b&c.txt"].critical || files["data\\a b&c.txt"].once);

    for (const auto& [path, file] : files) {
        std::string relative = path;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        std::string copy = game.Read("repo/" + relative + ".bz2");
        EXPECT_EQ(file.size, static_cast<int64_t>(copy.size())) << path;
        std::string content = Bunzip2(copy);  // throws unless exactly one stream
        EXPECT_EQ(content, game.Read("game/" + relative)) << path;
        Md5 md5;
        md5.Init();
        md5.Update(content.data(), content.size());
        EXPECT_EQ(md5.Final(), file.hash) << path;
        EXPECT_EQ(file.timestamp, result.summary.timestamp) << path;
    }
    EXPECT_FALSE(game.Exists("repo/.mkpatch-staging"));
}

TEST_F(RepositoryBuilderTest, RepublishingKeepsUnchangedCopiesAndRaisesTimestamps) {
    ASSERT_TRUE(Build().ok);
    const std::string first = Manifest();
    const ino_t keptCopy = Inode("repo/data/a b&c.txt.bz2");
    const double firstStamp = Parsed()["config.ini"].timestamp;

    BuildResult same = Build();
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(Manifest(), first);  // nothing changed: the same manifest
    EXPECT_EQ(same.summary.kept, 4u);
    EXPECT_EQ(same.summary.bytesCompressed, 0u);

    game.Write("game/config.ini", "changed");
    game.Write("game/data/new.txt", "new");
    fs::remove(gameDir() + "/data/maps/one.map");
    fs::remove(gameDir() + "/system/game.bin");
    BuildResult next = Build();
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.summary.changed, 1u);
    EXPECT_EQ(next.summary.added, 1u);
    EXPECT_EQ(next.summary.removed, 2u);
    EXPECT_EQ(next.summary.kept, 1u);
    auto files = Parsed();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_GT(files["config.ini"].timestamp, firstStamp);
    EXPECT_EQ(files["data\\new.txt"].timestamp, files["config.ini"].timestamp);
    EXPECT_EQ(files["data\\a b&c.txt"].timestamp, firstStamp);
    EXPECT_EQ(Bunzip2(game.Read("repo/config.ini.bz2")), "changed");
    EXPECT_FALSE(game.Exists("repo/data/maps"));  // the copy and its emptied folder are gone
    EXPECT_FALSE(game.Exists("repo/system"));
    EXPECT_EQ(Inode("repo/data/a b&c.txt.bz2"), keptCopy);  // not written again

    // A copy deleted by hand is written again even though the file did not change.
    fs::remove(repoDir() + "/data/new.txt.bz2");
    BuildResult repaired = Build();
    ASSERT_TRUE(repaired.ok);
    EXPECT_EQ(repaired.summary.changed, 1u);
    EXPECT_EQ(Bunzip2(game.Read("repo/data/new.txt.bz2")), "new");
}

TEST_F(RepositoryBuilderTest, NamesTheManifestCannotCarryFailTheRunAndChangeNothing) {
    ASSERT_TRUE(Build().ok);
    const std::string before = Manifest();
    game.Write("game/config.ini", "would change");
    for (std::string bad : {"game/star*.txt", "game/back\\slash.txt", "game/ctl\x01.txt",
                            "game/Config.INI", "game/bad\xff.txt"}) {
        SCOPED_TRACE(bad);
        game.Write(bad, "x");
        BuildResult result = BuildRepository(gameDir(), repoDir(), options, nullptr);
        EXPECT_FALSE(result.ok);
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_NE(result.errors[0].find(fs::path(bad).filename().string()), std::string::npos)
            << result.errors[0];
        EXPECT_EQ(Manifest(), before);
        EXPECT_FALSE(game.Exists("repo/.mkpatch-staging"));
        fs::remove(game.path() + bad);
    }
}

TEST_F(RepositoryBuilderTest, ReportsUnreadableFilesAndUnusableFolders) {
    ASSERT_EQ(::symlink("nowhere", (gameDir() + "/dangling.dat").c_str()), 0);
    BuildResult result = BuildRepository(gameDir(), repoDir(), options, nullptr);
    EXPECT_FALSE(result.ok);
    ASSERT_FALSE(result.errors.empty());
    EXPECT_NE(result.errors[0].find("dangling.dat"), std::string::npos) << result.errors[0];
    EXPECT_FALSE(game.Exists("repo/files.xml"));
    fs::remove(gameDir() + "/dangling.dat");

    game.Write("file-not-folder", "x");
    result = BuildRepository(gameDir(), game.path() + "file-not-folder/repo", options, nullptr);
    EXPECT_FALSE(result.ok);
    result = BuildRepository(gameDir(), gameDir() + "/repo", options, nullptr);
    EXPECT_FALSE(result.ok);  // inside the game folder
    result = BuildRepository(game.path() + "missing", repoDir(), options, nullptr);
    EXPECT_FALSE(result.ok);

    game.Write("repo/files.xml", "<files><normal path=");
    result = BuildRepository(gameDir(), repoDir(), options, nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(game.Read("repo/files.xml"), "<files><normal path=");
}

}  // namespace
