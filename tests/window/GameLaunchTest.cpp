// Starting the game: the launch token, and the game started as a separate program that records
// what it got (its arguments, the token in its environment, its session).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "platform/Process.h"
#include "support/TestSupport.h"
#include "window/GameLaunch.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

uint32_t Group(const std::string& token, int i) {
    // Parses the i-th run of eight characters as a hexadecimal 32-bit number.
    return static_cast<uint32_t>(std::stoul(token.substr(8 * i, 8), nullptr, 16));
}

// The token is hex8(b) + hex8(b ^ t) + hex8(c) in upper case, so the first two groups XOR back to
// t. For example, b = 0x0ABCDEF0 and t = 1234 = 0x4D2 give 0x0ABCDA22 as the second group. The
// cases at and past 2^31 show that t is carried over all 32 bits.
TEST(LaunchTokenTest, ThreeGroupsOfEightUpperCaseDigitsWhoseFirstTwoGiveTheTickCount) {
    struct Case {
        uint32_t t, b, c;
        const char* token;
    } cases[] = {
        {0, 0, 0, "000000000000000000000000"},
        {1234, 0x0ABCDEF0, 2147483646, "0ABCDEF00ABCDA227FFFFFFE"},
        {0x7FFFFFFF, 2147483646, 1,
         "7FFFFFFE00000001"
         "00000001"},  // t just below 2^31
        {0x80000000, 2147483646, 0,
         "7FFFFFFEFFFFFFFE"
         "00000000"},  // t at 2^31
        {0xFFFFFFFF, 5, 7,
         "00000005FFFFFFFA"
         "00000007"},  // t about to wrap
        {0x80000123, 0x00001000, 0x10,
         "0000100080001123"
         "00000010"},  // t past 2^31
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const std::string token = LaunchToken(c.t, c.b, c.c);
        EXPECT_EQ(token, c.token);
        EXPECT_EQ(Group(token, 0) ^ Group(token, 1), c.t);
    }
}

TEST(LaunchTokenTest, FreshTokensCarryTheTickCountAndDrawTheirNumbersAnew) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        // The token must carry a tick count read between these two readings.
        const uint32_t before = TickCount();
        const std::string token = NewLaunchToken();
        const uint32_t after = TickCount();
        ASSERT_TRUE(std::regex_match(token, std::regex("[0-9A-F]{24}"))) << token;
        const uint32_t t = Group(token, 0) ^ Group(token, 1);
        // The unsigned subtractions keep this range check correct even when the tick count wraps
        // between the two readings.
        EXPECT_LE(t - before, after - before) << "the tick count read with the token";
        // The drawn numbers in groups 0 and 2 both stay below 2147483647.
        EXPECT_LT(Group(token, 0), 2147483647u);
        EXPECT_LT(Group(token, 2), 2147483647u);
        seen.insert(token.substr(0, 8));
        seen.insert(token.substr(16, 8));
    }
    // 200 tokens give 400 drawn groups, and more than 390 distinct ones allow only a few repeats.
    EXPECT_GT(seen.size(), 390u) << "random groups repeat";
}

// What the recording game wrote: its arguments, the token, the session it runs in.
struct Record {
    std::string text;
    std::string Line(const std::string& key) const {
        const size_t at = text.find(key + "=");
        return at == std::string::npos
                   ? "<none>"
                   : text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
    }
};

class StartGameTest : public ::testing::Test {
protected:
    StartGameTest() {
        ::unsetenv(kLaunchTokenVariable);
        record = dir.path() + "record.txt";
    }
    ~StartGameTest() override {
        ::unsetenv(kLaunchTokenVariable);
        ::unsetenv("WINE");
    }

    // A program that records what it was started with and how; written without execute
    // permission, as a fetched file is.
    std::string WriteRecorder(const std::string& relative) {
        // The script logs its own path, its argument count and arguments, the token variable, its
        // session id and its working folder. The session id is the sixth field of
        // /proc/<pid>/stat. It writes to a temporary file and renames it, so a reader never sees a
        // partial record.
        const std::string path = dir.Write(relative,
                                           "#!/bin/sh\n"
                                           "{\n"
                                           "  echo \"program=$0\"\n"
                                           "  echo \"count=$#\"\n"
                                           "  echo \"args=$*\"\n"
                                           "  echo \"token=$__brisvane__\"\n"
                                           "  echo \"session=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
                                           "  echo \"folder=$(pwd)\"\n"
                                           "} > '" +
                                               record +
                                               ".tmp'\n"
                                               "mv '" +
                                               record + ".tmp' '" + record + "'\n");
        ::chmod(path.c_str(), 0644);
        return path;
    }

    // The record, once the game has written it (bounded wait).
    Record WaitForRecord() {
        // Waits up to 150 × 100 ms = 15 s, and returns empty text if the record never appears.
        for (int i = 0; i < 150 && !dir.Exists("record.txt"); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        return {ReadFileOrEmpty(record)};
    }

    TempDir dir;
    std::string record;
};

TEST_F(StartGameTest, StartsTheGameDetachedWithTheTokenAndNoArguments) {
    struct Case {
        const char* onDisk;
        const char16_t* gamePath;
    } cases[] = {
        {"system/my game.sh", u"system\\my game.sh"},  // blanks
        {"Bin/Game.sh", u"bin\\GAME.SH"},              // letter case differs from the disk's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onDisk);
        std::filesystem::remove(record);
        const std::string game = WriteRecorder(c.onDisk);
        const GameStart start = StartGame(dir.path(), c.gamePath, dir.path() + "launcher");
        ASSERT_EQ(start.outcome, GameStart::Outcome::Started) << start.problem;
        EXPECT_EQ(start.path, game);
        const Record got = WaitForRecord();
        ASSERT_FALSE(got.text.empty()) << "the game did not run";
        EXPECT_EQ(got.Line("program"), game);
        EXPECT_EQ(got.Line("count"), "0");
        // The token is also left in the launcher's own environment, where it matches what the game
        // received.
        const char* token = std::getenv(kLaunchTokenVariable);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(got.Line("token"), token);
        EXPECT_TRUE(std::regex_match(std::string(token), std::regex("[0-9A-F]{24}")));
        // A different session id shows the game was started in a session of its own.
        EXPECT_NE(got.Line("session"), std::to_string(::getsid(0))) << "a session of its own";
        char cwd[4096];
        // The game runs in the launcher's current folder, not in the folder holding the game.
        EXPECT_EQ(got.Line("folder"), ::getcwd(cwd, sizeof(cwd))) << "the launcher's folder";
        struct stat st;
        ASSERT_EQ(::stat(game.c_str(), &st), 0);
        // The recorder was written as 0644, so StartGame made it executable.
        EXPECT_EQ(st.st_mode & 0777, 0755u) << "executable where it can be read";
    }
}

TEST_F(StartGameTest, AGamePathNamingTheLauncherStartsNothing) {
    const std::string launcher = WriteRecorder("Launcher");
    ::symlink(launcher.c_str(), (dir.path() + "other name").c_str());
    // The lower-case spelling matches case-insensitively, and the link resolves to the launcher,
    // so each of the three is refused.
    for (const char16_t* gamePath : {u"Launcher", u"launcher", u"other name"}) {
        const GameStart start = StartGame(dir.path(), gamePath, launcher);
        EXPECT_EQ(start.outcome, GameStart::Outcome::IsLauncher);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(dir.Exists("record.txt"));
    // Nothing started and no token was set, which shows the token is set only when a game is
    // actually started.
    EXPECT_EQ(std::getenv(kLaunchTokenVariable), nullptr);
}

TEST_F(StartGameTest, AWindowsProgramStartsThroughWine) {
    // The file counts as a Windows program, so StartGame runs the program named by WINE and gives
    // it the game's full path as its only argument.
    const std::string game = dir.Write("system/game.exe", "MZ\x90\x00 a Windows program");
    const std::string wine = WriteRecorder("tools/wine-stand-in");
    ::chmod(wine.c_str(), 0755);
    ::setenv("WINE", wine.c_str(), 1);
    const GameStart start = StartGame(dir.path(), u"system\\game.exe", "");
    ASSERT_EQ(start.outcome, GameStart::Outcome::Started) << start.problem;
    const Record got = WaitForRecord();
    EXPECT_EQ(got.Line("program"), wine);
    EXPECT_EQ(got.Line("count"), "1");
    EXPECT_EQ(got.Line("args"), game);
    EXPECT_EQ(got.Line("token"), std::getenv(kLaunchTokenVariable));

    // Without any wine the start fails and says what is missing.
    ::setenv("WINE", "no-such-wine-program", 1);
    const GameStart missing = StartGame(dir.path(), u"system\\game.exe", "");
    EXPECT_EQ(missing.outcome, GameStart::Outcome::Failed);
    EXPECT_THAT(missing.problem, HasSubstr(game));
    EXPECT_THAT(missing.problem, HasSubstr("wine"));
}

TEST_F(StartGameTest, AGameThatCannotStartIsNamedWithTheReason) {
    const GameStart missing = StartGame(dir.path(), u"system\\absent.bin", "");
    EXPECT_EQ(missing.outcome, GameStart::Outcome::Failed);
    // The problem is the full on-disk path, then the system's error text for a file that does not
    // exist.
    EXPECT_EQ(missing.problem, dir.path() + "system/absent.bin: No such file or directory");

    dir.Write("system/text.bin", "not a program");
    const GameStart noFormat = StartGame(dir.path(), u"system\\text.bin", "");
    EXPECT_EQ(noFormat.outcome, GameStart::Outcome::Failed);
    // The file exists but is neither a script nor an executable image, so starting it fails with
    // an exec format error.
    EXPECT_THAT(noFormat.problem, HasSubstr("Exec format error"));
}

}  // namespace
