// Faults that players and operators meet, against the real programs: mkpatch publishes, a
// server serves (through a proxy that can cut or stall chosen answers), launcher-cli updates a
// game folder. Whatever goes wrong, the folder ends either up to date after the next pass or
// as it was (each file its old or its new content, never a half-written one under its name),
// and no temporary file is left behind to grow from run to run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/FaultProxy.h"
#include "support/RunProgram.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "update/ChunkIndex.h"
#include "update/StreamWriter.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

enum class ServerKind { PatchServer, NginxPhp };

std::unique_ptr<RepoServerProcess> MakeServer(ServerKind kind) {
    return kind == ServerKind::PatchServer
               ? MakePatchServerProcess(PATCHSERVER)
               : MakeNginxPhpProcess(std::string(SERVER_DIR) + "/nginx-site.conf",
                                     std::string(SERVER_DIR) + "/download.php");
}

// Regular files below `root` by relative path; a symbolic link shows as "-> target".
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string relative = fs::relative(it->path(), root).string();
        if (it->is_symlink()) {
            tree[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            tree[relative] = ReadFileOrEmpty(it->path().string());
        }
    }
    return tree;
}

// A file that the chunk store's files are assembled in (".~<MD5>.chunks"), which an
// interrupted pass leaves for the next one to go on with.
bool IsResumable(const fs::path& path) {
    return IsResumableName(path.filename().string());
}

// Every resumable file below `root`.
std::vector<std::string> Resumables(const std::string& root) {
    std::vector<std::string> found;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        if (IsResumable(entry.path())) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// Every temporary file of a pass below `root`.
std::vector<std::string> Parts(const std::string& root) {
    std::vector<std::string> parts;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().extension() == ".part") {
            parts.push_back(entry.path().string());
        }
    }
    return parts;
}

// A game in two versions (v2 changes the large file and some small ones) published by mkpatch,
// served by a real server behind a fault proxy, and a folder that a pass brought to v1.
class FaultMatrix : public ::testing::Test {
protected:
    void SetUpServer(ServerKind kind) {
        dir.Write("rules", "critical system/game.bin\n");
        dir.Write("game/system/game.bin", "game executable v1");
        dir.Write("game/config.ini", "volume=5");
        dir.Write("game/big.pak", PseudoRandomBytes(9600000, 1));  // a request of its own
        for (int i = 0; i < 20; ++i) {
            dir.Write(SmallFile(i), PseudoRandomBytes(3000, 100 + i));
        }
        Publish();
        server = MakeServer(kind);
        std::string error;
        ASSERT_TRUE(server->Start(dir.path() + "repo", error)) << error;
        proxy = std::make_unique<FaultProxy>(PortOf(server->BaseAddress()));
        ProgramResult first = Cli("v1");
        ASSERT_EQ(first.exitCode, 0) << first.err << server->Logs();
    }

    static std::string SmallFile(int i) {
        return "game/data/" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".dat";
    }

    // Version 2: a new large file, every other small file and the game executable changed.
    void PublishVersion2() {
        dir.Write("game/big.pak", PseudoRandomBytes(9600000, 2));
        for (int i = 0; i < 20; i += 2) {
            dir.Write(SmallFile(i), PseudoRandomBytes(3000, 200 + i));
        }
        dir.Write("game/system/game.bin", "game executable v2");
        Publish();
    }

    void Publish() {
        ProgramResult result = RunProgram(
            MKPATCH, {dir.path() + "game", dir.path() + "repo", "--rules", dir.path() + "rules"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }

    ProgramResult Cli(const std::string& folder, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--base-address", proxy->BaseAddress(),
                                         "--game-path",    "system\\game.bin",
                                         "--dir",          dir.path() + folder};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(LAUNCHER_CLI, args);
    }

    // A copy of the folder at v1, to meet one fault.
    std::string CopyOfV1(const std::string& name) {
        fs::copy(dir.path() + "v1", dir.path() + name,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return dir.path() + name;
    }

    // Each file of `folder` has the content it had in `before` or the one of the published
    // game; none is missing, none half-written, and no temporary file is left.
    void ExpectOldOrNew(const std::string& folder,
                        const std::map<std::string, std::string>& before) {
        auto game = Tree(dir.path() + "game");
        auto after = Tree(folder);
        for (const auto& [path, content] : before) {
            ASSERT_TRUE(after.count(path)) << path << " is gone";
        }
        for (const auto& [path, content] : after) {
            if (IsResumable(path)) {
                continue;  // a temporary file, kept for the next pass
            }
            auto old = before.find(path);
            bool same = old != before.end() && old->second == content;
            EXPECT_TRUE(same || game[path] == content) << path << " is neither old nor new";
        }
        EXPECT_THAT(Parts(folder), IsEmpty());
    }

    // `folder` holds every file of the published game, and nothing temporary.
    void ExpectUpToDate(const std::string& folder) {
        auto after = Tree(folder);
        for (const auto& [path, content] : Tree(dir.path() + "game")) {
            EXPECT_TRUE(after[path] == content) << path;
        }
        EXPECT_THAT(Parts(folder), IsEmpty());
        EXPECT_THAT(Resumables(folder), IsEmpty());
    }

    TempDir dir;
    std::unique_ptr<RepoServerProcess> server;
    std::unique_ptr<FaultProxy> proxy;
};

class ConnectionClosedTest : public FaultMatrix,
                             public ::testing::WithParamInterface<ServerKind> {};

// The server closes the connection part way through an answer: the pass fails and says so,
// keeps every file old or new, and the next pass completes.
TEST_P(ConnectionClosedTest, ThePassFailsAndTheNextOneCompletes) {
    SetUpServer(GetParam());
    PublishVersion2();
    const auto v1 = Tree(dir.path() + "v1");
    // The .bz2 copies' requests are cut with the chunk store left aside; a chunk batch cut in
    // its headers sends every file to its copy, whose batch is cut too; a chunk batch cut half
    // way costs only the file it was for, which then comes as its copy: that pass completes.
    const struct {
        const char* what;
        const char* request;
        int64_t after;
        bool chunks;
        bool fails;
    } cases[] = {
        {"a large file, in its headers", "GET /big.pak.bz2", 100, false, true},
        {"a large file, half way", "GET /big.pak.bz2", 5000000, false, true},
        {"a batch, in its headers", "POST /download.php", 100, false, true},
        {"a batch, half way", "POST /download.php", 15000, false, true},
        {"a chunk batch, in its headers", "POST /download.php", 100, true, true},
        {"a chunk batch, half way", "POST /download.php", 2000000, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = CopyOfV1(std::to_string(&c - cases));
        proxy->Set(FaultProxy::Fault::Cut, c.request, c.after);
        const int faulted = proxy->Faulted();
        std::vector<std::string> args = {"--base-address", proxy->BaseAddress(),
                                         "--game-path",    "system\\game.bin",
                                         "--dir",          folder};
        if (!c.chunks) {
            args.push_back("--no-chunks");
        }
        ProgramResult cut = RunProgram(LAUNCHER_CLI, args);
        EXPECT_GT(proxy->Faulted(), faulted);
        if (!c.fails) {
            EXPECT_EQ(cut.exitCode, 0) << cut.err;
            ExpectUpToDate(folder);
            continue;
        }
        EXPECT_EQ(cut.exitCode, 1) << cut.out;
        EXPECT_THAT(cut.err, HasSubstr("Unable to download...")) << server->Logs();
        ExpectOldOrNew(folder, v1);

        proxy->Set(FaultProxy::Fault::None, "", 0);
        ProgramResult next =
            RunProgram(LAUNCHER_CLI, {"--base-address", proxy->BaseAddress(), "--game-path",
                                      "system\\game.bin", "--dir", folder});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        ExpectUpToDate(folder);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ConnectionClosedTest,
                         ::testing::Values(ServerKind::PatchServer, ServerKind::NginxPhp),
                         [](const auto& info) {
                             return info.param == ServerKind::PatchServer ? "patchserver"
                                                                          : "nginx_php";
                         });

// The server stops sending part way through: past --stall-timeout the pass gives up and says
// which file; a stall that ends sooner only slows the pass down.
TEST_F(FaultMatrix, AStalledServerIsGivenUpOnOrWaitedFor) {
    SetUpServer(ServerKind::PatchServer);
    PublishVersion2();
    const auto v1 = Tree(dir.path() + "v1");

    proxy->Set(FaultProxy::Fault::Stall, "GET /big.pak.bz2", 3000000);
    const auto start = std::chrono::steady_clock::now();
    ProgramResult stalled = Cli("v1", {"--stall-timeout", "2", "--no-chunks"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(stalled.exitCode, 1);
    EXPECT_THAT(stalled.err, HasSubstr("Unable to download...: big.pak"));
    ExpectOldOrNew(dir.path() + "v1", v1);
    proxy->Release();

    proxy->Set(FaultProxy::Fault::Stall, "POST /download.php", 5000);
    ProgramResult slow;
    std::thread pass([&] { slow = Cli("v1", {"--stall-timeout", "30"}); });
    for (int i = 0; i < 3000 && proxy->Stalled() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(proxy->Stalled(), 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    proxy->Release();
    pass.join();
    EXPECT_EQ(slow.exitCode, 0) << slow.err;
    ExpectUpToDate(dir.path() + "v1");
}

// launcher-cli killed (SIGKILL) in the middle of a file put together from chunks, of a large
// file and of a batch, twice at each point: what it was writing stays a temporary file that the
// next pass goes on with (a file's chunks) or removes (a ".part" file), so they never pile up,
// and the pass after the kills completes.
TEST_F(FaultMatrix, ALauncherKilledMidPassLeavesNothingThatGrows) {
    SetUpServer(ServerKind::PatchServer);
    PublishVersion2();
    const auto v1 = Tree(dir.path() + "v1");
    const std::string folder = dir.path() + "v1";
    const struct {
        const char* request;
        int64_t after;
        bool chunks;
    } points[] = {
        {"POST /download.php", 3000000, true},  // big.pak's chunks
        {"GET /big.pak.bz2", 4000000, false},
        {"POST /download.php", 20000, false},
    };
    for (const auto& point : points) {
        uint64_t assembled = 0;  // what big.pak's resumable file held after the last kill
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(point.request) + (point.chunks ? " (chunks)" : "") +
                         ", kill " + std::to_string(round + 1));
            proxy->Set(FaultProxy::Fault::Stall, point.request, point.after);
            BackgroundProgram cli;
            std::string error;
            std::vector<std::string> args = {"--base-address", proxy->BaseAddress(),
                                             "--game-path",    "system\\game.bin",
                                             "--dir",          folder};
            if (!point.chunks) {
                args.push_back("--no-chunks");
            }
            ASSERT_TRUE(cli.Start(LAUNCHER_CLI, args, error)) << error;
            for (int i = 0; i < 3000 && proxy->Stalled() == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(proxy->Stalled(), 1) << cli.Output();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // bytes reach the disk
            cli.Signal(SIGKILL);
            cli.Stop();
            proxy->Release();
            // The killed pass's own temporary files at most; an earlier pass's are gone. The
            // killed pass's mark tells the next pass to look for them.
            EXPECT_LE(Parts(folder).size(), 2u);
            EXPECT_LE(Resumables(folder).size(), 1u);
            EXPECT_TRUE(fs::exists(folder + "/.~downloading"));
            if (point.chunks) {
                // The second pass went on from the first one's chunks rather than starting
                // over: its file holds more.
                ASSERT_EQ(Resumables(folder).size(), 1u);
                const uint64_t size = fs::file_size(Resumables(folder)[0]);
                EXPECT_GT(size, assembled + 1000000) << "round " << round;
                EXPECT_EQ(ReadFileOrEmpty(Resumables(folder)[0]),
                          PseudoRandomBytes(9600000, 2).substr(0, size));
                assembled = size;
            }
            const auto game = Tree(dir.path() + "game");
            for (const auto& [path, content] : Tree(folder)) {
                if (fs::path(path).extension() != ".part" && path != ".~downloading" &&
                    !IsResumable(path)) {
                    const bool old = v1.count(path) && v1.at(path) == content;
                    EXPECT_TRUE(old || (game.count(path) && game.at(path) == content)) << path;
                }
            }
        }
    }
    proxy->Set(FaultProxy::Fault::None, "", 0);
    ProgramResult next = Cli("v1");
    EXPECT_EQ(next.exitCode, 0) << next.err;
    ExpectUpToDate(folder);
    EXPECT_FALSE(fs::exists(folder + "/.~downloading"));
}

// Sets or clears the immutable attribute (which even root cannot write through); false when
// the file system or the process may not.
bool SetImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// What stands where a changed file goes: a read-only file is replaced (keeping its mode); a
// file that cannot be replaced or a folder fails the pass naming it; a symbolic link is
// replaced by the file, never followed to write outside the game folder.
TEST_F(FaultMatrix, WhatStandsWhereAFileGoes) {
    SetUpServer(ServerKind::PatchServer);
    PublishVersion2();
    const std::string outside = dir.Write("outside/victim.txt", "outside the game folder");
    const std::string target = "data/0/file0.dat";  // changed in version 2
    const std::string fresh = dir.Read("game/" + target);
    const struct {
        const char* what;
        std::function<bool(const std::string& path)> put;  // false: cannot be set up here
        bool updates;                                      // the pass completes
    } cases[] = {
        {"a read-only file", [](const std::string& p) { return ::chmod(p.c_str(), 0444) == 0; },
         true},
        {"a file that cannot be replaced",
         [](const std::string& p) { return SetImmutable(p, true); }, false},
        {"a folder",
         [](const std::string& p) {
             fs::remove(p);
             fs::create_directories(p + "/inside");
             WriteFileOrDie(p + "/inside/keep.txt", "kept");
             return true;
         },
         false},
        {"a link to a file outside",
         [&](const std::string& p) {
             fs::remove(p);
             return ::symlink(outside.c_str(), p.c_str()) == 0;
         },
         true},
        {"a dangling link to outside",
         [&](const std::string& p) {
             fs::remove(p);
             return ::symlink((dir.path() + "outside/new.txt").c_str(), p.c_str()) == 0;
         },
         true},
        {"a link to a folder outside",
         [&](const std::string& p) {
             fs::remove(p);
             return ::symlink((dir.path() + "outside").c_str(), p.c_str()) == 0;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = CopyOfV1(std::to_string(&c - cases));
        const std::string path = folder + "/" + target;
        if (!c.put(path)) {
            std::cout << "[  SKIPPED ] " << c.what << ": cannot be set up here ("
                      << std::strerror(errno) << ")\n";
            continue;
        }
        const auto before = Tree(folder);
        ProgramResult result = Cli(fs::path(folder).filename().string());
        SetImmutable(path, false);
        EXPECT_EQ(Tree(dir.path() + "outside"),
                  (std::map<std::string, std::string>{{"victim.txt", "outside the game folder"}}));
        EXPECT_THAT(Parts(folder), IsEmpty());
        if (c.updates) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            ExpectUpToDate(folder);
            EXPECT_FALSE(fs::is_symlink(path));
        } else {
            EXPECT_EQ(result.exitCode, 1) << result.out;
            EXPECT_THAT(result.err, HasSubstr(path));
            ExpectOldOrNew(folder, before);
            EXPECT_NE(Tree(folder)[target], fresh);
        }
    }
    EXPECT_EQ(fs::status(dir.path() + "0/" + target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// The game folder's file system fills up during a download: the pass fails naming the file
// and the error, nothing half-written is left, and once there is room the next pass completes.
TEST_F(FaultMatrix, ADiskThatFillsUpIsReportedAndNothingIsLeftHalfWritten) {
    const std::string small = dir.path() + "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs as the game folder here ("
                     << std::strerror(errno) << "); run as root with mount permitted";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    SetUpServer(ServerKind::PatchServer);
    dir.Write("small/game/config.ini", "the player's own settings");
    ProgramResult full = Cli("small/game");
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_THAT(full.err, HasSubstr(small + "/game/big.pak: No space left on device"));
    EXPECT_EQ(dir.Read("small/game/config.ini"), "the player's own settings");
    EXPECT_FALSE(dir.Exists("small/game/big.pak"));
    EXPECT_THAT(Parts(small), IsEmpty());

    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0);
    ProgramResult roomy = Cli("small/game");
    EXPECT_EQ(roomy.exitCode, 0) << roomy.err;
    ExpectUpToDate(small + "/game");
}

// The copies that `manifest` names and that are missing from `repo`.
std::vector<std::string> MissingCopies(const std::string& repo, const std::string& manifest) {
    std::vector<std::string> missing;
    const std::string key = " path=\"";
    for (size_t at = manifest.find(key); at != std::string::npos; at = manifest.find(key, at + 1)) {
        std::string path =
            manifest.substr(at + key.size(), manifest.find('"', at + key.size()) - at - key.size());
        std::replace(path.begin(), path.end(), '\\', '/');
        if (!fs::exists(repo + path + ".bz2")) {
            missing.push_back(path);
        }
    }
    return missing;
}

// mkpatch killed (SIGKILL) at points throughout a publish, then run again: the manifest that
// is served at every moment names only copies that are there, a pass in between fails at
// worst on a copy newer than its manifest (its MD5 check), and the run after completes with
// nothing of the killed runs left in the repository.
TEST_F(FaultMatrix, AnMkpatchKilledWhilePublishingIsRunAgain) {
    for (int i = 20; i < 200; ++i) {
        dir.Write(SmallFile(i), PseudoRandomBytes(20000, 100 + i));
    }
    SetUpServer(ServerKind::PatchServer);
    const std::string repo = dir.path() + "repo/";
    std::atomic<bool> watching{true};
    std::vector<std::string> seenMissing;
    std::thread watcher([&] {
        while (watching) {
            std::string manifest = ReadFileOrEmpty(repo + "files.xml");
            if (manifest.find("</files>") == std::string::npos) {
                seenMissing.push_back("files.xml is not whole");
            }
            for (const std::string& path : MissingCopies(repo, manifest)) {
                seenMissing.push_back(path);
            }
            // Nor an index that is not there yet.
            const size_t index = manifest.find("chunk-index=\"");
            if (index != std::string::npos &&
                !fs::exists(repo + "chunks/" + manifest.substr(index + 13, 64) + ".idx")) {
                seenMissing.push_back("the chunk index");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int killed = 0;
    for (int round = 0; round < 8; ++round) {
        for (int i = round % 2; i < 200; i += 2) {
            dir.Write(SmallFile(i), PseudoRandomBytes(20000, 1000 * round + i));
        }
        dir.Write("game/big.pak", PseudoRandomBytes(9600000, 10 + round));
        BackgroundProgram mkpatch;
        std::string error;
        ASSERT_TRUE(mkpatch.Start(
            MKPATCH, {dir.path() + "game", repo, "--rules", dir.path() + "rules"}, error))
            << error;
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 150 * round));
        killed += mkpatch.Running() ? 1 : 0;
        mkpatch.Signal(SIGKILL);
        mkpatch.Stop();

        const std::string folder = CopyOfV1("after-kill" + std::to_string(round));
        ProgramResult pass =
            RunProgram(LAUNCHER_CLI, {"--base-address", proxy->BaseAddress(), "--game-path",
                                      "system\\game.bin", "--dir", folder});
        if (pass.exitCode != 0) {
            // Only copies that mkpatch moved in before it could write their manifest.
            EXPECT_THAT(pass.err, HasSubstr("Hashes mismatch!")) << round;
            EXPECT_THAT(pass.err, ::testing::Not(HasSubstr("Unable to download"))) << round;
        }
        EXPECT_THAT(Parts(folder), IsEmpty());
    }
    watching = false;
    watcher.join();
    EXPECT_THAT(seenMissing, IsEmpty());
    EXPECT_GT(killed, 0);  // at least one kill met a running publish

    Publish();
    ProgramResult pass = Cli("v1");
    EXPECT_EQ(pass.exitCode, 0) << pass.err;
    ExpectUpToDate(dir.path() + "v1");
    // The chunk store holds what the current index and those kept for older manifests name,
    // and nothing that killed runs left behind.
    std::set<std::string> indexes, chunks;
    std::istringstream state(ReadFileOrEmpty(repo + ".mkpatch-state"));
    for (std::string line; std::getline(state, line);) {
        if (line.rfind("index ", 0) == 0) {
            indexes.insert(line.substr(line.rfind(' ') + 1));
        }
    }
    const std::string manifest = ReadFileOrEmpty(repo + "files.xml");
    const size_t named = manifest.find("chunk-index=\"");
    ASSERT_NE(named, std::string::npos);
    indexes.insert(manifest.substr(named + 13, 64));
    for (const std::string& hex : indexes) {
        ChunkIndex index;
        ASSERT_TRUE(ParseChunkIndex(ReadFileOrEmpty(repo + "chunks/" + hex + ".idx"), index).ok())
            << hex;
        for (uint64_t c = 0; c < index.chunkCount(); ++c) {
            chunks.insert(Sha256Hex(index.chunk(c).digest));
        }
    }
    for (auto& entry : fs::recursive_directory_iterator(repo)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || entry.path().extension() == ".bz2") {
            continue;
        }
        if (entry.path().extension() == ".zst") {
            EXPECT_TRUE(chunks.count(entry.path().stem().string())) << entry.path();
        } else if (entry.path().extension() == ".idx") {
            EXPECT_TRUE(indexes.count(entry.path().stem().string())) << entry.path();
        } else {
            EXPECT_TRUE(name == "files.xml" || name == ".mkpatch-state" || name == ".mkpatch-lock")
                << entry.path();
        }
    }
    EXPECT_FALSE(fs::exists(repo + ".mkpatch-staging"));
}

}  // namespace

// Three patchserver instances behind nginx's upstream balancing, configured as
// server/nginx-pool.conf says, and one of them killed while many launchers update at once. A
// request that fails before its answer starts goes to another instance; a pass whose answer
// the kill cut fails with a message, and its next pass completes. The figures go to the
// test's output (docs/deploy.md quotes them).
TEST(ServerPool, AnInstanceKilledDuringManyPassesCostsAtMostOneMorePass) {
    const std::string nginx = FindProgram({"/usr/sbin/nginx", "/usr/bin/nginx"});
    if (nginx.empty()) {
        GTEST_SKIP() << "nginx is not installed (scripts/setup-deps installs it)";
    }
    TempDir dir;
    dir.Write("game/big.pak", PseudoRandomBytes(9600000, 7));  // a GET of its own
    for (int i = 0; i < 60; ++i) {
        dir.Write("game/data/" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".dat",
                  PseudoRandomBytes(20000, 300 + i));  // batches
    }
    ProgramResult published = RunProgram(MKPATCH, {dir.path() + "game", dir.path() + "repo"});
    ASSERT_EQ(published.exitCode, 0) << published.err;

    constexpr int kInstances = 3;
    std::vector<std::unique_ptr<BackgroundProgram>> instances;
    std::string upstream;
    for (int i = 0; i < kInstances; ++i) {
        instances.push_back(std::make_unique<BackgroundProgram>());
        std::string error;
        ASSERT_TRUE(instances.back()->Start(
            PATCHSERVER, {"--root", dir.path() + "repo", "--listen", "127.0.0.1:0"}, error))
            << error;
        // "patchserver: serving ROOT at http://127.0.0.1:PORT/"
        std::string line = instances.back()->WaitForFirstLine(30);
        size_t at = line.rfind("http://");
        ASSERT_NE(at, std::string::npos) << instances.back()->Output();
        std::string address = line.substr(at + 7);
        address.pop_back();  // the "/"
        upstream += "    server " + address + " max_fails=1 fail_timeout=10s;\n";
    }

    // The pool's site as shipped, with the instances and a port of the test's own.
    std::string site = ReadFileOrEmpty(std::string(SERVER_DIR) + "/nginx-pool.conf");
    ASSERT_FALSE(site.empty());
    const size_t first = site.find("    server 10.0.0.11");
    const size_t last = site.find('\n', site.find("    server 10.0.0.13")) + 1;
    ASSERT_TRUE(first != std::string::npos && last > first);
    site.replace(first, last - first, upstream);
    const int port = FreeLoopbackPort();
    const size_t listen = site.find("listen 80;");
    ASSERT_NE(listen, std::string::npos);
    site.replace(listen, 10, "listen 127.0.0.1:" + std::to_string(port) + ";");
    const std::string work = dir.path() + "nginx/";
    const bool rootUser = ::geteuid() == 0;
    dir.Write("nginx/nginx.conf",
              (rootUser ? "user root root;\n" : "") + std::string("worker_processes 2;\n") +
                  "pid " + work + "nginx.pid;\nerror_log " + work + "error.log;\n" +
                  "events { worker_connections 512; }\nhttp {\n" +
                  "  log_format pool '$request_method $uri $status \"$upstream_addr\"';\n" +
                  "  access_log " + work + "access.log pool;\n" + "  client_body_temp_path " +
                  work + "body;\n  proxy_temp_path " + work + "proxy;\n  fastcgi_temp_path " +
                  work + "fastcgi;\n  scgi_temp_path " + work + "scgi;\n  uwsgi_temp_path " + work +
                  "uwsgi;\n" + site + "}\n");
    BackgroundProgram proxy;
    std::string error;
    ASSERT_TRUE(proxy.Start(
        nginx,
        {"-p", work, "-c", work + "nginx.conf", "-e", work + "error.log", "-g", "daemon off;"},
        error))
        << error;
    ASSERT_TRUE(WaitForPort(port, 30)) << proxy.Output() << ReadFileOrEmpty(work + "error.log");
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";

    // Many fresh installs at once; the second instance is killed soon after it has served a
    // request, while the passes are still running.
    constexpr int kPasses = 8;
    std::vector<std::unique_ptr<BackgroundProgram>> passes;
    for (int i = 0; i < kPasses; ++i) {
        passes.push_back(std::make_unique<BackgroundProgram>());
        ASSERT_TRUE(passes.back()->Start(LAUNCHER_CLI,
                                         {"--base-address", base, "--game-path", "game.bin",
                                          "--dir", dir.path() + "player" + std::to_string(i)},
                                         error))
            << error;
    }
    auto served = [&](int instance) {
        const std::string log = instances[static_cast<size_t>(instance)]->Output();
        return std::count(log.begin(), log.end(), '\n') - 1;  // the first line is the banner
    };
    for (int i = 0; i < 3000 && served(1) < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Its next answers are under way by now (a launcher unpacks as it receives).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int stillRunning = 0;
    for (auto& pass : passes) {
        stillRunning += pass->Running() ? 1 : 0;
    }
    instances[1]->Signal(SIGKILL);
    instances[1]->Stop();

    int completed = 0;
    std::vector<int> failed;
    for (int i = 0; i < kPasses; ++i) {
        auto& pass = passes[static_cast<size_t>(i)];
        for (int wait = 0; wait < 1200 && pass->Running(); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const int status = pass->Stop();
        if (status == 0) {
            ++completed;
        } else {
            EXPECT_EQ(status, 1) << pass->Output();  // a failure it reports, never a crash
            failed.push_back(i);
        }
    }
    // Every folder is up to date after at most one more pass.
    const auto game = Tree(dir.path() + "game");
    for (int i = 0; i < kPasses; ++i) {
        const std::string folder = dir.path() + "player" + std::to_string(i);
        ProgramResult next = RunProgram(
            LAUNCHER_CLI, {"--base-address", base, "--game-path", "game.bin", "--dir", folder});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        auto tree = Tree(folder);
        for (const auto& [path, content] : game) {
            EXPECT_TRUE(tree[path] == content) << folder << ": " << path;
        }
        EXPECT_THAT(Parts(folder), IsEmpty());
    }

    // Requests nginx sent to more than one instance (its log lists each instance tried).
    const std::string log = ReadFileOrEmpty(work + "access.log");
    int requests = 0;
    int retried = 0;
    int failedRequests = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        at = end == std::string::npos ? log.size() : end + 1;
        ++requests;
        retried += line.find(", ") != std::string::npos ? 1 : 0;
        failedRequests += line.find(" 200 ") == std::string::npos ? 1 : 0;
    }
    std::cout << "pool: " << kPasses << " passes at once, " << stillRunning
              << " running when instance 2 of " << kInstances << " was killed; " << completed
              << " completed, " << failed.size() << " failed and completed on the next pass; "
              << requests << " requests through nginx, " << retried
              << " sent again to another instance, " << failedRequests
              << " answered with an error status; served by the instances: " << served(0) << ", "
              << served(1) << " (killed), " << served(2) << "\n";
    proxy.Stop();
}
