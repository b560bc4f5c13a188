// The launcher window on Qt's offscreen platform: start-up and its failures, the shell's
// decisions on the real form, language switches and a pass's reports on the real controls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include "platform/Dispatcher.h"
#include "skin/ALProgressBar.h"
#include "skin/ImgBtn.h"
#include "support/FakeControls.h"
#include "support/RepoFixture.h"
#include "update/DownloaderThread.h"
#include "update/StringTable.h"
#include "window/GuiDispatcher.h"
#include "window/GuiMessageBox.h"
#include "window/Label.h"
#include "window/MainForm.h"
#include "window/WindowShape.h"
#include "window/WindowTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The colour a picture shows at its centre.
QRgb CentreOf(const QImage& image) {
    // The alpha bits are forced to full, so only the colour is compared.
    return image.pixel(image.width() / 2, image.height() / 2) | 0xFF000000u;
}

class MainFormTest : public ::testing::Test {
protected:
    // The dispatcher is installed before any form exists.
    MainFormTest() { SetMainThreadDispatcher(&dispatcher); }
    ~MainFormTest() override {
        // The form is destroyed while the dispatcher is still installed; clearing the dispatcher
        // first would leave the form's teardown without it.
        form.reset();
        SetMainThreadDispatcher(nullptr);
    }

    TMainForm& Create() {
        // Builds the form over freshly opened resources but does not run FormCreate, so a test can
        // damage the resources or catch the exit first.
        form = std::make_unique<TMainForm>(resources.Open(),
                                           LauncherPlace{resources.folder(), "launcher"});
        return *form;
    }
    TMainForm& Started() {
        TMainForm& f = Create();
        EXPECT_EQ(f.FormCreate(), 0);
        return f;
    }

    GuiDispatcher dispatcher;
    MessageBoxRecorder boxes;
    LauncherResources resources;
    std::unique_ptr<TMainForm> form;
};

TEST_F(MainFormTest, StartsWithTheFormAndTheEnglishTexts) {
    TMainForm& f = Started();
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(f.size(), QSize(849, 645));
    EXPECT_EQ(f.windowTitle(), "Duskmere");
    EXPECT_EQ(f.texts.Count(), 18u);
    // The status line is looked up from its Tag in the current language's texts.
    EXPECT_EQ(f.lblStatus->Caption(), "Checking files, please wait...");  // its Tag is 1
    EXPECT_EQ(f.fileProgress->Caption(), "File Progress");
    EXPECT_EQ(f.lblStatus->Face(), "Caladea");
    // Disabled until a pass ends, showing the language's disabled pictures.
    EXPECT_FALSE(f.StartBtn->Enabled());
    EXPECT_FALSE(f.FullCheckBtn->Enabled());
    // The numbers passed to LanguageColour are picture ids: 53 and 50 are the disabled pictures in
    // the first language.
    EXPECT_EQ(CentreOf(f.StartBtn->Picture()), LanguageColour(53));
    EXPECT_EQ(CentreOf(f.FullCheckBtn->Picture()), LanguageColour(50));
    EXPECT_EQ(f.StartBtn->geometry(), QRect(346, 549, 158, 36));
    // All three of these start hidden.
    EXPECT_TRUE(f.engBtn->isHidden() && f.secondlangBtn->isHidden() && f.Panel1->isHidden());
}

// Labels, bars and the background picture start a window drag. Buttons do not, even disabled ones,
// but their fully transparent pixels and the space of a hidden button do.
TEST_F(MainFormTest, DragsFromLabelsBarsAndThePictureButNotFromButtonsOrTheNewsRectangle) {
    TMainForm& f = Started();
    struct Case {
        QPoint p;
        bool drag;
        const char* where;
    } cases[] = {
        {{100, 455}, true, "the label fileProgress"},
        {{300, 475}, true, "the bar file_progress"},
        {{610, 490}, true, "downloadStatus"},
        {{400, 300}, true, "the picture"},
        {{800, 15}, false, "the news rectangle"},
        {{700, 545}, true, "an alpha-0 corner pixel of WebsiteBtn"},
        {{710, 550}, false, "WebsiteBtn"},
        {{400, 560}, false, "StartBtn, even while it is disabled"},
        {{725, 15}, true, "where the hidden ForumBtn would be"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.IsDragAt(c.p), c.drag) << c.where;
    }
    // A press on an enabled button goes to the button, never to the window.
    f.show();
    EXPECT_EQ(f.childAt(710, 550), f.WebsiteBtn);
    // A click on a transparent pixel of a button goes past the button to the window.
    EXPECT_NE(f.childAt(700, 545), f.WebsiteBtn) << "its alpha-0 pixels are not part of it";
}

TEST_F(MainFormTest, TheWindowIsThePicturesVisiblePixels) {
    TMainForm& f = Started();
    EXPECT_FALSE(f.Shape().contains(QPoint(0, 0)));
    // Any pixel with alpha above zero is part of the window's shape.
    EXPECT_TRUE(f.Shape().contains(QPoint(1, 300))) << "a soft edge pixel with alpha > 0";
    EXPECT_TRUE(f.Shape().contains(QPoint(400, 300)));
    EXPECT_FALSE(f.Shape().contains(QPoint(848, 10))) << "the news rectangle while no view shows";
    const auto* row = reinterpret_cast<const QRgb*>(f.Picture().constScanLine(300));
    // The picture is held premultiplied, so each colour channel is scaled by 12/255 through
    // MulDiv255.
    EXPECT_EQ(row[1], qRgba(MulDiv255(41, 12), MulDiv255(30, 12), MulDiv255(90, 12), 12));
}

TEST_F(MainFormTest, APictureWithoutAlphaIsOpaqueAndASmallerOneCutsTheControls) {
    QImage small(500, 400, QImage::Format_RGB32);
    small.fill(qRgb(20, 30, 40));
    resources.SetBackground(small);
    TMainForm& f = Started();
    // The form takes the picture's size.
    EXPECT_EQ(f.size(), QSize(500, 400));
    // A picture with no alpha channel gives a shape covering the whole rectangle.
    EXPECT_EQ(f.Shape(), QRegion(0, 0, 500, 400));
    const auto* row = reinterpret_cast<const QRgb*>(f.Picture().constScanLine(0));
    EXPECT_EQ(row[0], qRgba(20, 30, 40, 255));
    // The bars, labels and most buttons lie outside: cut, and painting is none the worse.
    f.show();
    EXPECT_EQ(f.grab().toImage().size(), QSize(500, 400));
    // The bar keeps its designed geometry past the 500-pixel edge (94 + 661 = 755), so it is cut
    // rather than moved.
    EXPECT_EQ(f.file_progress->geometry(), QRect(94, 468, 661, 18));
}

TEST_F(MainFormTest, StartUpFailuresEndWithOneAfterTheirMessage) {
    struct Case {
        const char* what;
        std::function<void(LauncherResources&)> damage;
        std::vector<std::string> captions;
        std::string text;
    } cases[] = {
        {"no settings record",
         [](LauncherResources& r) { r.DropSettings(); },
         {"Error"},
         "No settings. Please use Kitforge.exe"},
        {"no font resource",
         [](LauncherResources& r) { r.editor().Remove(ResourceType::RCData, "CAMBRIA"); },
         {"FindResource"},
         "Failure"},
        {"a font resource that is no font",
         [](LauncherResources& r) {
             r.editor().Set(ResourceType::RCData, "CAMBRIA", "not a font");
         },
         {"AddFontMemResourceEx"},
         "Failure"},
        {"a language block without its last line",
         [](LauncherResources& r) { r.editor().Remove(ResourceType::String, 117); },
         {"Error"},
         "the language texts at id 100 among the resources of "},
    };
    // Each case damages fresh resources, so one failure cannot hide another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LauncherResources damaged;
        c.damage(damaged);
        MessageBoxRecorder recorder;
        TMainForm f(damaged.Open(), LauncherPlace{damaged.folder(), "launcher"});
        EXPECT_EQ(f.FormCreate(), 1);
        // The recorder checks the exact list of captions, not just the first.
        EXPECT_EQ(recorder.captions(), c.captions);
        ASSERT_FALSE(recorder.boxes().empty());
        EXPECT_THAT(recorder.boxes()[0].text, HasSubstr(c.text));
    }
}

TEST_F(MainFormTest, AMissingImagePackEndsTheProcessWithOne) {
    resources.editor().Remove(ResourceType::RCData, 1);
    TMainForm& f = Create();
    // With the catcher in place, the request to end the process arrives as a ProcessExitRequested
    // exception carrying the exit code.
    ExitHookCatcher exits;
    try {
        f.FormCreate();
        // Reached only if FormCreate returned instead of ending the process.
        FAIL() << "the launcher went on without its image pack";
    } catch (const ProcessExitRequested& exit) {
        EXPECT_EQ(exit.code, 1);
    }
}

// A positive Tag selects that text line again after a switch, and a negative Tag selects line -Tag
// with the saved argument put in. Tag 0 keeps the caption. The picture ids shift by languageBase,
// so 53 becomes 153.
TEST_F(MainFormTest, ALanguageSwitchRebuildsTheStatusLineFromItsTag) {
    TMainForm& f = Started();
    struct Case {
        int tag;
        std::string argument;
        std::string caption;  // before the switch
        std::string arabic;
        std::string english;  // after switching back
    } cases[] = {
        {7, "", "All files are up to date, You may start the game", "جميع الملفات محدثة",
         "All files are up to date, You may start the game"},
        {-4, "data\\a b.txt", "Downloading data\\a b.txt", "تحميل data\\a b.txt",
         "Downloading data\\a b.txt"},
        {0, "", "a caption of its own", "a caption of its own", "a caption of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        f.lblStatus->SetTag(c.tag);
        f.lblStatus->SetTagArgument(c.argument);
        f.lblStatus->SetCaption(c.caption);
        f.lblStatus->SetFace("Sans");
        f.secondlangBtnClick();
        // The second language sets languageBase to 100.
        EXPECT_EQ(f.languageBase, 100);
        EXPECT_EQ(f.lblStatus->Caption(), c.arabic);
        // Tag 0 leaves the caption and the label faces alone, the rest changes all the same.
        EXPECT_EQ(f.lblStatus->Face(), c.tag == 0 ? "Sans" : "Caladea");
        EXPECT_EQ(f.fileProgress->Caption(), "حميل");
        EXPECT_EQ(CentreOf(f.StartBtn->Picture()), LanguageColour(153));
        // The up picture's id also shifts by the base, from 51 to 151.
        EXPECT_EQ(CentreOf(f.FullCheckBtn->UpPict().Image()), LanguageColour(151));
        EXPECT_EQ(f.texts.Line(7), "جميع الملفات محدثة");
        f.engBtnClick();
        // Switching back rebuilds the same caption from the Tag.
        EXPECT_EQ(f.lblStatus->Caption(), c.english);
        EXPECT_EQ(f.fileProgress->Caption(), "File Progress");
    }
}

TEST_F(MainFormTest, TheLanguageButtonsSwitchWhenShownAndEnabled) {
    TMainForm& f = Started();
    for (TImgBtn* button : {f.engBtn, f.secondlangBtn}) {
        // Clicks reach the language buttons only once they are shown and enabled.
        button->show();
        button->SetEnabled(true);
    }
    f.show();
    QTest::mouseClick(f.secondlangBtn, Qt::LeftButton);
    EXPECT_EQ(f.languageBase, 100);
    EXPECT_EQ(f.totalProgress->Caption(), "جاري ال");
    QTest::mouseClick(f.engBtn, Qt::LeftButton);
    EXPECT_EQ(f.languageBase, 0);
    EXPECT_EQ(f.totalProgress->Caption(), "Total Progress");
}

TEST_F(MainFormTest, TheLanguageShownAlreadyChangesNothingAndEnabledButtonsShowTheirUpPicture) {
    TMainForm& f = Started();
    f.StartBtn->SetEnabled(true);
    f.fileProgress->SetCaption("untouched");
    f.engBtnClick();  // English already
    // The form is English already, so the English button leaves the labels as they are.
    EXPECT_EQ(f.fileProgress->Caption(), "untouched");
    f.secondlangBtnClick();
    // An enabled button shows its up picture (54 shifted to 154), while the disabled one keeps its
    // disabled picture (50 shifted to 150).
    EXPECT_EQ(CentreOf(f.StartBtn->Picture()), LanguageColour(154));
    EXPECT_EQ(CentreOf(f.FullCheckBtn->Picture()), LanguageColour(150));
}

TEST_F(MainFormTest, APassReportsOntoTheRealControlsInItsOrder) {
    TMainForm& f = Started();
    FakeTaskbar taskbar;
    // The form holds this pointer only until the end of the test, which sets it back to null
    // before the FakeTaskbar is destroyed.
    f.taskbar = &taskbar;
    TDownloaderThread pass(true,
                           MakeDownloadSettings(f.appSettings, {resources.folder(), "launcher"},
                                                f.Controls(), &f.texts, false, false),
                           &f.taskbar, &f.appSettings.lastTimestamp);
    pass.SetTotalPosition(40);
    // The task bar got 40 of 100 because the position was applied while the bar's maximum was
    // still 100; the later maximum of 80 sends no new task-bar value.
    pass.SetTotalMax(80);  // applied after the task bar has its value
    pass.SetFileMax(10);
    pass.SetFilePosition(5);
    pass.SetStatusWithArgument(4, "data\\x.pak", true);
    pass.SetSizeText("1 MB of 2 MB (50%)");
    pass.SetSpeedText("2.0 MB/s");
    // The reports are checked only after HandOff.
    pass.HandOff();
    EXPECT_EQ(f.total_progress->Position(), 40);
    EXPECT_EQ(f.total_progress->Max(), 80);
    EXPECT_THAT(taskbar.values, ElementsAre(std::make_pair(int64_t(40), int64_t(100))));
    EXPECT_EQ(f.file_progress->Position(), 5);
    EXPECT_EQ(f.file_progress->Max(), 10);
    // A status with an argument is stored as the negative Tag, together with that argument.
    EXPECT_EQ(f.lblStatus->Tag(), -4);
    EXPECT_EQ(f.lblStatus->TagArgument(), "data\\x.pak");
    EXPECT_EQ(f.lblStatus->Caption(), "Downloading data\\x.pak");
    EXPECT_EQ(f.downloadStatus->Caption(), "1 MB of 2 MB (50%)");
    EXPECT_EQ(f.speedStatus->Caption(), "2.0 MB/s");

    pass.SetButtonsEnabled(true);
    EXPECT_TRUE(f.StartBtn->Enabled());
    // The enabled StartBtn now shows its up picture, id 54.
    EXPECT_EQ(CentreOf(f.StartBtn->Picture()), LanguageColour(54));
    pass.SetDetailVisibility(DetailLabels::Speed, false);
    EXPECT_TRUE(f.speedStatus->isHidden());
    // Only the speed label is hidden; the size label stays visible.
    EXPECT_FALSE(f.downloadStatus->isHidden());
    pass.SetTaskbarState(TaskbarState::Normal);
    EXPECT_THAT(taskbar.states, ElementsAre(TaskbarState::Normal));
    f.taskbar = nullptr;
}

// Runs the event loop until `done` or `seconds` pass.
bool RunUntil(const std::function<bool()>& done, int seconds) {
    QElapsedTimer clock;
    clock.start();
    // Runs the event loop in slices of up to 50 ms, so queued calls and timers fire while waiting.
    while (!done() && clock.elapsed() < seconds * 1000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Checks once more at the end, so a timeout returns false.
    return done();
}

TEST_F(MainFormTest, AWholePassRunsThroughTheEventLoopAndAFullCheckFollows) {
    TempDir repoDir;
    TestRepository repo(repoDir.path() + "repo");
    repo.Set("system\\game.bin", {"game", false, false, 10.0});
    repo.Set("data\\a.txt", {"a", false, false, 11.0});
    // Publishes both files, and the server serves them from the repository's root.
    repo.Publish();
    TestServer server(repo.root());
    // These resources point the launcher at the local server's address.
    LauncherResources served(server.BaseAddress());
    form = std::make_unique<TMainForm>(served.Open(), LauncherPlace{served.folder(), "launcher"});
    TMainForm& f = *form;
    ASSERT_EQ(f.FormCreate(), 0);
    f.show();
    f.StartFirstPass();
    ASSERT_TRUE(RunUntil([&] { return f.updateThread->Finished() && f.StartBtn->Enabled(); }, 60));
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(f.lblStatus->Caption(), "Download complete, You may start the game");
    // When the pass ends, the total bar reads 1 of 1.
    EXPECT_EQ(f.total_progress->Position(), 1);
    EXPECT_EQ(f.total_progress->Max(), 1);
    EXPECT_TRUE(f.downloadStatus->isHidden());
    EXPECT_EQ(ReadFileOrEmpty(served.folder() + "data/a.txt"), "a");
    // A finished pass stores a timestamp greater than zero in the settings.
    EXPECT_GT(f.appSettings.lastTimestamp, 0.0);

    QTest::mouseClick(f.FullCheckBtn, Qt::LeftButton);
    // A full check disables StartBtn at once, before its own pass runs.
    EXPECT_FALSE(f.StartBtn->Enabled());
    ASSERT_TRUE(RunUntil([&] { return f.updateThread->Finished() && f.StartBtn->Enabled(); }, 60));
    // The second pass finds the files just downloaded and reports them up to date.
    EXPECT_EQ(f.lblStatus->Caption(), "All files are up to date, You may start the game");
}

// A thread object that queues a call for the main thread and then ends.
class QueueingThread : public TThread {
public:
    explicit QueueingThread(std::atomic<int>& ran) : ran_(ran) {}
    // Shutdown runs in the destructor, so destroying the object ends its thread.
    ~QueueingThread() override { Shutdown(); }

protected:
    void Execute() override {
        // Execute only queues the call, which runs later on the main thread when the event loop
        // gets to it.
        Queue([this] { ++ran_; });
    }

private:
    // The counter belongs to the test and must outlive both threads.
    std::atomic<int>& ran_;
};

TEST(GuiDispatcherTest, RunsCallsFromTheEventLoopAndDropsThoseOfAGoneThread) {
    GuiDispatcher dispatcher;
    SetMainThreadDispatcher(&dispatcher);
    std::atomic<int> ran{0};
    {
        QueueingThread kept(ran);
        kept.Start();
        while (!kept.Finished()) {
            std::this_thread::yield();
        }
        // The call from the kept thread runs once the event loop processes it.
        ASSERT_TRUE(RunUntil([&] { return ran == 1; }, 10));

        auto gone = std::make_unique<QueueingThread>(ran);
        gone->Start();
        while (!gone->Finished()) {
            std::this_thread::yield();
        }
        // Destroying the thread object before its queued call runs must drop that call.
        gone.reset();  // before the event loop has run its call
    }
    // One more second of events shows the dropped call never runs.
    RunUntil([] { return false; }, 1);
    EXPECT_EQ(ran, 1);

    std::atomic<bool> synchronized{false};
    // Synchronize blocks the worker until the main thread's event loop has run the call.
    std::thread worker([&] { TThread::Synchronize([&] { synchronized = true; }); });
    EXPECT_TRUE(RunUntil([&] { return synchronized.load(); }, 10));
    worker.join();
    SetMainThreadDispatcher(nullptr);
}

TEST(GuiMessageBoxTest, ABoxAskedForOnAnotherThreadBlocksOnlyThatThread) {
    GuiDispatcher dispatcher;
    SetMainThreadDispatcher(&dispatcher);
    GuiMessageBox sink;
    IMessageBoxSink* previous = SetMessageBoxSink(&sink);
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        // The message box is called with the text first and the caption second.
        MessageBox("FILE IN USE!", "13", MessageIcon::Error);
        returned = true;
    });
    // The box runs the main thread's events while it is open: this timer finds and closes it.
    QString seen;
    bool blockedWhileShown = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = box->windowTitle() + ": " + box->text();
            // If the worker has not returned while the box is open, the box blocked the calling
            // thread while the main loop kept running.
            blockedWhileShown = !returned;
            box->accept();
        }
    });
    closer.start(20);
    EXPECT_TRUE(RunUntil([&] { return returned.load(); }, 20));
    worker.join();
    EXPECT_EQ(seen, "13: FILE IN USE!");
    EXPECT_TRUE(blockedWhileShown);
    // The previous message-box sink and the dispatcher are put back for the tests that follow.
    SetMessageBoxSink(previous);
    SetMainThreadDispatcher(nullptr);
}

}  // namespace
