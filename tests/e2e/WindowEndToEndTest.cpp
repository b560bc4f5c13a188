// The real launcher as a player runs it, on an X server of its own (Xvfb) with a window
// manager (openbox), once also with a compositing manager (xcompmgr): branded by kitforge, it
// brings a folder up to date from patchserver on loopback, shows the end of the pass on
// screen, takes drags from its labels but not from its buttons, lets clicks through its
// transparent pixels and reports progress on a private session bus. Pointer actions are
// synthetic (xdotool); every wait polls with a generous bound, for loaded machines.
//
// Skipped only when Xvfb cannot start; any other missing program is a failure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "skin/FrameStrip.h"
#include "support/RunProgram.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "support/XSession.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const QRect kFileBar(94, 468, 661, 18);
const QRect kTotalBar(94, 500, 661, 18);
const QRect kStartButton(346, 549, 158, 36);
const QPoint kLabelPoint(150, 459);    // the label "File Progress"
const QPoint kButtonPoint(694, 526);   // the full-check button
const QPoint kPicturePoint(420, 300);  // the lake
const QPoint kTransparentPoint(3, 3);  // the window's top-left corner, alpha 0

std::string Required(const std::vector<std::string>& candidates) {
    std::string found = FindProgram(candidates);
    EXPECT_FALSE(found.empty()) << candidates[0] << " is missing: run scripts/setup-deps";
    return found;
}

class WindowEndToEndTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string why;
        if (!x.Start(2048, 1536, why)) {
            GTEST_SKIP() << why;
        }
        xdotool = Required({"/usr/bin/xdotool"});
        ASSERT_FALSE(xdotool.empty());
        const std::string openbox = Required({"/usr/bin/openbox"});
        ASSERT_FALSE(openbox.empty());
        x.Spawn(openbox, {"--sm-disable"});
        ASSERT_TRUE(WaitUntil(
            [&] {
                return x.Run("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"})
                           .out.find("window id") != std::string::npos;
            },
            60s))
            << "openbox did not take the screen";
        if (GetParam()) {
            const std::string xcompmgr = Required({"/usr/bin/xcompmgr"});
            ASSERT_FALSE(xcompmgr.empty());
            BackgroundProgram& compositor = x.Spawn(xcompmgr, {});
            std::this_thread::sleep_for(1s);
            ASSERT_TRUE(compositor.Running()) << compositor.Output();
        }
        PublishAndServe();
    }

    void PublishAndServe() {
        dir.Write("game/system/game.bin", "game executable");
        for (int i = 0; i < 40; ++i) {
            dir.Write("game/data/part" + std::to_string(i) + ".dat",
                      PseudoRandomBytes(50000 + 997 * i, i));
        }
        ProgramResult published = RunProgram(MKPATCH, {dir.path() + "game", dir.path() + "repo"});
        ASSERT_EQ(published.exitCode, 0) << published.err;
        server = MakePatchServerProcess(PATCHSERVER);
        std::string error;
        ASSERT_TRUE(server->Start(dir.path() + "repo", error)) << error;
    }

    // A launcher in the install folder, branded for the server with the default skin.
    std::string BrandedLauncher() {
        fs::create_directories(dir.path() + "install");
        const std::string launcher = dir.path() + "install/launcher";
        fs::copy_file(LAUNCHER, launcher);
        ProgramResult set =
            RunProgram(KITFORGE, {"set", launcher, "--base-address", server->BaseAddress(),
                                  "--game-path", "system\\game.bin", "--shortcut-name",
                                  "Duskmere Test", "--no-shortcut", "1", "--spare-flag", "0"});
        EXPECT_EQ(set.exitCode, 0) << set.err;
        ProgramResult pack =
            RunProgram(KITFORGE, {"pack", launcher, std::string(SKIN_DIR) + "/pack"});
        EXPECT_EQ(pack.exitCode, 0) << pack.err;
        return launcher;
    }

    BackgroundProgram& StartLauncher(const std::string& launcher,
                                     std::vector<std::string> environment = {}) {
        fs::create_directories(dir.path() + "runtime");
        fs::permissions(dir.path() + "runtime", fs::perms::owner_all);
        environment.insert(environment.end(),
                           {"QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + dir.path() + "runtime",
                            "HOME=" + dir.path() + "home"});
        return x.Spawn(launcher, {}, environment);
    }

    std::string LauncherWindow() {
        std::string id;
        WaitUntil(
            [&] {
                ProgramResult found = x.Run(xdotool, {"search", "--name", "^Duskmere$"});
                id = found.out.substr(0, found.out.find('\n'));
                return !id.empty();
            },
            90s);
        return id;
    }

    QRect Geometry(const std::string& window) {
        ProgramResult shell = x.Run(xdotool, {"getwindowgeometry", "--shell", window});
        std::map<std::string, int> values;
        std::istringstream lines(shell.out);
        for (std::string line; std::getline(lines, line);) {
            if (size_t eq = line.find('='); eq != std::string::npos) {
                values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            }
        }
        return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
    }

    QImage Grab(const QRect& area) {
        const std::string file = dir.path() + "shot.png";
        std::filesystem::remove(file);
        ProgramResult grabbed =
            x.Run(SCREEN_TOOL, {"grab", file, std::to_string(area.x()), std::to_string(area.y()),
                                std::to_string(area.width()), std::to_string(area.height())});
        EXPECT_EQ(grabbed.exitCode, 0) << grabbed.err;
        return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
    }

    // The window under the screen point, as X reports the pointer's window.
    std::string WindowUnder(QPoint p) {
        ProgramResult moved =
            x.Run(xdotool, {"mousemove", std::to_string(p.x()), std::to_string(p.y()), "sleep",
                            "0.2", "getmouselocation", "--shell"});
        const size_t at = moved.out.find("WINDOW=");
        return at == std::string::npos ? "" : moved.out.substr(at, moved.out.find('\n', at) - at);
    }

    // Presses at `from`, moves by `by` in steps and releases.
    void Drag(QPoint from, QPoint by) {
        std::vector<std::string> args = {"mousemove",
                                         std::to_string(from.x()),
                                         std::to_string(from.y()),
                                         "sleep",
                                         "0.3",
                                         "mousedown",
                                         "1",
                                         "sleep",
                                         "0.3"};
        const int steps = 8;
        for (int i = 0; i < steps; ++i) {
            args.insert(args.end(), {"mousemove_relative", "--", std::to_string(by.x() / steps),
                                     std::to_string(by.y() / steps), "sleep", "0.1"});
        }
        args.insert(args.end(), {"sleep", "0.3", "mouseup", "1"});
        ProgramResult dragged = x.Run(xdotool, args);
        EXPECT_EQ(dragged.exitCode, 0) << dragged.err;
    }

    XSession x;
    TempDir dir;
    std::string xdotool;
    std::unique_ptr<RepoServerProcess> server;
};

// Share of pixels of `shown` within 3 of `expected` in every channel.
double SameShare(const QImage& shown, const QImage& expected) {
    if (shown.size() != expected.size()) {
        return 0.0;
    }
    int same = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            const QRgb a = shown.pixel(x, y), b = expected.pixel(x, y);
            same += std::abs(qRed(a) - qRed(b)) <= 3 && std::abs(qGreen(a) - qGreen(b)) <= 3 &&
                    std::abs(qBlue(a) - qBlue(b)) <= 3;
        }
    }
    return double(same) / (shown.width() * shown.height());
}

// The least mean difference between `shown` and any frame of the strip `stripFile` drawn over
// the window's picture at `place`.
double DistanceToStrip(const QImage& shown, const std::string& stripFile, const QRect& place) {
    const QImage picture(QString(SKIN_DIR) + "/pack/-1.png");
    const QImage strip(QString::fromStdString(stripFile));
    double best = 1e9;
    for (const QImage& frame : DecodeFrameStrip(strip, strip.height() / place.height(), nullptr)) {
        QImage expected = picture.copy(place).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter(&expected).drawImage(0, 0, frame);
        double sum = 0;
        const QImage rgb = expected.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                const QRgb a = shown.pixel(x, y), b = rgb.pixel(x, y);
                sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                       std::abs(qBlue(a) - qBlue(b));
            }
        }
        best = std::min(best, sum / (3.0 * shown.width() * shown.height()));
    }
    return best;
}

TEST_P(WindowEndToEndTest, UpdatesTheFolderShowsTheEndAndDragsFromALabelOnly) {
    // A private session bus, watched for the task bar's signals.
    const std::string dbusDaemon = Required({"/usr/bin/dbus-daemon"});
    const std::string dbusMonitor = Required({"/usr/bin/dbus-monitor"});
    ASSERT_FALSE(dbusDaemon.empty() || dbusMonitor.empty());
    BackgroundProgram& bus = x.Spawn(dbusDaemon, {"--session", "--nofork", "--print-address=1"});
    const std::string address = bus.WaitForFirstLine(30);
    ASSERT_FALSE(address.empty()) << bus.Output();
    BackgroundProgram& monitor = x.Spawn(
        dbusMonitor,
        {"--address", address, "type='signal',interface='com.canonical.Unity.LauncherEntry'"});

    BackgroundProgram& launcher =
        StartLauncher(BrandedLauncher(), {"DBUS_SESSION_BUS_ADDRESS=" + address});
    const std::string window = LauncherWindow();
    ASSERT_FALSE(window.empty()) << launcher.Output();

    // The folder is brought up to date.
    ASSERT_TRUE(WaitUntil([&] { return dir.Exists("install/system/data.dat"); }, 120s))
        << launcher.Output() << server->Logs();
    for (int i = 0; i < 40; ++i) {
        const std::string name = "data/part" + std::to_string(i) + ".dat";
        EXPECT_TRUE(dir.Read("install/" + name) == dir.Read("game/" + name)) << name;
    }
    // The window's pass reads the chunk store as launcher-cli's does (patchserver logs every
    // request; the index is the store's only GET).
    EXPECT_THAT(server->Logs(), HasSubstr("GET /chunks/"));

    // The screen shows both bars full and the enabled start button in place.
    QRect frame = Geometry(window);
    ASSERT_EQ(frame.size(), QSize(849, 645));
    const QImage fileBar(QString(SKIN_DIR) + "/form/file_progress.Bar.png");
    const QImage totalBar(QString(SKIN_DIR) + "/form/total_progress.Bar.png");
    const std::string enabled = std::string(SKIN_DIR) + "/pack/54.png";
    const std::string disabled = std::string(SKIN_DIR) + "/pack/53.png";
    double enabledDistance = 0, disabledDistance = 0;
    const bool ended = WaitUntil(
        [&] {
            const QImage shot = Grab(frame);
            enabledDistance = DistanceToStrip(shot.copy(kStartButton), enabled, kStartButton);
            disabledDistance = DistanceToStrip(shot.copy(kStartButton), disabled, kStartButton);
            return SameShare(shot.copy(kFileBar), fileBar.convertToFormat(QImage::Format_RGB32)) >
                       0.99 &&
                   SameShare(shot.copy(kTotalBar), totalBar.convertToFormat(QImage::Format_RGB32)) >
                       0.99 &&
                   enabledDistance < 4 && enabledDistance < disabledDistance;
        },
        60s);
    EXPECT_TRUE(ended) << "start button: " << enabledDistance << " from its enabled frames, "
                       << disabledDistance << " from its disabled ones; screen kept in "
                       << dir.path() << "shot.png";

    // Clicks on transparent pixels reach what lies beneath; the picture's pixels are the window.
    const std::string desktop = WindowUnder({1, 1});
    EXPECT_EQ(WindowUnder(frame.topLeft() + kTransparentPoint), desktop);
    EXPECT_NE(WindowUnder(frame.topLeft() + kPicturePoint), desktop);

    // A press on a label drags the window; one on a button does not.
    const QPoint by(80, 48);
    Drag(frame.topLeft() + kLabelPoint, by);
    EXPECT_TRUE(WaitUntil([&] { return Geometry(window).topLeft() == frame.topLeft() + by; }, 20s))
        << "from " << frame.x() << "," << frame.y() << " to " << Geometry(window).x() << ","
        << Geometry(window).y();
    frame = Geometry(window);
    Drag(frame.topLeft() + kButtonPoint, by);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Geometry(window).topLeft(), frame.topLeft());

    // The task bar saw the download and its end.
    EXPECT_TRUE(WaitUntil(
        [&] { return monitor.Output().find("boolean false") != std::string::npos; }, 10s));
    const std::string seen = monitor.Output();
    EXPECT_THAT(seen, HasSubstr("application://Duskmere Test.desktop"));
    EXPECT_THAT(seen, HasSubstr("progress-visible"));
    EXPECT_THAT(seen, HasSubstr("boolean true"));

    EXPECT_TRUE(launcher.Running()) << launcher.Output();
    // No message box came up (each is also written to stderr as "caption: text").
    EXPECT_THAT(launcher.Output(), ::testing::Not(HasSubstr("Unable to download")));
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowEndToEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "xcompmgr" : "openbox";
                         });

class HighDpiTest : public WindowEndToEndTest {};

TEST_P(HighDpiTest, ATwiceDenseScreenShowsTheWindowAtTwiceItsSize) {
    BackgroundProgram& launcher = StartLauncher(BrandedLauncher(), {"QT_SCALE_FACTOR=2"});
    const std::string window = LauncherWindow();
    ASSERT_FALSE(window.empty()) << launcher.Output();
    EXPECT_TRUE(WaitUntil([&] { return Geometry(window).size() == QSize(1698, 1290); }, 30s))
        << Geometry(window).width() << "x" << Geometry(window).height();
    // Drawn at full size: the lake at twice its place shows the picture, not an empty corner.
    const QRect frame = Geometry(window);
    EXPECT_NE(WindowUnder(frame.topLeft() + kPicturePoint * 2), WindowUnder({1, 1}));
}

INSTANTIATE_TEST_SUITE_P(Screens, HighDpiTest, ::testing::Values(false));

}  // namespace
