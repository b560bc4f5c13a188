// The launcher replacing itself: whole passes whose manifest names another launcher (the
// script's start is recorded, not run), and the script itself run by /bin/sh over names that
// a shell would take for commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/FileIo.h"
#include "platform/Process.h"
#include "support/FakeControls.h"
#include "support/RepoFixture.h"
#include "support/RunProgram.h"
#include "support/TestSupport.h"
#include "update/ManifestSignature.h"
#include "update/Minisign.h"
#include "update/SelfReplacement.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// (folder, script) pairs recorded in place of starting the replacement script. The starter is a
// plain function with no captured state, so the record lives at namespace scope and each fixture
// clears it.
std::vector<std::pair<std::string, std::string>> scriptStarts;

// Records the start and does not run anything, so no test launches the generated script through
// this path. It returns 0 for every call.
int RecordScriptStart(const std::string& folder, const std::string& script) {
    scriptStarts.emplace_back(folder, script);
    return 0;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char keeps bytes above 127 from reaching std::toupper as negative
        // values, which the C library does not accept.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the permission, setuid, setgid and sticky bits. If stat fails, st stays zeroed and 0
    // is returned.
    return st.st_mode & 07777;
}

// Each test starts with a repository holding one game file and a game folder whose "launcher"
// holds "launcher v1" with mode 0751. The script starter is swapped for the recorder, and the
// destructor puts the previous starter back so later tests see it unchanged.
class SelfReplacementTest : public ::testing::Test {
protected:
    // repo is built from repoDir's path and server from repo's root, which works only because the
    // members are declared in that order.
    SelfReplacementTest() : repo(repoDir.path() + "repo"), server(repo.root()) {
        repo.Set("system\\game.bin", {"game", true, false, 10.0});
        game.Write("launcher", "launcher v1");
        ::chmod((game.path() + "launcher").c_str(), 0751);
        scriptStarts.clear();
        previousStarter = SetReplacementScriptStarter(RecordScriptStart);
    }
    ~SelfReplacementTest() override { SetReplacementScriptStarter(previousStarter); }

    // A pass of the launcher window ("launcher" in the game folder).
    PassResult Run(bool replaceSelf = true) {
        DownloadSettings settings = window.Settings(server.BaseAddress(), game.path());
        // Without self-replacement the launcher name is left empty, so the pass treats the self
        // entry as an ordinary file.
        settings.launcherName = replaceSelf ? "launcher" : "";
        settings.replaceSelf = replaceSelf;
        settings.requestQuit = [this] { ++quits; };
        return RunPass(window, settings, lastTimestamp);
    }

    TempDir repoDir;
    TempDir game;
    TestRepository repo;
    TestServer server;
    FakeWindow window;
    MessageBoxRecorder boxes;
    double lastTimestamp = 0.0;
    int quits = 0;
    ScriptStarter previousStarter = nullptr;
};

// The listed digest is upper-case hex yet still matches the local launcher. The only request is
// for the list, so an up-to-date launcher is not downloaded and the game files are handled as
// usual.
TEST_F(SelfReplacementTest, ACurrentLauncherGoesOnWithTheGameFiles) {
    RepoEntry self{"launcher v1"};
    self.hashOverride = Upper(Md5Hex("launcher v1"));  // digits in either case
    repo.SetSelf("launcher", self);
    repo.Publish();
    PassResult result = Run();
    EXPECT_EQ(result.statusId, 6);
    EXPECT_THAT(boxes.boxes(), IsEmpty());
    EXPECT_EQ(server.GetCount(), 1) << "only files.xml";
    EXPECT_EQ(game.Read("system/game.bin"), "game");
    EXPECT_THAT(scriptStarts, IsEmpty());
    EXPECT_EQ(quits, 0);
}

// The new copy lands as launcher.new beside the running launcher and takes its mode 0751. The pass
// then stops before any game file or POST, requests a quit once and returns exit code -1. The
// script on disk must be exactly what ReplacementScript makes for this process's id, with the old
// and new names equal.
TEST_F(SelfReplacementTest, ANewLauncherOfTheSameNameIsFetchedBesideItAndTheScriptStarted) {
    repo.SetSelf("launcher", {"launcher v2"});
    repo.Publish();
    PassResult result = Run();
    EXPECT_THAT(boxes.boxes(), IsEmpty());
    EXPECT_EQ(game.Read("launcher"), "launcher v1") << "the running launcher is not touched";
    EXPECT_EQ(game.Read("launcher.new"), "launcher v2");
    EXPECT_EQ(ModeOf(game.path() + "launcher.new"), 0751u);
    // The pass ends at once: no game file, no closing steps.
    EXPECT_FALSE(game.Exists("system/game.bin"));
    EXPECT_EQ(server.PostCount(), 0);
    EXPECT_FALSE(result.buttonsEnabled);
    EXPECT_EQ(result.statusText, "Downloading launcher");
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(quits, 1);

    ReplacementPlan plan;
    plan.processId = CurrentProcessId();
    plan.oldFile = game.path() + "launcher";
    plan.newFile = game.path() + "launcher";
    plan.fetched = game.path() + "launcher.new";
    plan.scriptFile = game.path() + "update.sh";
    EXPECT_EQ(game.Read("update.sh"), ReplacementScript(plan));
    EXPECT_THAT(scriptStarts, ElementsAre(std::make_pair(game.path(), plan.scriptFile)));
}

// With a different name the copy is written straight to its final path, with no .new suffix. The
// script starts it in the background and deletes the old launcher instead of moving anything.
TEST_F(SelfReplacementTest, ALauncherOfAnotherNameIsFetchedUnderItsNameAndItsFolder) {
    repo.SetSelf("bin\\new launcher", {"launcher v2"});
    repo.Publish();
    Run();
    EXPECT_THAT(boxes.boxes(), IsEmpty());
    EXPECT_EQ(game.Read("bin/new launcher"), "launcher v2");  // asked for as bin/new%20launcher
    EXPECT_FALSE(game.Exists("bin/new launcher.new"));
    EXPECT_EQ(game.Read("launcher"), "launcher v1");
    const std::string script = game.Read("update.sh");
    EXPECT_THAT(script, HasSubstr("\n'" + game.path() + "bin/new launcher' &\n"));
    EXPECT_THAT(script, HasSubstr("rm -f -- '" + game.path() + "launcher'\n"));
    EXPECT_THAT(script, ::testing::Not(HasSubstr("mv ")));
    EXPECT_EQ(quits, 1);
}

// Both cases run in turn on the same fixture, each republishing the repository first. A fresh
// recorder collects only that pass's boxes. In each case the launcher stays "launcher v1", no
// script is written or started, no partial file is left behind and the usual closing steps still
// run.
TEST_F(SelfReplacementTest, AMismatchingOrMissingCopyReplacesNothing) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::vector<std::string> captions;
    } cases[] = {
        {"digest mismatch",
         [this] {
             RepoEntry self{"launcher v2"};
             self.hashOverride = Md5Hex("something else");
             repo.SetSelf("launcher", self);
             repo.Publish();
         },
         {"launcher", "Unable to download..."}},  // "Hashes mismatch!" captioned with the path
        {"no copy on the server",
         [this] {
             repo.SetSelf("launcher", {"launcher v2"});
             repo.Publish();
             std::filesystem::remove(repo.CopyPath("launcher"));
         },
         {"Unable to download..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        MessageBoxRecorder recorded;
        PassResult result = Run();
        EXPECT_EQ(recorded.captions(), c.captions);
        EXPECT_EQ(recorded.boxes().back().text, "launcher");
        EXPECT_EQ(result.statusId, 3);
        EXPECT_TRUE(result.buttonsEnabled) << "the closing steps ran";
        EXPECT_EQ(game.Read("launcher"), "launcher v1");
        EXPECT_FALSE(game.Exists("update.sh"));
        EXPECT_THAT(scriptStarts, IsEmpty());
        EXPECT_EQ(quits, 0);
        EXPECT_THAT(game.PartFiles(), IsEmpty());
    }
}

// With a manifest key the launcher's own entry is verified like every other: a copy that is not
// the one the key holder signed never becomes the launcher.
TEST_F(SelfReplacementTest, ASignedListReplacesTheLauncherOnlyWithTheSignedCopy) {
    const MinisignSecretKey secret = GenerateSecretKey();
    // Turns on SHA-256 digests, publishes the list, then writes a minisign signature of files.xml
    // beside it as files.xml.minisig. The signature's comment spans from now to ten minutes later.
    auto publishSigned = [&](const RepoEntry& self) {
        repo.withSha256 = true;
        repo.SetSelf("launcher", self);
        repo.Publish();
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        WriteFileOrDie(
            repo.root() + "/files.xml.minisig",
            FormatSignature(SignMessage(secret, ReadFileOrEmpty(repo.root() + "/files.xml"),
                                        FormatReleaseComment(now, {1, now + 600}), "test")));
    };
    // Same as Run, but with the public key of this secret key, so the signed list is checked
    // against it.
    auto runSigned = [&] {
        DownloadSettings settings = window.Settings(server.BaseAddress(), game.path());
        settings.launcherName = "launcher";
        settings.replaceSelf = true;
        settings.requestQuit = [this] { ++quits; };
        settings.manifestKey = PublicKeyLine(PublicKeyOf(secret));
        return RunPass(window, settings, lastTimestamp);
    };

    // A well-formed 64-digit SHA-256 that does not match the copy, inside a list whose signature
    // is valid. The copy is refused with "SHA-256 differs" and nothing of the replacement happens.
    RepoEntry swapped{"launcher v2"};
    swapped.sha256Override = std::string(64, 'e');
    publishSigned(swapped);
    runSigned();
    EXPECT_THAT(boxes.captions(), ElementsAre("launcher", "Unable to download..."));
    EXPECT_THAT(boxes.boxes()[0].cause, HasSubstr("SHA-256 differs"));
    EXPECT_FALSE(game.Exists("launcher.new"));
    EXPECT_FALSE(game.Exists("update.sh"));
    EXPECT_THAT(scriptStarts, IsEmpty());
    EXPECT_EQ(quits, 0);

    // The same pass with a correct digest fetches launcher.new and starts the script once.
    publishSigned({"launcher v2"});
    runSigned();
    EXPECT_EQ(game.Read("launcher.new"), "launcher v2");
    EXPECT_EQ(scriptStarts.size(), 1u);
    EXPECT_EQ(quits, 1);
}

TEST_F(SelfReplacementTest, ALauncherWhoseDigestIsUnknownIsNotReplaced) {
    // With the running launcher gone, its local digest cannot be compared. The self entry is
    // reported in a box of its own and not replaced, while the game files are still brought up to
    // date.
    std::filesystem::remove(game.path() + "launcher");
    repo.SetSelf("launcher", {"launcher v2"});
    repo.Publish();
    PassResult result = Run();
    EXPECT_THAT(boxes.captions(), ElementsAre("2"));  // the file's own box
    EXPECT_EQ(result.statusId, 6) << "the game files are brought up to date all the same";
    EXPECT_FALSE(game.Exists("launcher.new"));
    EXPECT_THAT(scriptStarts, IsEmpty());
}

TEST_F(SelfReplacementTest, ForLauncherCliTheSelfEntryIsOneMoreFile) {
    repo.SetSelf("launcher", {"launcher v2"});
    repo.Publish();
    // With replaceSelf off, the launcher file is overwritten in place like any other entry. The
    // second pass then finds nothing to fetch.
    EXPECT_EQ(Run(false).statusId, 6);
    EXPECT_EQ(game.Read("launcher"), "launcher v2");
    EXPECT_FALSE(game.Exists("launcher.new"));
    EXPECT_THAT(scriptStarts, IsEmpty());
    EXPECT_EQ(Run(false).statusId, 7);
    // Checked by its digest in every pass, as a critical file is.
    game.Write("launcher", "changed");
    EXPECT_EQ(Run(false).statusId, 6);
    EXPECT_EQ(game.Read("launcher"), "launcher v2");
}

// A process for the script to end, as it ends the old launcher.
pid_t StartSleeper() {
    // The child runs sleep for 60 seconds. If exec fails, _exit(127) ends the child at once
    // without running the parent's exit handlers or test framework.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Whether `pid` ended by SIGTERM within a few seconds.
bool EndedByTerm(pid_t pid) {
    // Polls up to 100 times at 50 ms, about 5 seconds. If the process is still alive it is killed
    // and reaped, so no stray process or zombie remains, and false is returned.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

// Both the folder and the new name hold quotes, $(...) and backticks. Any of them run by the shell
// would create a file named pwned. The check runs once for a same-name replacement and once for a
// new name.
TEST(ReplacementScriptTest, RunsOverNamesThatAShellWouldTakeForCommands) {
    for (bool sameName : {true, false}) {
        SCOPED_TRACE(sameName);
        TempDir dir;
        const std::string folder = dir.path() + "it's a \"folder\" $(touch pwned) `touch pwned`/";
        std::filesystem::create_directories(folder);
        // The new launcher: records that it ran, and keeps running for a moment.
        const std::string newName =
            sameName ? "launcher" : "new $(touch pwned) 'launcher'; touch pwned";
        // The fetched file gets ".new" only when the names match, as in the pass tests above.
        const std::string fetched = folder + newName + (sameName ? ".new" : "");
        WriteFileOrDie(fetched,
                       "#!/bin/sh\necho \"$0\" > \"$(dirname \"$0\")/started\"\nsleep 3\n");
        ::chmod(fetched.c_str(), 0755);
        WriteFileOrDie(folder + "launcher", "old launcher");

        ReplacementPlan plan;
        // The sleeper takes the old launcher's place as the process the script must end with
        // SIGTERM.
        plan.processId = StartSleeper();
        plan.oldFile = folder + "launcher";
        plan.newFile = folder + newName;
        plan.fetched = fetched;
        plan.scriptFile = folder + "update.sh";
        WriteFileOrDie(plan.scriptFile, ReplacementScript(plan));

        ProgramResult ran = RunProgram("/bin/sh", {plan.scriptFile}, {}, 30);
        EXPECT_EQ(ran.exitCode, 0) << ran.err;
        EXPECT_TRUE(EndedByTerm(plan.processId)) << "the old launcher was asked to end";
        // The new launcher is started in the background, so its "started" file is awaited for up
        // to 5 seconds. Its content must be the exact new path the script ran.
        for (int i = 0; i < 50 && !PathExists(folder + "started"); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(ReadFileOrEmpty(folder + "started"), plan.newFile + "\n");
        // With the same name the old path now holds the new launcher; with another name it is
        // deleted.
        EXPECT_EQ(PathExists(plan.oldFile), sameName) << "the old launcher goes, or is replaced";
        EXPECT_FALSE(PathExists(folder + "launcher.new"));
        EXPECT_FALSE(PathExists(plan.scriptFile)) << "the script deletes itself";
        // Nothing of the names ran as a command.
        for (const auto& item : std::filesystem::recursive_directory_iterator(dir.path())) {
            EXPECT_NE(item.path().filename(), "pwned") << item.path();
        }
        // The relative path also checks the test's working directory.
        EXPECT_FALSE(PathExists("pwned"));
    }
}

TEST(ReplacementScriptTest, QuotesEveryWordForTheShell) {
    EXPECT_EQ(ShellQuoted("plain"), "'plain'");
    // A single quote closes the quoted word, is escaped, and opens a new one, so "it's" becomes
    // 'it'\''s'.
    EXPECT_EQ(ShellQuoted("it's"), "'it'\\''s'");
    EXPECT_EQ(ShellQuoted("$(x) `y` \"z\""), "'$(x) `y` \"z\"'");
}

}  // namespace
