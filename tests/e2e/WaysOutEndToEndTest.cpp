// The launcher's ways out, run as a player runs it on an X server of the test's own (Xvfb),
// branded by kitforge, against patchserver on loopback:
//   - self-replacement: the running launcher fetches the new one that mkpatch published with
//     --self, writes update.sh and quits; the script puts the new launcher in place and starts
//     it, and its pass finds itself current (same name, a new name, a name a shell would run,
//     and a copy whose digest differs, which replaces nothing);
//   - the start button starts the game with its token and closes the launcher; the start-up
//     wrote the desktop shortcut;
//   - the news view: only a launcher with a news address maps the web engine; its first page
//     follows a redirection, later navigations go to the default browser (a recorded
//     xdg-open), a new window shows the box "NewWindow2".
// Every wait is bounded; skipped only when Xvfb cannot start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "support/RunProgram.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "support/XSession.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The processes whose program is `path` (as /proc shows it).
std::vector<pid_t> ProcessesOf(const std::string& path) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ec;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == path) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

std::string MappedFiles(pid_t pid) {
    return ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/maps");
}

class WaysOutEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!x.Start(1280, 1024, why)) {
            GTEST_SKIP() << why;
        }
        xdotool = FindProgram({"/usr/bin/xdotool"});
        ASSERT_FALSE(xdotool.empty()) << "xdotool is missing: run scripts/setup-deps";
        dir.Write("game/system/game.bin", "the game");
        for (int i = 0; i < 8; ++i) {
            dir.Write("game/data/part" + std::to_string(i) + ".dat",
                      PseudoRandomBytes(20000 + 991 * i, i));
        }
        Publish();
        server = MakePatchServerProcess(PATCHSERVER);
        ASSERT_TRUE(server->Start(dir.path() + "repo", why)) << why;
        fs::create_directories(dir.path() + "install");
        fs::create_directories(dir.path() + "home/Desktop");
        fs::create_directories(dir.path() + "runtime");
        fs::permissions(dir.path() + "runtime", fs::perms::owner_all);
    }

    void TearDown() override {
        // Launchers that a script started are no children of the test's.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path() + "install")) {
            for (pid_t pid : ProcessesOf(entry.path().string())) {
                ::kill(pid, SIGKILL);
            }
        }
    }

    void Publish(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {dir.path() + "game", dir.path() + "repo"};
        args.insert(args.end(), extra.begin(), extra.end());
        ProgramResult published = RunProgram(MKPATCH, args);
        ASSERT_EQ(published.exitCode, 0) << published.err;
    }

    // A copy of the built launcher at `path`, branded for the server with the default skin.
    void Brand(const std::string& path, std::vector<std::string> settings = {}) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(LAUNCHER, path, fs::copy_options::overwrite_existing);
        std::vector<std::string> args = {"set",
                                         path,
                                         "--base-address",
                                         server->BaseAddress(),
                                         "--game-path",
                                         "system\\game.bin"};
        if (std::find(settings.begin(), settings.end(), "--no-shortcut") == settings.end()) {
            args.insert(args.end(), {"--no-shortcut", "1"});
        }
        args.insert(args.end(), settings.begin(), settings.end());
        ProgramResult set = RunProgram(KITFORGE, args);
        ASSERT_EQ(set.exitCode, 0) << set.err;
        ProgramResult pack = RunProgram(KITFORGE, {"pack", path, std::string(SKIN_DIR) + "/pack"});
        ASSERT_EQ(pack.exitCode, 0) << pack.err;
    }

    BackgroundProgram& StartLauncher(const std::string& launcher,
                                     std::vector<std::string> environment = {}) {
        environment.insert(environment.end(),
                           {"QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + dir.path() + "runtime",
                            "HOME=" + dir.path() + "home", "XDG_CONFIG_HOME=", "XDG_DATA_HOME="});
        return x.Spawn(launcher, {}, environment);
    }

    // The launcher's window id, once it shows.
    std::string LauncherWindow() {
        std::string id;
        WaitUntil(
            [&] {
                ProgramResult found =
                    x.Run(xdotool, {"search", "--onlyvisible", "--name", "^Duskmere$"});
                id = found.out.substr(0, found.out.find('\n'));
                return !id.empty();
            },
            90s);
        return id;
    }

    // The launcher window's top-left corner on the screen. The window is looked up anew: the
    // news view's web engine has Qt make the window again for OpenGL, under another id.
    std::pair<int, int> Origin() {
        ProgramResult shell = x.Run(xdotool, {"getwindowgeometry", "--shell", LauncherWindow()});
        std::map<std::string, int> values;
        std::istringstream lines(shell.out);
        for (std::string line; std::getline(lines, line);) {
            if (size_t eq = line.find('='); eq != std::string::npos) {
                values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            }
        }
        return {values["X"], values["Y"]};
    }

    XSession x;
    TempDir dir;
    std::string xdotool;
    std::unique_ptr<RepoServerProcess> server;
};

// --- Self-replacement -----------------------------------------------------------------------

struct ReplacementCase {
    const char* what;
    std::string selfName;  // the name the new launcher is published under
    bool mismatch;         // the manifest gives another digest than the copy's
};

class SelfReplacementEndToEndTest : public WaysOutEndToEndTest,
                                    public ::testing::WithParamInterface<ReplacementCase> {};

TEST_P(SelfReplacementEndToEndTest, TheRunningLauncherHandsOverToTheNewOne) {
    const ReplacementCase& c = GetParam();
    const std::string old = dir.path() + "install/launcher";
    Brand(old);
    // The new launcher: the same program with another record, so another digest.
    const std::string published = dir.path() + "publish/" + c.selfName;
    Brand(published, {"--reserved", "version 2"});
    Publish({"--self", published});
    const std::string v1 = dir.Read("install/launcher");
    const std::string v2 = ReadFileOrEmpty(published);
    ASSERT_NE(Md5Hex(v1), Md5Hex(v2));
    if (c.mismatch) {
        std::string manifest = dir.Read("repo/files.xml");
        const size_t at = manifest.find(Md5Hex(v2));
        ASSERT_NE(at, std::string::npos);
        manifest.replace(at, 32, Md5Hex("something else"));
        dir.Write("repo/files.xml", manifest);
    }

    BackgroundProgram& first = StartLauncher(old);
    if (c.mismatch) {
        // Each box waits for its OK: Return, typed into the box once it has the focus.
        for (const std::string caption : {"launcher", "Unable to download\\.\\.\\."}) {
            ASSERT_TRUE(WaitUntil(
                [&] {
                    ProgramResult box =
                        x.Run(xdotool, {"search", "--onlyvisible", "--name", "^" + caption + "$"});
                    const std::string id = box.out.substr(0, box.out.find('\n'));
                    return !id.empty() &&
                           x.Run(xdotool, {"windowfocus", "--sync", id, "key", "Return"})
                                   .exitCode == 0 &&
                           WaitUntil(
                               [&] {
                                   return x
                                       .Run(xdotool, {"search", "--onlyvisible", "--name",
                                                      "^" + caption + "$"})
                                       .out.empty();
                               },
                               5s);
                },
                90s))
                << caption << "\n"
                << first.Output();
        }
        EXPECT_THAT(first.Output(), HasSubstr("launcher: Hashes mismatch!\n"));
        EXPECT_THAT(first.Output(), HasSubstr("Unable to download...: launcher\n"));
        // The pass ended with its closing steps; the launcher goes on with the old file.
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(first.Running());
        EXPECT_EQ(dir.Read("install/launcher"), v1);
        EXPECT_FALSE(dir.Exists("install/update.sh"));
        // SIGTERM is answered by quitting.
        EXPECT_EQ(first.Stop(20), 0);
        return;
    }

    // The old launcher quits (on its own request or the script's SIGTERM) with status 0.
    ASSERT_TRUE(WaitUntil([&] { return !first.Running(); }, 120s)) << first.Output();
    EXPECT_EQ(first.Stop(), 0) << first.Output();
    EXPECT_THAT(first.Output(), Not(HasSubstr("Unable to download")));

    // The new launcher runs from its final name, and its own pass goes on to the game files:
    // it found itself current.
    const std::string final = dir.path() + "install/" + c.selfName;
    std::vector<pid_t> running;
    ASSERT_TRUE(WaitUntil(
        [&] {
            running = ProcessesOf(final);
            return !running.empty();
        },
        60s))
        << "the new launcher did not start";
    EXPECT_EQ(ReadFileOrEmpty(final), v2);
    ASSERT_TRUE(WaitUntil([&] { return dir.Exists("install/system/data.dat"); }, 120s));
    EXPECT_EQ(dir.Read("install/data/part3.dat"), dir.Read("game/data/part3.dat"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ProcessesOf(final), running) << "it did not replace itself again";
    EXPECT_TRUE(WaitUntil([&] { return !dir.Exists("install/update.sh"); }, 20s));
    EXPECT_FALSE(dir.Exists("install/" + c.selfName + ".new"));
    EXPECT_EQ(dir.Exists("install/launcher"), c.selfName == "launcher")
        << "a launcher of another name replaces the old file";
    struct stat st {};
    ASSERT_EQ(::stat(final.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the old launcher's permission bits";
    // No name ran as a command.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
    }
    for (pid_t pid : running) {
        ::kill(pid, SIGTERM);
    }
    EXPECT_TRUE(WaitUntil([&] { return ProcessesOf(final).empty(); }, 20s))
        << "the new launcher quits on SIGTERM";
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SelfReplacementEndToEndTest,
    ::testing::Values(ReplacementCase{"SameName", "launcher", false},
                      ReplacementCase{"NewName", "launcher-2", false},
                      ReplacementCase{"DigestMismatch", "launcher", true},
                      ReplacementCase{"ShellWordsInTheName",
                                      "it's \"new\" $(touch pwned) `touch pwned`; touch pwned",
                                      false}),
    [](const ::testing::TestParamInfo<ReplacementCase>& info) { return info.param.what; });

// --- Starting the game ----------------------------------------------------------------------

TEST_F(WaysOutEndToEndTest, TheStartButtonStartsTheGameWithItsTokenAndCloses) {
    // The game records what it was started with; published with its execute bit.
    const std::string record = dir.path() + "record.txt";
    const std::string gameFile =
        dir.Write("game/system/game.bin",
                  "#!/bin/sh\n{ echo \"count=$#\"; echo \"token=$__brisvane__\"; "
                  "echo \"program=$0\"; } > '" +
                      record + "'\n");
    ::chmod(gameFile.c_str(), 0755);
    Publish();
    const std::string shortcut = "Duskmere \"Test\" $(touch pwned)";
    Brand(dir.path() + "install/launcher", {"--no-shortcut", "0", "--shortcut-name", shortcut});

    BackgroundProgram& launcher = StartLauncher(dir.path() + "install/launcher");
    const std::string window = LauncherWindow();
    ASSERT_FALSE(window.empty()) << launcher.Output();
    ASSERT_TRUE(WaitUntil([&] { return dir.Exists("install/system/data.dat"); }, 120s))
        << launcher.Output();
    // Without a news address the web engine is never loaded.
    EXPECT_THAT(MappedFiles(launcher.Pid()), HasSubstr("libQt6Widgets"));
    EXPECT_THAT(MappedFiles(launcher.Pid()), Not(HasSubstr("WebEngine")));

    // The start-up wrote the shortcut on the desktop and among the applications.
    const std::string entry = dir.Read("home/Desktop/" + shortcut + ".desktop");
    EXPECT_THAT(entry, HasSubstr("\nExec=" + dir.path() + "install/launcher\n"));
    EXPECT_THAT(entry, HasSubstr("\nIcon=" + dir.path() + "install/.launcher-icon.png\n"));
    EXPECT_EQ(dir.Read("home/.local/share/applications/" + shortcut + ".desktop"), entry);
    const QImage icon(QString::fromStdString(dir.path() + "install/.launcher-icon.png"));
    EXPECT_EQ(icon.size(), QSize(128, 128));

    // The start button is enabled once the pass has ended; pressed, the game starts.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto [left, top] = Origin();
            x.Run(xdotool, {"mousemove", std::to_string(left + 425), std::to_string(top + 567),
                            "click", "1"});
            return fs::exists(record) || !launcher.Running();
        },
        60s));
    ASSERT_TRUE(WaitUntil([&] { return !ReadFileOrEmpty(record).empty(); }, 20s));
    const std::string got = ReadFileOrEmpty(record);
    EXPECT_THAT(got, HasSubstr("count=0\n"));
    EXPECT_THAT(got, HasSubstr("program=" + dir.path() + "install/system/game.bin\n"));
    EXPECT_TRUE(std::regex_search(got, std::regex("token=[0-9A-F]{24}\n"))) << got;
    // The launcher closes.
    EXPECT_TRUE(WaitUntil([&] { return !launcher.Running(); }, 30s));
    EXPECT_EQ(launcher.Stop(), 0) << launcher.Output();
    EXPECT_FALSE(fs::exists(dir.path() + "pwned"));
}

// --- The news view --------------------------------------------------------------------------

// The news site: /start redirects to /page, which is held back until the test releases it;
// every request is recorded.
class NewsSite {
public:
    NewsSite() {
        server_.Get("/start", [this](const httplib::Request& req, httplib::Response& res) {
            Note(req.path);
            res.set_redirect("/page");
        });
        server_.Get("/page", [this](const httplib::Request& req, httplib::Response& res) {
            Note(req.path);
            std::unique_lock lock(lock_);
            released_.wait_for(lock, 60s, [this] { return release_; });
            res.set_content(kPage, "text/html");
        });
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            Note(req.path);
            res.set_content("elsewhere", "text/plain");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~NewsSite() {
        Release();
        server_.stop();
        thread_.join();
    }

    std::string Address(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void Release() {
        std::lock_guard guard(lock_);
        release_ = true;
        released_.notify_all();
    }
    std::vector<std::string> Requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    // Once loaded, the page follows a link, sends itself elsewhere and asks for a new window.
    static constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><title>news</title></head>
<body style="margin:0;background:#00ff00">
<a id="link" href="/linked">more news</a>
<script>
window.addEventListener('load', function () {
  setTimeout(function () { document.getElementById('link').click(); }, 1500);
  setTimeout(function () { location.href = '/redirect'; }, 3000);
  setTimeout(function () { window.open('/popup'); }, 4500);
});
</script></body></html>)";

    void Note(const std::string& path) {
        std::lock_guard guard(lock_);
        requests_.push_back(path);
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::condition_variable released_;
    bool release_ = false;
    std::vector<std::string> requests_;
};

TEST_F(WaysOutEndToEndTest, TheNewsViewKeepsItsPageAndHandsEverythingElseToTheBrowser) {
#ifndef NEWS_MODULE
    GTEST_SKIP() << "the news view's module is not built (no Qt WebEngine)";
#else
    NewsSite site;
    Brand(dir.path() + "install/launcher",
          {"--news-url", site.Address("/start"), "--news-rect", "100,100,300,200"});
    fs::copy_file(NEWS_MODULE, dir.path() + "install/launcher-news.so");
    // The default browser: a recorded xdg-open.
    const std::string browser =
        dir.Write("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + dir.path() + "browser.txt'\n");
    ::chmod(browser.c_str(), 0755);
    std::vector<std::string> environment = {
        "PATH=" + dir.path() + "bin:" + std::getenv("PATH"),
        // No GPU on test machines; as root the engine's sandbox cannot run.
        "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --disable-dev-shm-usage",
        "QTWEBENGINE_DISABLE_SANDBOX=1"};

    BackgroundProgram& launcher = StartLauncher(dir.path() + "install/launcher", environment);
    // The window shows while the page is still held back.
    const std::string window = LauncherWindow();
    ASSERT_FALSE(window.empty()) << launcher.Output();
    ASSERT_TRUE(WaitUntil(
        [&] {
            auto requests = site.Requests();
            return std::count(requests.begin(), requests.end(), "/page") > 0;
        },
        60s))
        << launcher.Output();
    EXPECT_THAT(MappedFiles(launcher.Pid()), HasSubstr("libQt6WebEngineCore"));
    site.Release();

    // The page shows over the news rectangle once loaded (the window's place is read each
    // time: it may still be moving to the middle of the screen).
    const std::string shot = dir.path() + "shot.png";
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto [left, top] = Origin();
            x.Run(SCREEN_TOOL, {"grab", shot, std::to_string(left + 150), std::to_string(top + 200),
                                "20", "20"});
            const QImage image(QString::fromStdString(shot));
            return !image.isNull() && image.pixel(10, 10) == qRgb(0, 255, 0);
        },
        60s))
        << launcher.Output();

    // Afterwards the link and the page's own redirection go to the browser; the new window
    // is refused with the view's own address.
    EXPECT_TRUE(
        WaitUntil([&] { return launcher.Output().find("NewWindow2: ") != std::string::npos; }, 60s))
        << launcher.Output();
    EXPECT_THAT(launcher.Output(), HasSubstr("NewWindow2: " + site.Address("/page") + "\n"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string opened = dir.Read("browser.txt");
            return opened.find("/redirect") != std::string::npos;
        },
        20s));
    EXPECT_EQ(dir.Read("browser.txt"),
              site.Address("/linked") + "\n" + site.Address("/redirect") + "\n");
    // The view itself went nowhere else.
    EXPECT_EQ(site.Requests(), (std::vector<std::string>{"/start", "/page"}));
    EXPECT_TRUE(launcher.Running());
#endif
}

}  // namespace
