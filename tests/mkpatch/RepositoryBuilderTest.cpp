#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "mkpatch/CompressionPool.h"
#include "mkpatch/ManifestFile.h"
#include "mkpatch/RepositoryBuilder.h"
#include "support/TestSupport.h"
#include "update/FileUtils.h"
#include "update/Manifest.h"
#include "update/ManifestSignature.h"
#include "update/Md5.h"
#include "update/Minisign.h"

namespace fs = std::filesystem;

namespace {

void Replace(std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// Runs `run` in a child process as an ordinary user and returns its exit status. Tests that
// run as root use the user "nobody" (and give it `tree`), since root reads every folder
// whatever its permissions.
int RunAsOrdinaryUser(const std::string& tree, const std::function<int()>& run) {
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
        }
        EXPECT_EQ(::chown(tree.c_str(), kNobody, kNobody), 0);
    }
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        if (root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(99);
        }
        ::_exit(run());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A small game folder, a rules file and a repository folder beside them.
class RepositoryBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        game.Write("game/system/game.bin", "the game");
        game.Write("game/data/maps/one.map", std::string(300000, 'm') + "end");
        game.Write("game/data/a b&c.txt", "spaces and ampersand");
        game.Write("game/config.ini", "defaults");
        ::chmod(game.Write("game/launcher", "launcher v1").c_str(), 0755);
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
    ::chmod((gameDir() + "/system/game.bin").c_str(), 0744);
    BuildResult result = Build();
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.summary.files, 4u);
    EXPECT_EQ(result.summary.added, 4u);

    File self;
    auto files = Parsed(&self);
    EXPECT_EQ(WideToUtf8(self.path), "launcher");  // the self entry, not a game file
    EXPECT_EQ(self.size, static_cast<int64_t>(game.Read("repo/launcher.bz2").size()));
    EXPECT_EQ(Manifest().find("<self "), Manifest().find(">\n", Manifest().find("<files")) + 2);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_FALSE(files.count("logs\\run.log"));
    EXPECT_TRUE(files["system\\game.bin"].critical);
    EXPECT_TRUE(files["config.ini"].once);
    EXPECT_FALSE(files["data\\a b&c.txt"].critical || files["data\\a b&c.txt"].once);
    // Files with an execute bit are marked; the launcher writes them executable.
    EXPECT_TRUE(files["system\\game.bin"].executable);
    EXPECT_FALSE(files["config.ini"].executable);
    EXPECT_EQ(Manifest().find("executable=", Manifest().find("<self ")),
              Manifest().find("executable=", Manifest().find("system\\game.bin")));

    // The bit follows the game folder, also for a file whose copy is kept.
    ::chmod((gameDir() + "/system/game.bin").c_str(), 0644);
    ASSERT_TRUE(Build().ok);
    EXPECT_FALSE(Parsed()["system\\game.bin"].executable);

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

TEST_F(RepositoryBuilderTest, RefusesArgumentsThatCannotWorkBeforeCreatingAnything) {
    game.Write("plain-file", "not a launcher");
    struct Case {
        const char* name;
        std::string repo, rules, self;
        const char* error;
    } cases[] = {
        {"repository inside the game", gameDir() + "/sub/repo", options.rulesFile, options.selfFile,
         "must not lie inside the game folder"},
        {"missing rules file", repoDir(), game.path() + "no-rules", options.selfFile,
         "No such file or directory"},
        {"self missing", repoDir(), options.rulesFile, game.path() + "no-launcher",
         "--self needs the launcher's executable file"},
        {"self not executable", repoDir(), options.rulesFile, game.path() + "plain-file",
         "--self needs the launcher's executable file"},
    };
    for (const Case& c : cases) {
        options.rulesFile = c.rules;
        options.selfFile = c.self;
        BuildResult result = BuildRepository(gameDir(), c.repo, options, nullptr);
        EXPECT_FALSE(result.ok) << c.name;
        ASSERT_EQ(result.errors.size(), 1u) << c.name;
        EXPECT_NE(result.errors[0].find(c.error), std::string::npos) << result.errors[0];
        EXPECT_FALSE(fs::exists(c.repo)) << c.name;
    }
    EXPECT_FALSE(game.Exists("game/sub"));
}

TEST_F(RepositoryBuilderTest, ADryRunListsWhatWouldBePublishedAndWritesNothing) {
    game.Write("rules",
               "critical system/game.bin  # the game\nonce *.ini\nexclude logs/\n"
               "critical *.exe\n");
    ASSERT_TRUE(Build().ok);
    const std::string manifest = Manifest();
    game.Write("game/new.txt", "new");
    std::filesystem::remove(gameDir() + "/config.ini");

    options.dryRun = true;
    BuildResult dry = BuildRepository(gameDir(), repoDir(), options, nullptr);
    ASSERT_TRUE(dry.ok);
    std::sort(dry.planned.begin(), dry.planned.end());
    EXPECT_EQ(dry.planned,
              (std::vector<std::string>{"listed   data/a b&c.txt", "listed   data/maps/one.map",
                                        "listed   system/game.bin  critical", "new      new.txt",
                                        "removed  config.ini", "self     launcher"}));
    // Rules that matched nothing are named, with their line.
    EXPECT_EQ(dry.warnings, (std::vector<std::string>{
                                options.rulesFile + ": line 2: once *.ini: matches no file",
                                options.rulesFile + ": line 4: critical *.exe: matches no file"}));
    EXPECT_EQ(Manifest(), manifest);

    BuildResult fresh = BuildRepository(gameDir(), game.path() + "fresh", options, nullptr);
    EXPECT_TRUE(fresh.ok);
    EXPECT_FALSE(game.Exists("fresh"));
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
    EXPECT_EQ(Inode("repo/data/a b&c.txt.bz2"), keptCopy);  // not written again

    // Clients that fetched the old manifest a moment ago still find the removed files' copies,
    // also after another quick publish; a publish after the grace time deletes them.
    EXPECT_TRUE(game.Exists("repo/data/maps/one.map.bz2"));
    ASSERT_TRUE(Build().ok);
    EXPECT_TRUE(game.Exists("repo/system/game.bin.bz2"));
    options.keepRemovedSeconds = 0;
    BuildResult later = Build();
    ASSERT_TRUE(later.ok);
    EXPECT_EQ(later.summary.deleted, 2u);
    EXPECT_FALSE(game.Exists("repo/data/maps"));  // the copy and its emptied folder are gone
    EXPECT_FALSE(game.Exists("repo/system"));

    // A copy deleted by hand is written again even though the file did not change.
    fs::remove(repoDir() + "/data/new.txt.bz2");
    BuildResult repaired = Build();
    ASSERT_TRUE(repaired.ok);
    EXPECT_EQ(repaired.summary.changed, 1u);
    EXPECT_EQ(Bunzip2(game.Read("repo/data/new.txt.bz2")), "new");
}

// A run killed while it replaced the state file, the signature or files.xml leaves that file's
// temporary behind; the next run removes it, and nothing else of that shape.
TEST_F(RepositoryBuilderTest, TemporaryFilesAKilledRunLeftAreRemovedByTheNext) {
    game.Write("game/.files.xml.tmp5", "a game file that looks like one");
    ASSERT_TRUE(Build().ok);
    const std::vector<std::string> leftovers = {"..mkpatch-state.tmp3398843138", ".files.xml.tmp12",
                                                ".files.xml.minisig.tmp7"};
    const std::vector<std::string> others = {".files.xml.tmp", ".files.xml.tmp1x",
                                             "x.files.xml.tmp1", ".files.xml.tmp3/inside"};
    for (const std::string& name : leftovers) {
        game.Write("repo/" + name, "cut");
    }
    for (const std::string& name : others) {
        game.Write("repo/" + name, "not ours");
    }
    ASSERT_TRUE(Build().ok);
    for (const std::string& name : leftovers) {
        EXPECT_FALSE(game.Exists("repo/" + name)) << name;
    }
    for (const std::string& name : others) {
        EXPECT_TRUE(game.Exists("repo/" + name)) << name;
    }
    EXPECT_EQ(Bunzip2(game.Read("repo/.files.xml.tmp5.bz2")), "a game file that looks like one");
}

TEST_F(RepositoryBuilderTest, NamesTheManifestCannotCarryFailTheRunAndChangeNothing) {
    game.Write("game/data/caf\xc3\xa9.txt", "composed");
    game.Write("game/data/ab.txt", "plain");
    ASSERT_TRUE(Build().ok);
    const std::string before = Manifest();
    game.Write("game/config.ini", "would change");
    for (std::string bad : {"game/star*.txt", "game/back\\slash.txt", "game/ctl\x01.txt",
                            "game/bad\xff.txt", "game/.mkpatch-state",
                            // Names the launcher takes for ones already there: letter case,
                            // the decomposed form of "é", a soft hyphen, full-width letters.
                            "game/Config.INI", "game/data/cafe\xcc\x81.txt",
                            "game/data/a\xc2\xad"
                            "b.txt",
                            "game/\xef\xbd\x83\xef\xbd\x8f\xef\xbd\x8e\xef\xbd\x86\xef\xbd\x89"
                            "\xef\xbd\x87.ini"}) {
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

TEST_F(RepositoryBuilderTest, LinksToFilesInsideAreCopiesOfTheirTargetsAndOtherLinksLeftOut) {
    game.Write("game/lib/libfoo.so.1", "the library");
    game.Write("outside.txt", "not the game's");
    const std::string lib = gameDir() + "/lib/";
    struct Link {
        const char* target;
        std::string link;
        const char* warning;  // nullptr: published
    } links[] = {
        {"libfoo.so.1", lib + "libfoo.so", nullptr},
        {"libfoo.so", lib + "libfoo.so.0", nullptr},  // a chain of links inside the folder
        {"../system/game.bin", lib + "game", nullptr},
        {"../outside.txt", gameDir() + "/out.txt", ", outside the game folder, left out"},
        {"/etc/passwd", gameDir() + "/host", ", outside the game folder, left out"},
        {"nowhere", gameDir() + "/dangling.dat", ": link to nothing, left out"},
        {"loop", gameDir() + "/loop", ": link that loops, left out"},
        {"../lib", gameDir() + "/data/libdir", ": link to a folder, left out"},
        {"libfoo.so.1", gameDir() + "/logs/excluded", nullptr},  // excluded: not even a warning
    };
    for (const Link& l : links) {
        ASSERT_EQ(::symlink(l.target, l.link.c_str()), 0) << l.link;
    }

    BuildResult result = Build();
    ASSERT_TRUE(result.ok);
    auto files = Parsed();
    for (const Link& l : links) {
        SCOPED_TRACE(l.link);
        std::string relative = l.link.substr(gameDir().size() + 1);
        std::string path = relative;
        std::replace(path.begin(), path.end(), '/', '\\');
        const bool warned =
            std::any_of(result.warnings.begin(), result.warnings.end(), [&](const std::string& w) {
                return w.find(l.link) == 0 &&
                       w.find(l.warning ? l.warning : "") != std::string::npos;
            });
        EXPECT_EQ(warned, l.warning != nullptr);
        if (l.warning || relative.rfind("logs/", 0) == 0) {
            EXPECT_FALSE(files.count(path));
            continue;
        }
        ASSERT_TRUE(files.count(path));
        // A regular copy of the target under the link's name.
        EXPECT_EQ(Bunzip2(game.Read("repo/" + relative + ".bz2")),
                  game.Read("game/" + fs::relative(fs::canonical(l.link), gameDir()).string()));
    }
    EXPECT_EQ(result.warnings.size(), 5u);
    EXPECT_TRUE(result.errors.empty());
}

TEST_F(RepositoryBuilderTest, ReportsUnreadableFilesAndUnusableFolders) {
    game.Write("game/unreadable.dat", "x");
    ASSERT_EQ(::chmod((gameDir() + "/unreadable.dat").c_str(), 0), 0);
    BuildResult result = BuildRepository(gameDir(), repoDir(), options, nullptr);
    if (::geteuid() != 0) {  // root reads it all the same
        EXPECT_FALSE(result.ok);
        ASSERT_FALSE(result.errors.empty());
        EXPECT_NE(result.errors[0].find("unreadable.dat: Permission denied"), std::string::npos)
            << result.errors[0];
        EXPECT_FALSE(game.Exists("repo/files.xml"));
    }
    fs::remove(gameDir() + "/unreadable.dat");
    fs::remove_all(repoDir());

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

TEST_F(RepositoryBuilderTest, AFolderThatCannotBeReadFailsTheRunAndChangesNothing) {
    for (int i = 0; i < 10; ++i) {
        game.Write("game/data/more/" + std::to_string(i) + ".txt", std::to_string(i));
    }
    ASSERT_TRUE(Build().ok);
    const std::string before = Manifest();
    ASSERT_EQ(::chmod((gameDir() + "/data/maps").c_str(), 0), 0);
    options.keepRemovedSeconds = 0;

    // 0: published; 1: refused, naming the folder; 2: refused for another reason.
    auto publish = [&] {
        BuildResult result = BuildRepository(gameDir(), repoDir(), options, nullptr);
        for (const std::string& error : result.errors) {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
        if (result.ok) {
            return 0;
        }
        return result.errors.size() == 1 && result.errors[0].find("data/maps") != std::string::npos
                   ? 1
                   : 2;
    };
    EXPECT_EQ(RunAsOrdinaryUser(game.path(), publish), 1);
    EXPECT_EQ(Manifest(), before);
    for (const auto& [path, file] : Parsed()) {
        std::string relative = path;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        EXPECT_TRUE(game.Exists("repo/" + relative + ".bz2")) << relative;
    }

    // An excluded folder is not entered, so it cannot fail the run.
    game.Write("rules",
               "critical system/game.bin\nonce *.ini\nexclude logs/\nexclude data/maps/\n");
    EXPECT_EQ(RunAsOrdinaryUser(game.path(), publish), 0);
    auto files = Parsed();
    EXPECT_EQ(files.size(), 13u);
    EXPECT_FALSE(files.count("data\\maps\\one.map"));
}

TEST_F(RepositoryBuilderTest, NeverDeletesACopyThatTheNewManifestNamesAnotherWay) {
    ASSERT_TRUE(Build().ok);
    // The previous manifest spelled two paths another way: "/" between folders, and a folder
    // name in other letters that leads to the same copies (as on a file system that ignores
    // letter case; a link stands in for one here).
    std::string manifest = Manifest();
    Replace(manifest, "path=\"data\\a b&amp;c.txt\"", "path=\"data/a b&amp;c.txt\"");
    Replace(manifest, "path=\"data\\maps\\one.map\"", "path=\"DATA\\maps\\one.map\"");
    game.Write("repo/files.xml", manifest);
    ASSERT_EQ(::symlink("data", (repoDir() + "/DATA").c_str()), 0);

    options.keepRemovedSeconds = 0;
    ASSERT_TRUE(Build().ok);
    ASSERT_TRUE(Build().ok);  // the first run's removals are due now
    for (std::string relative : {"data/a b&c.txt", "data/maps/one.map"}) {
        ASSERT_TRUE(game.Exists("repo/" + relative + ".bz2")) << relative;
        EXPECT_EQ(Bunzip2(game.Read("repo/" + relative + ".bz2")), game.Read("game/" + relative));
    }
}

TEST_F(RepositoryBuilderTest, NewTimestampsStayAboveEverythingPublishedBefore) {
    ASSERT_TRUE(Build().ok);
    // A publisher whose clock ran far ahead gave game.bin a timestamp in 2096, which clients
    // now hold as their newest; the file is removed, then a right clock publishes a change.
    const double ahead = 4e9;
    std::string manifest = Manifest();
    size_t line = manifest.find("path=\"system\\game.bin\"");
    size_t stamp = manifest.find("timestamp=\"", line) + 11;
    manifest.replace(stamp, 16, TimestampText(ahead));
    game.Write("repo/files.xml", manifest);
    fs::remove(gameDir() + "/system/game.bin");
    ASSERT_TRUE(Build().ok);
    game.Write("game/data/a b&c.txt", "changed");
    ASSERT_TRUE(Build().ok);
    EXPECT_GT(Parsed()["data\\a b&c.txt"].timestamp, ahead);

    // A file that is no longer fetched once gets a new timestamp, so that quick checks
    // restore the players' copies; its copy is kept.
    const double newest = Parsed()["data\\a b&c.txt"].timestamp;
    const ino_t copy = Inode("repo/config.ini.bz2");
    game.Write("rules", "exclude logs/\n");
    BuildResult dropped = Build();
    ASSERT_TRUE(dropped.ok);
    EXPECT_EQ(dropped.summary.changed, 1u);
    EXPECT_EQ(dropped.summary.bytesCompressed, 0u);
    auto files = Parsed();
    EXPECT_FALSE(files["config.ini"].once);
    EXPECT_GT(files["config.ini"].timestamp, newest);
    EXPECT_EQ(Inode("repo/config.ini.bz2"), copy);
}

TEST_F(RepositoryBuilderTest, ASecondRunOnTheSameRepositoryIsRefusedWhileOneRuns) {
    ASSERT_TRUE(Build().ok);
    game.Write("game/config.ini", "changed");
    bool ran = false;
    BuildResult second;
    BuildResult first = BuildRepository(gameDir(), repoDir(), options, [&](const BuildProgress&) {
        if (!ran) {
            ran = true;
            second = BuildRepository(gameDir(), repoDir(), options, nullptr);
        }
    });
    ASSERT_TRUE(ran);
    EXPECT_TRUE(first.ok);
    EXPECT_FALSE(second.ok);
    ASSERT_EQ(second.errors.size(), 1u);
    EXPECT_NE(second.errors[0].find("another mkpatch run"), std::string::npos) << second.errors[0];
    EXPECT_EQ(Bunzip2(game.Read("repo/config.ini.bz2")), "changed");
    EXPECT_FALSE(game.Exists("repo/.mkpatch-staging"));
}

TEST_F(RepositoryBuilderTest, AFileThatGrowsWhileItIsReadIsNeverPublishedCut) {
    // Large enough to be compressed in chunks by several workers.
    const std::string first = PseudoRandomBytes(kChunkedFileBytes + 1000, 1);
    game.Write("game/big.pak", first);
    options.jobs = 2;
    ASSERT_TRUE(Build().ok);

    // Changed, and still being written when the run gets to it: the run hashes it (its size
    // is the recorded one), and it grows before it is compressed.
    game.Write("game/big.pak", PseudoRandomBytes(first.size(), 2));
    bool grown = false;
    BuildResult result = BuildRepository(gameDir(), repoDir(), options, [&](const BuildProgress&) {
        if (!grown) {
            grown = true;
            std::string whole = PseudoRandomBytes(first.size() + 5000, 2);
            game.Write("game/big.pak", whole);
        }
    });
    ASSERT_TRUE(grown);
    const std::string published = Bunzip2(game.Read("repo/big.pak.bz2"));
    if (result.ok) {
        EXPECT_TRUE(published == game.Read("game/big.pak"));
    } else {
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_NE(result.errors[0].find("big.pak: changed while being read"), std::string::npos)
            << result.errors[0];
        EXPECT_TRUE(published == first);
        EXPECT_NE(Manifest().find(Md5Hex(first)), std::string::npos);
    }
}

}  // namespace

namespace {

std::string Sha256Of(const std::string& content) {
    Sha256 sha;
    sha.Init();
    sha.Update(content.data(), content.size());
    Sha256Digest digest = sha.Final();
    return HexDigest(digest.data(), digest.size());
}

// A signed run: every entry (the launcher's too) carries the SHA-256 of its file, the signature
// verifies with the key and names a serial above every earlier one, and unchanged copies are
// kept only while their SHA-256 is the file's.
TEST_F(RepositoryBuilderTest, ASignedRunSignsWhatTheLauncherVerifies) {
    game.Write("game/data/big.bin", PseudoRandomBytes(3000000, 7));  // compressed in chunks
    options.jobs = 2;
    options.signingKey = GenerateSecretKey();
    const std::string key = PublicKeyLine(PublicKeyOf(*options.signingKey));
    BuildResult first = Build();
    ASSERT_TRUE(first.ok);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GE(first.summary.serial, static_cast<uint64_t>(now) - 5);
    EXPECT_NEAR(first.summary.expires, now + 30 * 86400, 5);
    auto check = [&] {
        return CheckSignedManifest(key, Manifest(), game.Read("repo/files.xml.minisig"), 0, now);
    };
    EXPECT_EQ(check().verdict, ManifestVerdict::Accepted);
    EXPECT_EQ(check().release.serial, first.summary.serial);
    EXPECT_NE(game.Read("repo/.mkpatch-state")
                  .find("serial " + std::to_string(first.summary.serial) + "\n"),
              std::string::npos);

    MessageBoxRecorder boxes;
    FileSet set = MakeFileSet();
    File self;
    ASSERT_TRUE(ParseManifest(Manifest(), set, self, true));
    EXPECT_EQ(HexDigest(self.sha256.data(), 32), Sha256Of(game.Read("game/launcher")));
    EXPECT_EQ(set.size(), 5u);
    for (const File& file : set) {
        std::string relative = WideToUtf8(file.path);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        EXPECT_EQ(HexDigest(file.sha256.data(), 32), Sha256Of(game.Read("game/" + relative)))
            << relative;
    }

    // Nothing changed: the copies are kept, and the new signature has a higher serial.
    BuildResult same = Build();
    ASSERT_TRUE(same.ok);
    EXPECT_EQ(same.summary.kept, 5u);
    EXPECT_GT(same.summary.serial, first.summary.serial);
    EXPECT_EQ(check().verdict, ManifestVerdict::Accepted);
    ASSERT_TRUE(ParseManifest(Manifest(), set, self, true));

    // A previous entry of the same MD5 and another SHA-256 (two files prepared to collide)
    // does not keep its copy.
    std::string manifest = Manifest();
    Replace(manifest, Sha256Of(game.Read("game/config.ini")), std::string(64, '0'));
    game.Write("repo/files.xml", manifest);
    BuildResult collided = Build();
    ASSERT_TRUE(collided.ok);
    EXPECT_EQ(collided.summary.kept, 4u);
    EXPECT_EQ(collided.summary.changed, 1u);
    EXPECT_NE(Manifest().find(Sha256Of(game.Read("game/config.ini"))), std::string::npos);

    // An unsigned run would leave a signature that no longer matches: refused, nothing changed.
    const std::string before = Manifest();
    options.signingKey.reset();
    BuildResult unsignedRun = BuildRepository(gameDir(), repoDir(), options, nullptr);
    EXPECT_FALSE(unsignedRun.ok);
    ASSERT_EQ(unsignedRun.errors.size(), 1u);
    EXPECT_NE(unsignedRun.errors[0].find("the repository is signed"), std::string::npos);
    EXPECT_EQ(Manifest(), before);
}

}  // namespace
