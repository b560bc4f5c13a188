#pragma once
// TMainForm: the launcher window. One frameless, translucent top-level window shows the skin
// picture (image -1 of the image pack) premultiplied over the desktop and holds the form's
// controls at their places (FormLayout.h). It loads the settings and the language, owns the
// update pass and applies what the pass reports through the controls' core interfaces.
//
// The shell:
//   - only the picture's pixels with alpha > 0 and the controls' part of the control region
//     belong to the window (its mask), so no black box shows where no compositing manager
//     runs, and transparent pixels take no clicks;
//   - the control region (WindowShape.h) decides which parts of the controls are there at
//     all; pure-white control pixels show the picture beneath (ColourKeyEffect);
//   - a press on a drag area (a label, a progress bar, or the picture outside the controls)
//     moves the window through the window system; a press on a button or on the news
//     rectangle does not.
//
// Its ways out: the start button starts the game and closes the launcher (GameLaunch.h), the
// link buttons open their addresses in the default browser, the start-up writes the desktop
// shortcut (DesktopShortcut.h), and a news address gets the news view over the news rectangle,
// from a module loaded only then (NewsView.h).
//
// Main thread only. The window outlives every pass it starts; its destructor waits for a
// running pass.

#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skin/PngPack.h"
#include "update/Controls.h"
#include "update/LauncherSetup.h"
#include "update/Settings.h"
#include "window/ControlAdapters.h"
#include "window/FormLayout.h"
#include "window/NewsView.h"
#include "window/StartupImages.h"

class ResourceModule;
class TALProgressBar;
class TImgBtn;
class TLabel;
class TDownloaderThread;
class LauncherEntryTaskbar;

struct ShapeControl;

class TMainForm : public QWidget, private INewsViewEvents {
    Q_OBJECT

public:
    // Builds the form's controls from the layout with their pictures from `resources` (RCDATA
    // "<Control>.<Property>"); `place` is the launcher's folder and file name. `startup` is the
    // image work begun before the application object (made here when not given).
    TMainForm(const ResourceModule& resources, LauncherPlace place,
              std::unique_ptr<StartupImages> startup = nullptr);
    ~TMainForm() override;

    // Start-up up to the first pass: settings and data.dat, the image pack and the picture,
    // fonts, language, region and mask, task bar, buttons, hit mask. Returns 0, or 1 when the
    // launcher must end (its message has been shown). A missing or damaged image pack ends the
    // process here with exit status 1.
    int FormCreate();
    // Builds the DownloadSettings for the first pass and starts it.
    void StartFirstPass();

    // The desktop shortcut to the launcher: `linkName` + ".desktop" on the desktop and among
    // the user's applications, starting the launcher in `workingFolder`, with the launcher's
    // icon (written beside it once). Called by FormCreate while noShortcut is false.
    void MakeDesktopShortcut(const std::string& linkName, const std::string& workingFolder,
                             const std::string& description);

    // Creates the news view over the news rectangle and directs it to the news address, when
    // there is one and the view's module can be loaded (otherwise one line on stderr). The
    // window does this itself once its first frame is painted, so that it shows before the
    // web engine is loaded.
    void CreateNewsView();

    // Reloads `texts` from the block at languageBase and applies it to the window: the status
    // line after its Tag (a negative Tag puts `argument` into its line), the label faces, the
    // two progress captions and the six language pictures of the start and full-check buttons.
    void ApplyLanguage(const std::string& argument);

    // Click handlers.
    void CloseBtnClick();
    void MinBtnClick();
    void FullCheckBtnClick();
    void engBtnClick();
    void secondlangBtnClick();
    void StartBtnClick();
    void ForumBtnClick();
    void FbBtnClick();
    void WebsiteBtnClick();
    void AccountBtnClick();
    void DiscordBtnClick();

    // The controls, in creation order (the picture, `background`, is painted by the window).
    TALProgressBar* file_progress = nullptr;
    TImgBtn* CloseBtn = nullptr;
    TALProgressBar* total_progress = nullptr;
    TImgBtn* MinBtn = nullptr;
    TImgBtn* ForumBtn = nullptr;
    TImgBtn* FbBtn = nullptr;
    TLabel* downloadStatus = nullptr;
    TImgBtn* StartBtn = nullptr;
    TImgBtn* FullCheckBtn = nullptr;
    TLabel* lblStatus = nullptr;
    TImgBtn* engBtn = nullptr;
    TImgBtn* secondlangBtn = nullptr;
    TLabel* speedStatus = nullptr;
    TLabel* fileProgress = nullptr;
    TLabel* totalProgress = nullptr;
    TImgBtn* WebsiteBtn = nullptr;
    TImgBtn* AccountBtn = nullptr;
    TImgBtn* DiscordBtn = nullptr;
    QWidget* Panel1 = nullptr;  // the news rectangle; hidden

    Settings appSettings;         // the settings record and data.dat's timestamp
    ITaskbar* taskbar = nullptr;  // read afresh by every pass; null without a session bus
    LanguageTexts texts;          // the current language's lines, read by the pass
    int languageBase = 0;         // 0 English, 100 Arabic
    TPngPack pack;                // the image pack
    QImage hitMask;               // 8 bits per pixel; non-black marks drag areas
    std::unique_ptr<TDownloaderThread> updateThread;  // the current or last pass
    std::unique_ptr<INewsView> newsView;              // only with a news address
    bool newsLoaded = false;  // the view's top document has loaded; never set back

    // The news view's events (NewsView.h). Before the page has loaded, navigations go on in the
    // view; afterwards each is cancelled and its address opened in the default browser, and a
    // new-window request shows the box "NewWindow2" with the view's own address.
    void NewsDocumentComplete() override;
    bool NewsBeforeNavigate(const QUrl& url, bool isMainFrame) override;
    void NewsNewWindow() override;

    // The picture as painted: premultiplied ARGB.
    const QImage& Picture() const { return picture_; }
    // The region of the controls and the window's mask, in window coordinates.
    const QRegion& ControlRegionOfForm() const { return controlRegion_; }
    const QRegion& Shape() const { return shape_; }
    // A press at `p` would drag the window.
    bool IsDragAt(QPoint p) const;
    // The controls a pass reports to.
    PassControls Controls();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct FormControl {
        const ControlSpec* spec;
        QWidget* widget;
    };

    void CreateControls();
    // The settings of a pass over the launcher's folder.
    DownloadSettings PassSettings(bool spareFlag, bool fullCheck);
    // Opens `address` in the default browser; an empty address opens nothing.
    void OpenAddress(const std::u16string& address);
    // The window's mask: the picture's visible pixels, the controls' part of the region, and
    // the news rectangle while the view shows.
    void ApplyMask();
    // The form's own pictures (RCDATA "<Control>.<Property>") onto its controls.
    void SetFormPictures();
    void LoadPictures();
    bool LoadSettings();
    bool LoadFonts();
    void BuildShape();
    void ConnectTaskbar();
    std::vector<ShapeControl> ShapeControls() const;
    void SwitchLanguage(int base);
    // Image `id` of the pack, decoded at start-up when it could be.
    void LanguageImage(int id, QImage& image);
    // Runs a handler; an exception it throws is shown in the standard error box.
    template <typename Handler>
    void Guarded(Handler handler);

    const ResourceModule& resources_;
    LauncherPlace place_;
    std::unique_ptr<StartupImages> startup_;  // until FormCreate has taken what it decoded
    std::vector<FormControl> controls_;
    QImage picture_;
    QRegion opaque_;  // the picture's pixels with alpha > 0
    QRegion controlRegion_;
    QRegion shape_;
    std::unique_ptr<LauncherEntryTaskbar> taskbarObject_;
    std::unique_ptr<BarControl> fileBar_;
    std::unique_ptr<BarControl> totalBar_;
    std::unique_ptr<ButtonControl> startButton_;
    std::unique_ptr<ButtonControl> fullCheckButton_;
    // A drag the window system could not take over: the press's offset in the window.
    std::optional<QPoint> manualDrag_;
    // The news view is still to be made once the first frame is painted.
    bool newsPending_ = false;
};
