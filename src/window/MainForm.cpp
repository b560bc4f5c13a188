/*
 * TMainForm is the frameless launcher window. The constructor builds the widgets from the
 * FormControls table and wraps bars and buttons in the adapters the update pass drives. FormCreate
 * must run next: it loads settings and fonts, and makes the shortcut. It then waits for the
 * decoded pictures, sizes the window to the background and applies the pictures and language. Last
 * it builds the window and control masks and connects the task bar. StartFirstPass then runs the
 * pass on updateThread. Painting copies the background picture; the first paint schedules the news
 * view. Button clicks go through Guarded, and presses on drag areas move the window.
 */
#include "window/MainForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>

#include "platform/Exception.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "skin/ALProgressBar.h"
#include "skin/ImgBtn.h"
#include "skin/Picture.h"
#include "update/DownloaderThread.h"
#include "update/StringTable.h"
#include "window/ColourKeyEffect.h"
#include "window/DesktopShortcut.h"
#include "window/FontResource.h"
#include "window/GameLaunch.h"
#include "window/Label.h"
#include "window/LauncherEntryTaskbar.h"
#include "window/LauncherIcon.h"
#include "window/NewsViewModule.h"
#include "window/StartupImages.h"
#include "window/WindowShape.h"

namespace {

// A picture of the form: RCDATA "<control>.<property>", empty when the launcher has none.
TPicture FormPicture(const StartupImages& startup, const char* control, const char* property) {
    // The key joins control and property: "CloseBtn" and "OverPict" give "CloseBtn.OverPict". A
    // missing key yields an empty TPicture.
    const auto found = startup.formPictures.find(std::string(control) + "." + property);
    return found == startup.formPictures.end() ? TPicture() : found->second;
}

}  // namespace

TMainForm::TMainForm(const ResourceModule& resources, LauncherPlace place,
                     std::unique_ptr<StartupImages> startup)
    : resources_(resources), place_(std::move(place)), startup_(std::move(startup)) {
    // A caller may hand in images whose decoding has already begun. Otherwise it starts here, so
    // it overlaps the settings and font work in FormCreate before Wait.
    if (!startup_) {
        startup_ = std::make_unique<StartupImages>(resources_, languageBase);
        startup_->StartDecoding();
    }
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    // With the frameless flag, the picture's transparent pixels show the desktop.
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(kFormCaption);
    // The form's size holds only until FormCreate resizes the window to the picture.
    setFixedSize(kFormWidth, kFormHeight);
    CreateControls();
    // The adapters need the widget pointers that CreateControls looks up, so they must come after
    // it.
    fileBar_ = std::make_unique<BarControl>(file_progress);
    totalBar_ = std::make_unique<BarControl>(total_progress);
    startButton_ = std::make_unique<ButtonControl>(StartBtn);
    fullCheckButton_ = std::make_unique<ButtonControl>(FullCheckBtn);
}

TMainForm::~TMainForm() {
    // The news view reports to the window, and the pass to the controls and the adapters:
    // both go first.
    newsView.reset();
    updateThread.reset();
}

void TMainForm::CreateControls() {
    // Widgets are created in table order, so Qt stacks each one above those before it.
    for (const ControlSpec& spec : FormControls()) {
        QWidget* widget = nullptr;
        switch (spec.kind) {
            case ControlKind::Image:
                // Skips the code below as well: image specs get no widget, no effect and no entry
                // in controls_.
                continue;  // the picture is the window's own
            case ControlKind::ProgressBar: {
                auto* bar = new TALProgressBar(this);
                bar->setGeometry(spec.bounds);
                bar->SetPeakX(spec.peakOffsetX);
                bar->SetMax(spec.max);
                bar->SetTag(spec.tag);
                widget = bar;
                break;
            }
            case ControlKind::Button: {
                auto* button = new TImgBtn(this);
                button->setObjectName(spec.name);
                button->setGeometry(spec.bounds);
                button->SetAutoSize(true);
                button->SetFramesCount(spec.framesCount);
                button->SetInterval(spec.interval);
                button->SetTag(spec.tag);
                widget = button;
                break;
            }
            case ControlKind::Label: {
                auto* label = new TLabel(this);
                label->setGeometry(spec.bounds);
                // Every label starts in the form's face at its own pixel height; SetFace can later
                // change the face alone.
                QFont font(kFormFontFace);
                font.setPixelSize(spec.fontHeight);
                font.setStyleStrategy(QFont::PreferAntialias);
                label->setFont(font);
                label->SetColour(QColor::fromRgb(spec.colour));
                label->SetAlignRight(spec.alignRight);
                label->SetCaption(spec.caption);
                label->SetTag(spec.tag);
                widget = label;
                break;
            }
            case ControlKind::Panel:
                widget = new QWidget(this);
                widget->setGeometry(spec.bounds);
                break;
        }
        widget->setObjectName(spec.name);
        widget->setHidden(!spec.visible);
        // Pure white drawn by any control shows the picture beneath.
        widget->setGraphicsEffect(new ColourKeyEffect(widget));
        controls_.push_back({&spec, widget});
    }

    // A linear search by name that yields nullptr when no control has it. The static_casts below
    // rely on each name's kind in the table matching the pointer type.
    auto find = [this](const char* name) {
        for (const FormControl& control : controls_) {
            if (qstrcmp(control.spec->name, name) == 0) {
                return control.widget;
            }
        }
        return static_cast<QWidget*>(nullptr);
    };
    file_progress = static_cast<TALProgressBar*>(find("file_progress"));
    CloseBtn = static_cast<TImgBtn*>(find("CloseBtn"));
    total_progress = static_cast<TALProgressBar*>(find("total_progress"));
    MinBtn = static_cast<TImgBtn*>(find("MinBtn"));
    ForumBtn = static_cast<TImgBtn*>(find("ForumBtn"));
    FbBtn = static_cast<TImgBtn*>(find("FbBtn"));
    downloadStatus = static_cast<TLabel*>(find("downloadStatus"));
    StartBtn = static_cast<TImgBtn*>(find("StartBtn"));
    FullCheckBtn = static_cast<TImgBtn*>(find("FullCheckBtn"));
    lblStatus = static_cast<TLabel*>(find("lblStatus"));
    engBtn = static_cast<TImgBtn*>(find("engBtn"));
    secondlangBtn = static_cast<TImgBtn*>(find("secondlangBtn"));
    speedStatus = static_cast<TLabel*>(find("speedStatus"));
    fileProgress = static_cast<TLabel*>(find("fileProgress"));
    totalProgress = static_cast<TLabel*>(find("totalProgress"));
    WebsiteBtn = static_cast<TImgBtn*>(find("WebsiteBtn"));
    AccountBtn = static_cast<TImgBtn*>(find("AccountBtn"));
    DiscordBtn = static_cast<TImgBtn*>(find("DiscordBtn"));
    Panel1 = find("Panel1");

    const std::pair<TImgBtn*, void (TMainForm::*)()> handlers[] = {
        {CloseBtn, &TMainForm::CloseBtnClick},     {MinBtn, &TMainForm::MinBtnClick},
        {ForumBtn, &TMainForm::ForumBtnClick},     {FbBtn, &TMainForm::FbBtnClick},
        {StartBtn, &TMainForm::StartBtnClick},     {FullCheckBtn, &TMainForm::FullCheckBtnClick},
        {engBtn, &TMainForm::engBtnClick},         {secondlangBtn, &TMainForm::secondlangBtnClick},
        {WebsiteBtn, &TMainForm::WebsiteBtnClick}, {AccountBtn, &TMainForm::AccountBtnClick},
        {DiscordBtn, &TMainForm::DiscordBtnClick},
    };
    for (const auto& [button, handler] : handlers) {
        connect(button, &TImgBtn::clicked, this,
                [this, handler] { Guarded([&] { (this->*handler)(); }); });
    }
}

void TMainForm::SetFormPictures() {
    for (const FormControl& control : controls_) {
        const ControlSpec& spec = *control.spec;
        if (spec.kind == ControlKind::ProgressBar) {
            auto* bar = static_cast<TALProgressBar*>(control.widget);
            // A missing resource gives an empty image for that part of the bar.
            bar->SetBackground(FormPicture(*startup_, spec.name, "Background").Image());
            bar->SetBar(FormPicture(*startup_, spec.name, "Bar").Image());
            bar->SetPeak(FormPicture(*startup_, spec.name, "Peak").Image());
            // Pictures stored in the form do not resize the control.
            bar->setGeometry(spec.bounds);
        } else if (spec.kind == ControlKind::Button) {
            auto* button = static_cast<TImgBtn*>(control.widget);
            button->SetOverPict(FormPicture(*startup_, spec.name, "OverPict"));
            button->SetDownPict(FormPicture(*startup_, spec.name, "DownPict"));
            button->SetUpPict(FormPicture(*startup_, spec.name, "UpPict"));
            button->SetDisPict(FormPicture(*startup_, spec.name, "DisPict"));
            const TPicture shown = FormPicture(*startup_, spec.name, "Picture");
            // Picture is replaced only when a resource exists, so a button without one keeps what
            // it had.
            if (!shown.IsEmpty()) {
                button->SetPicture(shown);
            }
            // Only disables: an enabled spec leaves the button's state as it is.
            if (!spec.enabled) {
                button->SetEnabled(false);
            }
        }
    }
}

int TMainForm::FormCreate() {
    // Returns 0 on success and 1 on any failure that does not exit or throw.
    if (!LoadSettings()) {
        return 1;
    }
    if (!appSettings.noShortcut) {
        // The shortcut is made before the fonts and pictures are ready; an empty shortcut name
        // makes nothing.
        MakeDesktopShortcut(Utf16ToUtf8(appSettings.shortcutName), place_.folder, "Play Duskmere");
    }
    // The fonts need no pictures: they are loaded while the pictures are still being decoded.
    if (!LoadFonts()) {
        return 1;
    }
    // Blocks until the decoding thread has finished, successful or not.
    startup_->Wait();
    if (!startup_->packError.empty()) {
        std::fprintf(stderr, "image pack: %s\n", startup_->packError.c_str());
        // A broken image pack ends the process with 1, while a bad background throws to the
        // caller.
        ExitProcess(1);
    }
    pack = std::move(startup_->pack);
    if (!startup_->backgroundError.empty()) {
        throw Exception(startup_->backgroundError);
    }
    // Only the premultiplied picture is kept: the window paints nothing else.
    picture_ = startup_->picture;
    opaque_ = startup_->opaque;
    // The window takes the picture's size; controls outside it are cut.
    setFixedSize(picture_.size());
    SetFormPictures();
    ApplyLanguage("");
    // The news rectangle the record gives replaces the panel's own, for the view, the region
    // and the drag areas alike.
    if (!appSettings.newsRect.empty()) {
        SettingsRect news;
        // When parsing fails the panel keeps the bounds from the table.
        if (ParseRectangle(appSettings.newsRect, news)) {
            Panel1->setGeometry(news.x, news.y, news.width, news.height);
        } else {
            std::fprintf(stderr,
                         "launcher: the news rectangle \"%s\" is not X,Y,W,H; the "
                         "news panel's own is used\n",
                         Utf16ToUtf8(appSettings.newsRect).c_str());
        }
    }
    // Runs after the pictures, the language and the news rectangle, because ShapeControls reads
    // the final geometry and button pictures.
    BuildShape();
    ConnectTaskbar();
    // Both buttons start disabled here, whatever the table says.
    StartBtn->SetEnabled(false);
    FullCheckBtn->SetEnabled(false);
    hitMask = HitMask(size(), ShapeControls());
    // Everything needed has been moved or copied out. SetFormPictures dereferences startup_, so it
    // cannot run after this.
    startup_.reset();
    newsLoaded = false;
    // The news view is not created here: the first paint schedules it.
    newsPending_ = !appSettings.newsAddress.empty();
    return 0;
}

bool TMainForm::LoadSettings() {
    // The state file is read only when the settings record loaded.
    return LoadSettingsRecord(resources_, {}, appSettings) &&
           LoadStateFile(place_.folder, appSettings);
}

bool TMainForm::LoadFonts() {
    // One font per language block (line 0: "<font resource>|<face>"); every block must hold
    // every line the window and the pass look up.
    for (int base = 0;; base += 100) {
        const std::string line0 = LoadStringResource(resources_, base);
        if (line0.empty()) {
            return true;
        }
        std::vector<std::string> lines;
        if (Status status = LoadLanguageLines(resources_, base, lines); !status.ok()) {
            MessageBox(status.ToString(), "Error", MessageIcon::Error);
            return false;
        }
        // Without a "|", find gives npos and the whole line is the resource name.
        if (!LoadFontResource(resources_, line0.substr(0, line0.find('|')))) {
            return false;
        }
    }
}

std::vector<ShapeControl> TMainForm::ShapeControls() const {
    std::vector<ShapeControl> shapes;
    for (const FormControl& control : controls_) {
        ShapeControl shape;
        shape.bounds = control.widget->geometry();
        shape.visible = !control.widget->isHidden();
        shape.tag = control.spec->tag;
        if (control.spec->kind == ControlKind::Button) {
            shape.isButton = true;
            shape.picture = static_cast<TImgBtn*>(control.widget)->Picture();
        }
        if (control.widget == Panel1) {
            shape.visible = false;  // counted as the news rectangle only
        }
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

void TMainForm::BuildShape() {
    // Computed once from the current geometry; ApplyMask reuses it.
    controlRegion_ = ControlRegion(Panel1->geometry(), ShapeControls());
    // Each control keeps only its part of the region.
    for (const FormControl& control : controls_) {
        const QRect bounds = control.widget->geometry();
        const QRegion part = controlRegion_ & bounds;
        // Only controls partly outside the region get a mask, shifted into the control's own
        // coordinates.
        if (part != QRegion(bounds)) {
            control.widget->setMask(part.translated(-bounds.topLeft()));
        }
    }
    ApplyMask();
}

void TMainForm::ApplyMask() {
    // The news rectangle joins only while a view shows there.
    QRegion region = opaque_ | (controlRegion_ - Panel1->geometry());
    if (newsView && newsLoaded) {
        region |= Panel1->geometry();
    }
    // Clipped to the window, so parts outside its rectangle never count.
    shape_ = region & rect();
    setMask(shape_);
}

void TMainForm::ConnectTaskbar() {
    const QString desktopId = LauncherDesktopId(QString::fromStdU16String(appSettings.shortcutName),
                                                QString::fromStdString(place_.launcherName));
    // Qt expects the id without the suffix: "Launcher.desktop" loses its last 8 characters and
    // becomes "Launcher".
    QGuiApplication::setDesktopFileName(desktopId.chopped(int(qstrlen(".desktop"))));
    // Null when no session bus runs. The pass is given the address of taskbar, so it sees this
    // null too.
    taskbarObject_ = LauncherEntryTaskbar::Connect(desktopId);
    taskbar = taskbarObject_.get();
    if (taskbar) {
        // Any state but Normal hides the progress on the entry.
        taskbar->SetProgressState(TaskbarState::NoProgress);
    }
}

PassControls TMainForm::Controls() {
    PassControls controls;
    controls.statusLabel = lblStatus;
    controls.downloadLabel = downloadStatus;
    controls.speedLabel = speedStatus;
    controls.fileBar = fileBar_.get();
    controls.totalBar = totalBar_.get();
    controls.startButton = startButton_.get();
    controls.fullCheckButton = fullCheckButton_.get();
    return controls;
}

DownloadSettings TMainForm::PassSettings(bool spareFlag, bool fullCheck) {
    // The pass reports to adapters the form owns, which is why the destructor ends the pass first.
    DownloadSettings settings =
        MakeDownloadSettings(appSettings, place_, Controls(), &texts, spareFlag, fullCheck);
    // The window is the program the manifest's self entry names.
    settings.replaceSelf = !place_.launcherName.empty();
    // May be called from the pass thread; the queued call makes quit run on the main thread's
    // event loop.
    settings.requestQuit = [] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    };
    return settings;
}

void TMainForm::StartFirstPass() {
    // The first pass takes the record's spare flag and no full check; the task bar and timestamp
    // are passed by address.
    StartPass(updateThread, PassSettings(appSettings.spareFlag, false), &taskbar,
              &appSettings.lastTimestamp);
}

bool TMainForm::IsDragAt(QPoint p) const {
    return IsDragArea(hitMask, controlRegion_, p);
}

template <typename Handler>
void TMainForm::Guarded(Handler handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        // Only std::exception is caught; anything else leaves the slot.
        ShowException(e);
    }
}

void TMainForm::CloseBtnClick() {
    // At once, also in the middle of a pass: every file is written through a temporary file
    // and renamed into place, so nothing is left half-written.
    ExitProcess(0);
}

void TMainForm::MinBtnClick() {
    showMinimized();
}

void TMainForm::FullCheckBtnClick() {
    StartBtn->SetEnabled(false);
    FullCheckBtn->SetEnabled(false);
    // A full check always runs with the spare flag off.
    StartPass(updateThread, PassSettings(false, true), &taskbar, &appSettings.lastTimestamp);
}

void TMainForm::StartBtnClick() {
    const GameStart start =
        StartGame(place_.folder, appSettings.gamePath, place_.folder + place_.launcherName);
    if (start.outcome == GameStart::Outcome::Failed) {
        std::fprintf(stderr, "launcher: cannot start the game %s\n", start.problem.c_str());
    }
    // The launcher closes whether or not the game started (and started nothing when the game
    // path named the launcher itself).
    ExitProcess(0);
}

void TMainForm::OpenAddress(const std::u16string& address) {
    if (!address.empty()) {
        // An empty address does nothing, and openUrl's result is not checked.
        QDesktopServices::openUrl(QUrl(QString::fromStdU16String(address)));
    }
}

void TMainForm::ForumBtnClick() {
    OpenAddress(appSettings.forumAddress);
}

void TMainForm::FbBtnClick() {
    OpenAddress(appSettings.facebookAddress);
}

void TMainForm::WebsiteBtnClick() {
    OpenAddress(appSettings.websiteAddress);
}

void TMainForm::AccountBtnClick() {
    // The account button opens the record's shop address.
    OpenAddress(appSettings.shopAddress);
}

void TMainForm::DiscordBtnClick() {
    OpenAddress(appSettings.discordAddress);
}

void TMainForm::MakeDesktopShortcut(const std::string& linkName, const std::string& workingFolder,
                                    const std::string& description) {
    if (linkName.empty()) {
        return;
    }
    // The icon file is written only when a shortcut is made.
    const std::string icon = WriteLauncherIcon(resources_, place_.folder);
    CreateDesktopIcon(place_.folder + place_.launcherName, linkName, workingFolder, description,
                      icon, UserShortcutFolders());
}

void TMainForm::CreateNewsView() {
    // Cleared first, so paintEvent cannot schedule a second call.
    newsPending_ = false;
    // At most one view exists, and none is made without a news address.
    if (newsView || appSettings.newsAddress.empty()) {
        return;
    }
    std::string problem;
    NewsViewFactory factory = LoadNewsViewModule(place_.folder, problem);
    if (!factory) {
        std::fprintf(stderr, "launcher: the news address is ignored: %s\n", problem.c_str());
        return;
    }
    newsLoaded = false;
    newsView.reset(factory(this, this));
    QWidget* view = newsView->Widget();
    view->setGeometry(Panel1->geometry());
    // Stays hidden until its first document completes, so the panel shows meanwhile.
    view->hide();
    newsView->Navigate(QUrl(QString::fromStdU16String(appSettings.newsAddress)));
}

void TMainForm::NewsDocumentComplete() {
    // Only the first completion acts; later page loads change nothing.
    if (newsLoaded || !newsView) {
        return;
    }
    newsLoaded = true;
    // The panel goes down and the view comes up, so the view stacks above it.
    Panel1->lower();
    newsView->Widget()->show();
    newsView->Widget()->raise();
    // newsLoaded is now true, so the mask takes in the news rectangle.
    ApplyMask();
    update();
}

bool TMainForm::NewsBeforeNavigate(const QUrl& url, bool) {
    // Until the first page has loaded, every navigation proceeds.
    if (!newsLoaded) {
        return true;  // the first page and its redirections load in the view
    }
    // Only web addresses go to the browser: a page cannot have the desktop open a local file
    // or another kind of link.
    const QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https") {
        QDesktopServices::openUrl(url);
    }
    // After the first page the view never navigates itself. http and https links go to the
    // desktop's browser, and every other link is dropped.
    return false;
}

void TMainForm::NewsNewWindow() {
    if (!newsLoaded || !newsView) {
        return;  // the view's own behaviour: no window is opened
    }
    // Shown once the engine's call has returned: a modal box inside it would run the event
    // loop in the middle of the engine's work.
    const std::string address = newsView->LocationURL().toString().toStdString();
    QTimer::singleShot(0, this,
                       [address] { MessageBox(address, "NewWindow2", MessageIcon::Information); });
}

void TMainForm::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // Source mode copies the picture's alpha straight into the translucent window instead of
    // blending over old contents.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const QRect area = event->rect();
    // Only the exposed area is redrawn.
    painter.drawImage(area, picture_, area);
    // Deferred with a zero timer so the view is created after this paint has returned, once the
    // window is on screen.
    if (newsPending_) {
        newsPending_ = false;
        QTimer::singleShot(0, this, [this] { CreateNewsView(); });
    }
}

void TMainForm::mousePressEvent(QMouseEvent* event) {
    // Presses outside the drag areas and presses of other buttons are ignored.
    if (event->button() != Qt::LeftButton || !IsDragAt(event->position().toPoint())) {
        return;
    }
    // The window system moves the window (X11 and Wayland alike); without a window manager
    // that can, the window follows the pointer itself.
    if (windowHandle() && windowHandle()->startSystemMove()) {
        return;
    }
    // Keeps the press point inside the window: pressed at (100, 20) with the pointer later at
    // global (600, 320), the window moves to (500, 300).
    manualDrag_ = event->position().toPoint();
}

void TMainForm::mouseMoveEvent(QMouseEvent* event) {
    if (manualDrag_) {
        move(event->globalPosition().toPoint() - *manualDrag_);
    }
}

void TMainForm::mouseReleaseEvent(QMouseEvent*) {
    // Any release ends a manual drag.
    manualDrag_.reset();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // Closed by the window system: the same as the close button.
    event->accept();
    CloseBtnClick();
}
