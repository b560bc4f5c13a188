// launcher-cli as users run it: arguments in, exit status and output checked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/TerminalView.h"
#include "platform/ResourceEditor.h"
#include "platform/Text.h"
#include "support/RepoFixture.h"
#include "support/RunProgram.h"
#include "support/TestSupport.h"
#include "update/Settings.h"

namespace {

using ::testing::HasSubstr;

// Each test gets its own temporary folders, a repository holding two published files, and a server
// over that repository's root. The constructor's initializer list depends on declaration order:
// members are built in the order they are declared, so repoDir and game exist before repo uses
// repoDir.path(), and repo exists before server uses repo.root(). Moving the TempDir line below
// repo or server would hand them a folder that does not exist yet.
class LauncherCliTest : public ::testing::Test {
protected:
    LauncherCliTest() : repo(repoDir.path() + "repo"), server(repo.root()) {
        repo.Set("system\\game.bin", {"game", false, false, 10.0});
        repo.Set("data\\a.txt", {"a", false, false, 11.0});
        // Set only records the files. Publish writes the repository the server reads, so any later
        // Set has to be followed by another Publish before a run can see it.
        repo.Publish();
    }

    // Every run of one test installs into the same game.path() + "install" folder, so a second
    // call sees what the first one wrote. Flags in `extra` go after the three required pairs.
    ProgramResult Cli(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--base-address", server.BaseAddress(),
                                         "--game-path",    "system\\game.bin",
                                         "--dir",          game.path() + "install"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(LAUNCHER_CLI, args);
    }

    TempDir repoDir, game;
    TestRepository repo;
    TestServer server;
};

// The first pass prints each fetched file as a line indented by two spaces and ends with the
// completion line. The second pass over the same folder finds nothing to fetch. --full-check on a
// folder that is already up to date must still exit with 0.
TEST_F(LauncherCliTest, InstallsThenReportsUpToDate) {
    ProgramResult first = Cli();
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_THAT(first.out, HasSubstr("Downloading updates list\n"));
    EXPECT_THAT(first.out, HasSubstr("  data\\a.txt\n"));
    EXPECT_THAT(first.out, HasSubstr("Download complete, You may start the game\n"));
    // The backslash path from the manifest ends up as a slash path under the --dir folder.
    EXPECT_EQ(game.Read("install/system/game.bin"), "game");

    ProgramResult second = Cli();
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_THAT(second.out, HasSubstr("All files are up to date, You may start the game\n"));
    EXPECT_EQ(Cli({"--full-check"}).exitCode, 0);
}

TEST_F(LauncherCliTest, AFailedPassExitsWithOneAndPrintsTheMessage) {
    // After removing the repository's copy of a.txt, the file is still listed but cannot be
    // fetched. The per-file message goes to stderr, the summary line goes to stdout, and the exit
    // status is 1.
    std::remove(repo.CopyPath("data\\a.txt").c_str());  // listed, but not served
    ProgramResult result = Cli();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("Unable to download...: data\\a.txt "
                                      "Path is case-sensitive - try to correct it.\n"));
    EXPECT_THAT(result.out, HasSubstr("Could not update files\n"));

    // When no server answers at the base address, the pass fails at the list itself. The message
    // names the list's URL, not a game file.
    ProgramResult down = RunProgram(LAUNCHER_CLI, {"--base-address", "http://127.0.0.1:1/",
                                                   "--game-path", "game", "--dir", game.path()});
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_THAT(down.err, HasSubstr("Unable to download...: http://127.0.0.1:1/files.xml"));
}

TEST_F(LauncherCliTest, AnErrorAfterTheDownloadStageExitsWithOne) {
    // The files arrive ("Download complete"), then the state file cannot be written where a
    // file stands in for the game's folder.
    game.Write("install/blocker", "a file, not a folder");
    // With the game path blocker\\game.bin, the state file lands under install/blocker, which the
    // test made a plain file. Downloading still succeeds and stdout reports it, but stderr carries
    // the system's "Not a directory" and the exit status is 1.
    ProgramResult result =
        RunProgram(LAUNCHER_CLI, {"--base-address", server.BaseAddress(), "--game-path",
                                  "blocker\\game.bin", "--dir", game.path() + "install"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.out, HasSubstr("Download complete, You may start the game\n"));
    EXPECT_THAT(result.err, HasSubstr("Error: Cannot create file"));
    EXPECT_THAT(result.err, HasSubstr("Not a directory"));
}

TEST_F(LauncherCliTest, TextsFromTheServerCannotDriveTheTerminal) {
    // A manifest path may hold C1 controls (CSI is U+009B) and line separators.
    repo.Set(
        "evil\xc2\x9b"
        "31m\xe2\x80\xa8name.txt",
        {"x", false, false, 12.0});
    // The new name reaches the server only after Publish runs again.
    repo.Publish();
    ProgramResult result = Cli();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // In the listed name, the two-byte control becomes one '?' and the line separator becomes a
    // space. The find below checks that the raw control bytes never reach stdout at all.
    EXPECT_THAT(result.out, HasSubstr("  evil?31m name.txt\n"));
    EXPECT_EQ(result.out.find("\xc2\x9b"), std::string::npos);
}

TEST(PrintableTextTest, KeepsLettersAndReplacesControlsAndLineBreaks) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"plain \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae",
         "plain \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae"},
        {"line\nbreak\r\ntab\tend", "line break  tab end"},
        {"\x1b[2J\x07\x7f", "?[2J??"},
        {"c1 \xc2\x9b"
         "31m \xc2\x85 \xc2\x80",
         "c1 ?31m   ?"},  // CSI, NEL, PAD
        {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep par "},
        {"bad \x9b \xc0\xaf \xed\xa0\x80 \xe2\x82", "bad ? ?? ??? ??"},  // not UTF-8
    };
    for (const Case& c : cases) {
        // The input is streamed into the failure message so a failing case can be identified.
        EXPECT_EQ(PrintableText(c.text), c.shown) << c.text;
    }
}

// Status 2 is reserved for flags the parser rejects. --help exits with 0 and lists the flags. A
// base address without its trailing slash gets past the parser, so it fails later with status 1.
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

// A copy of launcher-cli branded with a settings record.
std::string BrandedCli(const TempDir& dir, const std::string& baseAddress,
                       const std::string& gamePath) {
    // The copy gets the settings record as an RCData resource under kSettingsResourceId: encoded,
    // then scrambled, then written. Read and Write use EXPECT, so a failure is reported but the
    // path is still returned and the calling test goes on.
    const std::string copy = dir.path() + "launcher-cli";
    std::filesystem::copy_file(LAUNCHER_CLI, copy);
    Settings settings;
    settings.baseAddress = Utf8ToUtf16(baseAddress);
    settings.gamePath = Utf8ToUtf16(gamePath);
    std::string record = EncodeSettingsRecord(settings);
    ScrambleSettings(record);
    ResourceEditor editor;
    EXPECT_TRUE(Ok(editor.Read(copy)));
    editor.Set(ResourceType::RCData, kSettingsResourceId, record);
    EXPECT_TRUE(Ok(editor.Write(copy)));
    return copy;
}

// Without a record in the binary, both lists must fail the same way, with one error line and
// status 1. That includes the list giving only a base address, because the game path still comes
// from nowhere.
TEST_F(LauncherCliTest, WithoutSettingsOrFlagsItAsksForKitforge) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--dir", game.path()},
          {"--base-address", server.BaseAddress(), "--dir", game.path()}}) {
        ProgramResult result = RunProgram(LAUNCHER_CLI, args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "Error: No settings. Please use Kitforge.exe\n");
    }
}

// The branded copy needs only --dir. A --base-address flag without its trailing slash then fails,
// which shows that a flag replaces the stored value.
TEST_F(LauncherCliTest, ReadsItsOwnSettingsAndFlagsOverrideThem) {
    TempDir bin;
    const std::string cli = BrandedCli(bin, server.BaseAddress(), "system\\game.bin");
    ProgramResult branded = RunProgram(cli, {"--dir", game.path() + "install"});
    EXPECT_EQ(branded.exitCode, 0) << branded.err;
    EXPECT_EQ(game.Read("install/system/game.bin"), "game");

    ProgramResult overridden =
        RunProgram(cli, {"--dir", game.path(), "--base-address", "http://127.0.0.1:1"});
    EXPECT_EQ(overridden.exitCode, 1);
    EXPECT_THAT(overridden.err, HasSubstr("Address is not ending with"));
}

TEST_F(LauncherCliTest, ADamagedResourceContainerIsNamed) {
    TempDir bin;
    const std::string cli = bin.path() + "launcher-cli";
    std::filesystem::copy_file(LAUNCHER_CLI, cli);
    std::string bytes = ReadFileOrEmpty(cli);
    // Inside the directory, which ends where the container's trailer (magic last) begins.
    bytes[bytes.rfind("LKITRES1") + 8 - 32 - 8] ^= 1;
    WriteFileOrDie(cli, bytes);
    ProgramResult result = RunProgram(
        cli, {"--base-address", server.BaseAddress(), "--game-path", "game", "--dir", game.path()});
    EXPECT_EQ(result.exitCode, 1);
    // The message names which check of the container failed.
    EXPECT_THAT(result.err, HasSubstr("damaged resource container: directory checksum"));
}

}  // namespace
