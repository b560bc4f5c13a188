// The window's ways out on Qt's offscreen platform: the link buttons, the shortcut written at
// start, the start button's end, and the news view's decisions (with a stand-in view; the real
// web engine is tested end to end).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "platform/Dispatcher.h"
#include "skin/ImgBtn.h"
#include "window/GuiDispatcher.h"
#include "window/LauncherIcon.h"
#include "window/MainForm.h"
#include "window/WindowTestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

}  // namespace

// Stands in for the default browser: records the addresses handed to it.
class BrowserRecorder : public QObject {
    Q_OBJECT
public:
    // Makes this object the handler for http, https and file, so that QDesktopServices::openUrl
    // calls the slot named "Open" on it, which has to match the Q_INVOKABLE method below.
    BrowserRecorder() {
        QDesktopServices::setUrlHandler("http", this, "Open");
        QDesktopServices::setUrlHandler("https", this, "Open");
        QDesktopServices::setUrlHandler("file", this, "Open");
    }
    // All three schemes are unset, so no later test hands an address to this object after it is
    // destroyed.
    ~BrowserRecorder() override {
        for (const char* scheme : {"http", "https", "file"}) {
            QDesktopServices::unsetUrlHandler(scheme);
        }
    }
    // Each address is stored as its string form in call order; the ElementsAre checks rely on that
    // order.
    Q_INVOKABLE void Open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
    std::vector<std::string> opened;
};

namespace {

// A news view without a web engine: a plain widget and the address it was sent to.
class FakeNewsView : public INewsView {
public:
    // The widget starts hidden, which is the state the form is checked for until the first page is
    // complete.
    explicit FakeNewsView(QWidget* parent) : widget_(new QWidget(parent)) { widget_->hide(); }
    ~FakeNewsView() override { delete widget_; }
    QWidget* Widget() override { return widget_; }
    // Only records the address; the test also sets location directly to choose what LocationURL
    // returns.
    void Navigate(const QUrl& url) override { location = url; }
    QUrl LocationURL() const override { return location; }
    QUrl location;

private:
    QWidget* widget_;
};

class WaysOutTest : public ::testing::Test {
protected:
    // The destructor resets the form before clearing the dispatcher, so the dispatcher stays
    // registered while the form is destroyed.
    WaysOutTest() { SetMainThreadDispatcher(&dispatcher); }
    ~WaysOutTest() override {
        form.reset();
        SetMainThreadDispatcher(nullptr);
    }

    // Writes the resources as they stand and starts a form from them, so settings have to be
    // changed before this call; calling it again replaces the form.
    TMainForm& Started() {
        form = std::make_unique<TMainForm>(resources.Open(),
                                           LauncherPlace{resources.folder(), "launcher"});
        // FormCreate returning 0 counts as a successful start.
        EXPECT_EQ(form->FormCreate(), 0);
        return *form;
    }

    GuiDispatcher dispatcher;
    MessageBoxRecorder boxes;
    LauncherResources resources;
    std::unique_ptr<TMainForm> form;
};

TEST_F(WaysOutTest, LinkButtonsOpenTheirAddressesAndAnEmptyOneOpensNothing) {
    Settings& settings = resources.settings();
    settings.forumAddress = u"";
    settings.facebookAddress = u"https://facebook.example/duskmere";
    settings.websiteAddress = u"https://duskmere.example/";
    settings.shopAddress = u"https://duskmere.example/shop";
    settings.discordAddress = u"https://discord.example/invite/dusk";
    settings.extraFieldCount = 6;
    TMainForm& f = Started();
    BrowserRecorder browser;

    // The layout's states: the website and Discord buttons are there, the rest is not.
    EXPECT_TRUE(!f.WebsiteBtn->isHidden() && f.WebsiteBtn->Enabled());
    EXPECT_TRUE(!f.DiscordBtn->isHidden() && f.DiscordBtn->Enabled());
    for (TImgBtn* hidden : {f.ForumBtn, f.FbBtn, f.AccountBtn}) {
        EXPECT_TRUE(hidden->isHidden() && !hidden->Enabled()) << hidden->objectName().toStdString();
    }
    f.show();
    // Real clicks only reach the buttons because the form is shown; (12, 12) lies outside the 3 x
    // 3 alpha-0 corner of the website button's picture.
    QTest::mouseClick(f.WebsiteBtn, Qt::LeftButton, {}, QPoint(12, 12));
    QTest::mouseClick(f.DiscordBtn, Qt::LeftButton, {}, QPoint(9, 9));
    // The handlers of the hidden buttons are called directly: with the forum address empty, the
    // forum handler opens nothing, while the Facebook and account handlers still open their
    // addresses.
    f.ForumBtnClick();
    f.FbBtnClick();
    f.AccountBtnClick();
    // The account button opens the shop address, which comes last.
    EXPECT_THAT(browser.opened,
                ElementsAre("https://duskmere.example/", "https://discord.example/invite/dusk",
                            "https://facebook.example/duskmere", "https://duskmere.example/shop"));
}

TEST_F(WaysOutTest, TheStartWritesTheShortcutAndTheIconWhileNoShortcutIsOff) {
    // HOME points at a temporary folder that has a Desktop folder, and the XDG variables are
    // removed, so both places for the entry are taken from HOME.
    TempDir home;
    std::filesystem::create_directories(home.path() + "Desktop");
    const char* savedHome = std::getenv("HOME");
    const std::string oldHome = savedHome ? savedHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    // The icon resource is what ends up copied to .launcher-icon.png.
    resources.editor().Set(ResourceType::RCData, kIconResource, "icon bytes");

    struct Case {
        bool noShortcut;
        std::u16string name;
        bool written;
    } cases[] = {{true, u"Play Test", false}, {false, u"", false}, {false, u"Play Test", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.noShortcut);
        resources.settings().noShortcut = c.noShortcut;
        resources.settings().shortcutName = c.name;
        Started();
        const bool onDesktop = std::filesystem::exists(home.path() + "Desktop/Play Test.desktop");
        const bool inMenu =
            std::filesystem::exists(home.path() + ".local/share/applications/Play Test.desktop");
        EXPECT_EQ(onDesktop, c.written);
        EXPECT_EQ(inMenu, c.written);
        // The form is destroyed after each case, so every Started() begins with a fresh form.
        form.reset();
    }
    // After the loop, only the file from the third case is on the desktop.
    const std::string entry = ReadFileOrEmpty(home.path() + "Desktop/Play Test.desktop");
    // The entry points at the launcher file in the resources' folder and runs from that folder.
    EXPECT_THAT(entry, HasSubstr("\nExec=" + resources.folder() + "launcher\n"));
    EXPECT_THAT(entry, HasSubstr("\nPath=" + resources.folder() + "\n"));
    EXPECT_THAT(entry, HasSubstr("\nIcon=" + resources.folder() + ".launcher-icon.png\n"));
    EXPECT_EQ(ReadFileOrEmpty(resources.folder() + ".launcher-icon.png"), "icon bytes");
    // No message box is shown in any of the three starts.
    EXPECT_THAT(boxes.boxes(), IsEmpty());
    ::setenv("HOME", oldHome.c_str(), 1);
}

TEST_F(WaysOutTest, TheStartButtonClosesTheLauncherAlsoWhenTheGameCannotStart) {
    // The error below shows the backslash turned into "/" and the path taken relative to the
    // launcher's folder.
    resources.settings().gamePath = u"system\\absent.bin";
    TMainForm& f = Started();
    // While ExitHookCatcher is alive, the exit the start button asks for arrives as a
    // ProcessExitRequested exception that carries the code.
    ExitHookCatcher exits;
    ::testing::internal::CaptureStderr();
    int code = -1;
    try {
        f.StartBtnClick();
    } catch (const ProcessExitRequested& exit) {
        code = exit.code;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The launcher exits with code 0 even though the game did not start.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, "launcher: cannot start the game " + resources.folder() +
                       "system/absent.bin: No such file or directory\n");
}

// Runs the event loop for a moment.
void Settle() {
    // Events are processed for 200 ms, at most 20 ms in each call, so work posted by the form
    // (such as a message box) is delivered before the checks.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 200) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

TEST_F(WaysOutTest, TheNewsViewShowsItsFirstPageAndHandsEverythingLaterToTheBrowser) {
    TMainForm& f = Started();
    f.show();
    BrowserRecorder browser;
    // The form takes ownership of the view through newsView.
    auto* view = new FakeNewsView(&f);
    f.newsView.reset(view);
    // Set directly, since nothing here calls Navigate; the box further down shows this address.
    view->location = QUrl("http://127.0.0.1:8080/news/today");
    // In TestBackground, edge = min(848, 10, 0, 634) = 0 here, so alpha is 0 and the point belongs
    // to the shape only through the news view.
    const QPoint inNews(848, 10);  // outside the picture's visible pixels

    // While the first page loads (redirections included) everything goes on in the view.
    EXPECT_TRUE(f.NewsBeforeNavigate(QUrl("http://127.0.0.1:8080/news"), true));
    EXPECT_TRUE(f.NewsBeforeNavigate(QUrl("http://127.0.0.1:8080/news/today"), true));
    // A new window asked for before loading is complete brings no box.
    f.NewsNewWindow();
    Settle();
    EXPECT_TRUE(view->Widget()->isHidden());
    // The hidden view's rectangle is not yet part of the window's shape.
    EXPECT_FALSE(f.Shape().contains(inNews));
    EXPECT_THAT(browser.opened, IsEmpty());
    EXPECT_THAT(boxes.boxes(), IsEmpty());

    // Completing the document sets newsLoaded, shows the view, adds its rectangle to the shape and
    // makes presses there non-dragging.
    f.NewsDocumentComplete();
    EXPECT_TRUE(f.newsLoaded);
    EXPECT_FALSE(view->Widget()->isHidden());
    EXPECT_TRUE(f.Shape().contains(inNews));
    EXPECT_FALSE(f.IsDragAt(inNews));

    // From now on: cancelled, and web addresses go to the browser.
    EXPECT_FALSE(f.NewsBeforeNavigate(QUrl("https://duskmere.example/patch-notes"), true));
    EXPECT_FALSE(f.NewsBeforeNavigate(QUrl("http://ads.example/frame"), false));
    // A file address is cancelled without being handed on, although the recorder would accept the
    // file scheme.
    EXPECT_FALSE(f.NewsBeforeNavigate(QUrl("file:///etc/passwd"), true));
    EXPECT_THAT(browser.opened,
                ElementsAre("https://duskmere.example/patch-notes", "http://ads.example/frame"));

    // A new window: refused, with the view's own address in the box.
    f.NewsNewWindow();
    Settle();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, "NewWindow2");
    EXPECT_EQ(boxes.boxes()[0].text, "http://127.0.0.1:8080/news/today");
    EXPECT_EQ(boxes.boxes()[0].icon, MessageIcon::Information);
}

TEST_F(WaysOutTest, TheRecordsNewsRectangleReplacesThePanels) {
    // The rectangle is X,Y,W,H: this one gives Panel1 the geometry (100, 100, 300, 200).
    resources.settings().newsRect = u"100,100,300,200";
    resources.settings().extraFieldCount = 7;
    TMainForm& f = Started();
    EXPECT_EQ(f.Panel1->geometry(), QRect(100, 100, 300, 200));
    EXPECT_FALSE(f.IsDragAt({200, 200})) << "a press on the news view does not drag";
    // (800, 15) lies in the panel's default rectangle, 772,8 with size 752 x 21, which no longer
    // takes presses away from the picture.
    EXPECT_TRUE(f.IsDragAt({800, 15})) << "the panel's own rectangle is picture again";
    form.reset();

    // A width and height of 0 are refused with one line on stderr, and Panel1 keeps that default
    // rectangle.
    resources.settings().newsRect = u"100,100,0,0";
    ::testing::internal::CaptureStderr();
    TMainForm& g = Started();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("the news rectangle \"100,100,0,0\" is not X,Y,W,H"));
    EXPECT_EQ(g.Panel1->geometry(), QRect(772, 8, 752, 21));
}

TEST_F(WaysOutTest, ANewsAddressWithoutTheViewsModuleIsIgnoredWithOneLine) {
    resources.settings().newsAddress = u"http://127.0.0.1:1/news";
    // With extraFieldCount at 1, CreateNewsView leaves newsView empty despite the news address.
    resources.settings().extraFieldCount = 1;
    TMainForm& f = Started();
    ::testing::internal::CaptureStderr();
    f.CreateNewsView();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.newsView, nullptr);
    EXPECT_THAT(err, HasSubstr("launcher: the news address is ignored: "));
    // Exactly one line is printed for the ignored address.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace

#include "WaysOutTest.moc"
