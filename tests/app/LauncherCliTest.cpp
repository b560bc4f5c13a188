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
using ::testing::Not;

class LauncherCliTest : public ::testing::Test {
protected:
    LauncherCliTest() : repo(repoDir.path() + "repo"), server(repo.root()) {
        repo.Set("system\\game.bin", {"game", false, false, 10.0});
        repo.Set("data\\a.txt", {"a", false, false, 11.0});
        repo.Publish();
    }

    ProgramResult Cli(std::vector<std::string> extra = {},
                      const std::vector<std::string>& environment = {}) {
        std::vector<std::string> args = {"--base-address", server.BaseAddress(),
                                         "--game-path",    "system\\game.bin",
                                         "--dir",          game.path() + "install"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(LAUNCHER_CLI, args, environment);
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
    EXPECT_THAT(first.out, HasSubstr("  data/a.txt\n"));  // paths are shown with "/"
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
    EXPECT_THAT(result.err, HasSubstr("Unable to download...: data/a.txt "
                                      "Path is case-sensitive - try to correct it.\n"));
    EXPECT_THAT(result.out, HasSubstr("Could not update files\n"));
}

TEST_F(LauncherCliTest, ErrorsCarryTheirCauseOnASecondLine) {
    struct Case {
        const char* name;
        std::string baseAddress;
        const char* blocker;  // a file where the pass needs a folder
        const char* message;
        const char* cause;
    } cases[] = {
        {"no server", "http://127.0.0.1:1/", nullptr,
         "Unable to download...: http://127.0.0.1:1/files.xml\n",
         "\n  Failed to connect to 127.0.0.1 port 1"},
        {"wrong folder", server.BaseAddress() + "nothing/", nullptr, "Error",
         "\n  HTTP 404 for files.xml: is the base address right?\n"},
        {"folder blocked", server.BaseAddress(), "data", "17: data\n", "\n  File exists\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.blocker) {
            dir.Write(c.blocker, "a file");
        }
        ProgramResult result =
            RunProgram(LAUNCHER_CLI, {"--base-address", c.baseAddress, "--game-path",
                                      "system\\game.bin", "--dir", dir.path()});
        EXPECT_EQ(result.exitCode, 1) << c.name;
        EXPECT_THAT(result.err, HasSubstr(c.message)) << c.name;
        EXPECT_THAT(result.err, HasSubstr(c.cause)) << c.name;
    }
}

TEST_F(LauncherCliTest, AFailedPassRemovesTheFoldersItCreatedAndStrayTemporaryFiles) {
    repo.Set("deep\\nested\\x.txt", {"x", false, false, 12.0});
    repo.Publish();
    std::remove(repo.CopyPath("deep\\nested\\x.txt").c_str());  // listed, but not served
    // A temporary file a killed pass left in a folder that now holds only folders, and a
    // folder of the game that the player made before.
    game.Write("install/deep/.~0123456789abcdef.part", "half a file");
    game.Write("install/deep/keep.txt", "the player's");
    ProgramResult result = Cli();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(game.Exists("install/deep/.~0123456789abcdef.part"));
    EXPECT_FALSE(game.Exists("install/deep/nested"));  // created by the failed pass, empty
    EXPECT_EQ(game.Read("install/deep/keep.txt"), "the player's");
    EXPECT_TRUE(game.PartFiles().empty());
}

TEST_F(LauncherCliTest, AnErrorAfterTheDownloadStageExitsWithOne) {
    // The files arrive ("Download complete"), then the state file cannot be written where a
    // file stands in for the game's folder.
    game.Write("install/blocker", "a file, not a folder");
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
    repo.Publish();
    ProgramResult result = Cli();
    EXPECT_EQ(result.exitCode, 0) << result.err;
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
        EXPECT_EQ(PrintableText(c.text), c.shown) << c.text;
    }
}

TEST_F(LauncherCliTest, BadArgumentsExitWithTwo) {
    ProgramResult help = RunProgram(LAUNCHER_CLI, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.out, HasSubstr("--base-address"));
    ProgramResult version = RunProgram(LAUNCHER_CLI, {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_THAT(version.out, HasSubstr("launcher-cli " KIT_VERSION));

    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--no-such-flag"}, "--no-such-flag"},
        {{"--base-address", "http://127.0.0.1:1", "--game-path", "game"}, "must end with \"/\""},
        {{"--base-address", "http://127.0.0.1:1/"}, "--base-address needs --game-path too"},
        {{"--game-path", "game"}, "--game-path needs --base-address too"},
        {{"--language", "fr"}, "--language"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--dir", game.path()});
        ProgramResult result = RunProgram(LAUNCHER_CLI, args);
        EXPECT_EQ(result.exitCode, 2) << c.args[0];
        EXPECT_THAT(result.err, HasSubstr(c.error));
    }
    // Unbranded, its own folder is where programs are installed, not a game folder.
    ProgramResult noDir =
        RunProgram(LAUNCHER_CLI, {"--base-address", "http://127.0.0.1:1/", "--game-path", "game"});
    EXPECT_EQ(noDir.exitCode, 2);
    EXPECT_THAT(noDir.err, HasSubstr("--dir is needed"));
}

TEST_F(LauncherCliTest, TheLanguageFollowsTheLocaleUnlessAFlagNamesOne) {
    EXPECT_THAT(Cli({}, {"LANG=ar_EG.UTF-8", "LC_ALL=", "LC_MESSAGES="}).out,
                HasSubstr("\xd8\xaa\xd8\xad\xd9\x85\xd9\x8a\xd9\x84 "));  // "تحميل "
    EXPECT_THAT(Cli({"--language", "en"}, {"LANG=ar_EG.UTF-8", "LC_ALL=", "LC_MESSAGES="}).out,
                HasSubstr("All files are up to date"));
    EXPECT_THAT(Cli({"--language", "ar"}, {"LANG=C", "LC_ALL=", "LC_MESSAGES="}).out,
                Not(HasSubstr("All files are up to date")));
}

// A copy of launcher-cli branded with a settings record.
std::string BrandedCli(const TempDir& dir, const std::string& baseAddress,
                       const std::string& gamePath) {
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

TEST_F(LauncherCliTest, WithoutSettingsOrFlagsItAsksForKitforge) {
    ProgramResult result = RunProgram(LAUNCHER_CLI, {"--dir", game.path()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, std::string("Error: No settings. Please use Kitforge.exe\n") +
                              "  Brand this program with \"kitforge set " + LAUNCHER_CLI +
                              " --base-address URL --game-path PATH\", or give both flags.\n");
}

TEST_F(LauncherCliTest, ReadsItsOwnSettingsAndFlagsOverrideThem) {
    TempDir bin;
    const std::string cli = BrandedCli(bin, server.BaseAddress(), "system\\game.bin");
    // Without --dir the game goes beside the program, wherever it is run from.
    ProgramResult branded = RunProgram(cli, {});
    EXPECT_EQ(branded.exitCode, 0) << branded.err;
    EXPECT_EQ(bin.Read("system/game.bin"), "game");
    ProgramResult elsewhere = RunProgram(cli, {"--dir", game.path() + "install"});
    EXPECT_EQ(elsewhere.exitCode, 0) << elsewhere.err;
    EXPECT_EQ(game.Read("install/system/game.bin"), "game");

    ProgramResult overridden =
        RunProgram(cli, {"--dir", game.path(), "--base-address", "http://127.0.0.1:1/"});
    EXPECT_EQ(overridden.exitCode, 1);
    EXPECT_THAT(overridden.err, HasSubstr("127.0.0.1:1/files.xml"));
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
    EXPECT_THAT(result.err, HasSubstr("damaged resource container: directory checksum"));
}

}  // namespace
