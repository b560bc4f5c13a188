// launcher-cli as users run it: arguments in, exit status and output checked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/RepoFixture.h"
#include "support/RunProgram.h"
#include "support/TestSupport.h"

namespace {

using ::testing::HasSubstr;

class LauncherCliTest : public ::testing::Test {
protected:
    LauncherCliTest() : repo(repoDir.path() + "repo"), server(repo.root()) {
        repo.Set("system\\game.bin", {"game", false, false, 10.0});
        repo.Set("data\\a.txt", {"a", false, false, 11.0});
        repo.Publish();
    }

    ProgramResult Cli(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--base-address", server.BaseAddress(), "--game-path",
                                         "system\\game.bin", "--dir", game.path() + "install"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(LAUNCHER_CLI, args);
    }

    TempDir repoDir, game;
    TestRepository repo;
    TestServer server;
};

TEST_F(LauncherCliTest, InstallsThenReportsUpToDate) {
    ProgramResult first = Cli();
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_THAT(first.out, HasSubstr("Downloading updates list\n"));
    EXPECT_THAT(first.out, HasSubstr("  data\\a.txt\n"));
    EXPECT_THAT(first.out, HasSubstr("Download complete, You may start the game\n"));
    EXPECT_EQ(game.Read("install/system/game.bin"), "game");

    ProgramResult second = Cli();
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_THAT(second.out, HasSubstr("All files are up to date, You may start the game\n"));
    EXPECT_EQ(Cli({"--full-check"}).exitCode, 0);
}

TEST_F(LauncherCliTest, AFailedPassExitsWithOneAndPrintsTheMessage) {
    std::remove(repo.CopyPath("data\\a.txt").c_str());  // listed, but not served
    ProgramResult result = Cli();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("Unable to download...: data\\a.txt\n"
                                      "Path is case-sensitive - try to correct it."));
    EXPECT_THAT(result.out, HasSubstr("Could not update files\n"));

    ProgramResult down = RunProgram(LAUNCHER_CLI, {"--base-address", "http://127.0.0.1:1/",
                                                   "--game-path", "game", "--dir", game.path()});
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_THAT(down.err, HasSubstr("Unable to download...: http://127.0.0.1:1/files.xml"));
}

TEST_F(LauncherCliTest, BadArgumentsExitWithTwo) {
    EXPECT_EQ(RunProgram(LAUNCHER_CLI, {"--no-such-flag"}).exitCode, 2);
    ProgramResult help = RunProgram(LAUNCHER_CLI, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr("--base-address"));
    ProgramResult slash = RunProgram(LAUNCHER_CLI, {"--base-address", "http://127.0.0.1:1",
                                                    "--game-path", "game", "--dir", game.path()});
    EXPECT_EQ(slash.exitCode, 1);
    EXPECT_THAT(slash.err, HasSubstr("Error: Address is not ending with \"/\"!"));
}

}  // namespace
