// skin-gallery: the skin's progress bars and image buttons in one window, drawn with the
// default skin's pictures. Pictures the skin folder does not have are replaced by simple
// drawn stand-ins, so the gallery also runs before the skin has been rendered.
//
//   skin-gallery [--skin DIR] [--screenshot OUT.png]

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSaveFile>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "skin/ALProgressBar.h"
#include "skin/FrameStrip.h"
#include "skin/ImgBtn.h"
#include "skin/Picture.h"

namespace {

// Window and caption colours; the constructor sets them as the palette's Window and WindowText
// roles, so every QLabel caption picks up the text colour.
const QColor kWindowColour(0x1c, 0x1a, 0x17);
const QColor kTextColour(0xCC, 0xC3, 0xA8);
// Frames per start-button strip. The same count is used for reading rendered frames, for the drawn
// strips, and for SetFramesCount, so all three agree.
constexpr int kStartFrames = 48;

// Reads the skin's pictures; counts those it had to draw itself.
class SkinFolder {
public:
    explicit SkinFolder(QString dir) : dir_(std::move(dir)) {}

    // Loads `relative` under the skin folder, or falls back to the picture drawn by `standIn`.
    // Both a missing file and a file that exists but fails to load count as a fallback; only the
    // second prints the loader's error.
    TPicture Picture(const QString& relative, const std::function<QImage()>& standIn) {
        const QString path = QDir(dir_).filePath(relative);
        if (QFileInfo::exists(path)) {
            QString error;
            TPicture picture = TPicture::FromFile(path, &error);
            if (!picture.IsEmpty()) {
                return picture;
            }
            std::fprintf(stderr, "skin-gallery: %s\n", qPrintable(error));
        }
        // Counted so main can report how many pictures were drawn rather than read.
        ++standIns_;
        return TPicture(standIn());
    }
    // A start-button strip: the pack's strip when it has been encoded, else the rendered
    // frames (frames/<id>/NN.png) encoded here, else the stand-in.
    TPicture Strip(int id, const std::function<QImage()>& standIn) {
        // For id 53 this is "pack/53.png"; a strip already in the pack is preferred over frames.
        const QString pack = QString("pack/%1.png").arg(id);
        if (QFileInfo::exists(QDir(dir_).filePath(pack))) {
            return Picture(pack, standIn);
        }
        // Frames are read as frames/<id>/00.png through 47.png, with the index zero-padded to two
        // digits (k = 7 gives "07.png").
        std::vector<QImage> frames;
        for (int k = 0; k < kStartFrames; ++k) {
            const QString path =
                QDir(dir_).filePath(QString("frames/%1/%2.png").arg(id).arg(k, 2, 10, QChar('0')));
            frames.push_back(QImage(path));
            // The first missing or unreadable frame abandons the whole strip. Picture then finds
            // no pack file, so the drawn strip is used and counted.
            if (frames.back().isNull()) {
                return Picture(pack, standIn);
            }
        }
        QString error;
        // If encoding fails, the error is printed with the id before falling back the same way.
        const QImage strip = EncodeFrameStrip(frames, &error);
        if (strip.isNull()) {
            std::fprintf(stderr, "skin-gallery: frames/%d: %s\n", id, qPrintable(error));
            return Picture(pack, standIn);
        }
        return TPicture(strip);
    }
    // Same lookup as Picture, for callers that need a plain QImage, such as the background and bar
    // pictures.
    QImage Image(const QString& relative, const std::function<QImage()>& standIn) {
        return Picture(relative, standIn).Image();
    }
    int standIns() const { return standIns_; }
    const QString& dir() const { return dir_; }

private:
    QString dir_;
    int standIns_ = 0;
};

// Stand-ins: plain shapes in the skin's colours.
QImage Blank(QSize size) {
    // Starts fully transparent, so shapes drawn later leave see-through corners.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

QImage RoundedBox(QSize size, QColor fill, QColor edge, const QString& text = {}) {
    QImage image = Blank(size);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(edge);
    painter.setBrush(fill);
    // The half-pixel offset and one-pixel-smaller size keep the 1 px antialiased outline inside
    // the image instead of half-clipped at the edges.
    painter.drawRoundedRect(QRectF(0.5, 0.5, size.width() - 1, size.height() - 1), 4, 4);
    if (!text.isEmpty()) {
        QFont font = painter.font();
        // Text is 60 % of the height with an 8 px floor: a 36 px button gets 21 px text, a 16 px
        // button gets 9 px.
        font.setPixelSize(std::max(8, size.height() * 6 / 10));
        painter.setFont(font);
        painter.setPen(edge);
        painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, text);
    }
    return image;
}

QImage BackgroundStandIn() {
    // Sized 849×645. BuildInPlace positions the bars and buttons against this size, and BuildPanel
    // starts at x = 880, just right of it.
    QImage image = Blank({849, 645});
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, 645);
    fill.setColorAt(0, QColor(0x3a, 0x32, 0x28));
    fill.setColorAt(1, QColor(0x14, 0x12, 0x10));
    painter.setBrush(fill);
    painter.setPen(QPen(QColor(0x8a, 0x74, 0x4a), 2));
    painter.drawRoundedRect(QRectF(60, 130, 730, 480), 18, 18);
    return image;
}

QImage BarBackgroundStandIn() {
    // Opaque RGB32 at 661×18. The bar picture below uses the same size, so the fill covers the
    // track exactly.
    QImage image({661, 18}, QImage::Format_RGB32);
    image.fill(QColor(0x24, 0x20, 0x1b));
    return image;
}

QImage BarStandIn() {
    QImage image({661, 18}, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient fill(0, 0, 0, 18);
    fill.setColorAt(0, QColor(0xf2, 0xc0, 0x5a));
    fill.setColorAt(1, QColor(0x9a, 0x5a, 0x12));
    painter.fillRect(image.rect(), fill);
    return image;
}

QImage PeakStandIn() {
    QImage image = Blank({15, 18});
    QPainter painter(&image);
    // A glow centred on the 15×18 picture that fades to fully transparent at radius 8.
    QRadialGradient glow(7.5, 9, 8);
    glow.setColorAt(0, QColor(255, 250, 220, 230));
    glow.setColorAt(1, QColor(255, 220, 120, 0));
    painter.fillRect(image.rect(), glow);
    return image;
}

// 48 frames of a pulsing start button coded as a strip; `pulse` 0 gives a still button.
QImage StartStripStandIn(QColor base, double pulse, const QString& text) {
    // Builds kStartFrames rounded boxes whose lightness follows one sine cycle, then encodes them
    // into a single strip image.
    std::vector<QImage> frames;
    for (int i = 0; i < kStartFrames; ++i) {
        // Phase runs 0.5 → 1 → 0.5 → 0 over the cycle. With pulse 1, frame 12 gets lighter(160),
        // frame 36 gets lighter(100), the base colour. With pulse 0, every frame is lighter(100).
        const double phase = 0.5 + 0.5 * std::sin(i * 2 * M_PI / kStartFrames);
        frames.push_back(RoundedBox({158, 36}, base.lighter(100 + int(pulse * 60 * phase)),
                                    QColor(0xf0, 0xe0, 0xb0), text));
    }
    // A rounded box has the same alpha in every frame, as a strip requires.
    return EncodeFrameStrip(frames, nullptr);
}

// The gallery window: the controls in place over the background, and a panel of states and
// directions beside it.
class Gallery : public QWidget {
public:
    // The skin must outlive nothing here: every picture is copied into members by LoadPictures
    // before the widgets are built.
    explicit Gallery(SkinFolder& skin) {
        setWindowTitle("skin-gallery");
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, kWindowColour);
        colours.setColor(QPalette::WindowText, kTextColour);
        setPalette(colours);
        // 1580×670 fits the background at (10,10), which needs 859×655, plus the side panel from x
        // = 880.
        resize(1580, 670);

        // Order matters. Both Build methods read the pictures filled in here.
        LoadPictures(skin);
        BuildInPlace();
        BuildPanel();
    }

private:
    // The three pictures a TALProgressBar takes.
    struct BarPictures {
        QImage background, bar, peak;
    };

    void LoadPictures(SkinFolder& skin) {
        background_ = skin.Image("pack/-1.png", BackgroundStandIn);
        // Each bar reads form/<name>.Background.png, .Bar.png and .Peak.png, writing through a
        // pointer into file_ or total_.
        for (auto [name, pictures] :
             {std::pair{"file_progress", &file_}, std::pair{"total_progress", &total_}}) {
            const QString base = QString("form/%1.").arg(name);
            pictures->background = skin.Image(base + "Background.png", BarBackgroundStandIn);
            pictures->bar = skin.Image(base + "Bar.png", BarStandIn);
            pictures->peak = skin.Image(base + "Peak.png", PeakStandIn);
        }
        const QColor gold(0x8a, 0x5c, 0x1c);
        const QColor grey(0x55, 0x52, 0x4c);
        // Strips 53–55 fill start_ in the order disabled, up/down, over. That is the order
        // PackButton expects.
        start_[0] = skin.Strip(53, [&] { return StartStripStandIn(grey, 0, "PLAY"); });
        start_[1] = skin.Strip(54, [&] { return StartStripStandIn(gold, 1, "PLAY"); });
        start_[2] = skin.Strip(55, [&] { return StartStripStandIn(gold.lighter(130), 1, "PLAY"); });
        const QColor edge(0xf0, 0xe0, 0xb0);
        // The full-check pictures are single frames from pack/50–52.png, in the same disabled,
        // up/down, over order.
        check_[0] = skin.Picture("pack/50.png", [&] {
            return RoundedBox({121, 16}, grey, edge, "Full check");
        });
        check_[1] = skin.Picture("pack/51.png", [&] {
            return RoundedBox({121, 16}, gold, edge, "Full check");
        });
        check_[2] = skin.Picture("pack/52.png", [&] {
            return RoundedBox({121, 16}, gold.lighter(130), edge, "Full check");
        });
        // The window's small buttons with their pixel sizes. BuildInPlace gives them fixed
        // positions in this same order.
        for (const auto& [name, size] :
             std::vector<std::pair<QString, QSize>>{{"CloseBtn", {9, 9}},
                                                    {"MinBtn", {9, 9}},
                                                    {"WebsiteBtn", {19, 18}},
                                                    {"DiscordBtn", {18, 18}}}) {
            SmallButton small{name, size, {}};
            const char* states[] = {"UpPict", "OverPict", "DownPict"};
            for (int i = 0; i < 3; ++i) {
                // Up, over and down fallbacks get lighter(100), lighter(125) and lighter(150) of
                // one gold.
                const QColor colour = QColor(0xc8, 0xa0, 0x50).lighter(100 + 25 * i);
                small.pictures[i] = skin.Picture(QString("form/%1.%2.png").arg(name, states[i]),
                                                 [&] { return RoundedBox(size, colour, edge); });
            }
            smallButtons_.push_back(small);
        }
    }

    // Creates a bar as a child of `parent`, so Qt's parent ownership deletes it with the window.
    TALProgressBar* Bar(QWidget* parent, QPoint at, const BarPictures& pictures,
                        TProgressDirection direction, int64_t position) {
        auto* bar = new TALProgressBar(parent);
        bar->move(at);
        bar->SetBackground(pictures.background);
        bar->SetBar(pictures.bar);
        bar->SetPeak(pictures.peak);
        bar->SetPeakX(-1);
        bar->SetProgressDirection(direction);
        bar->SetPosition(position);
        return bar;
    }

    // A start or full-check button with the pack's three pictures, in `state`.
    TImgBtn* PackButton(QWidget* parent, QPoint at, QSize frame, uint32_t framesCount,
                        const TPicture (&pictures)[3], ButtonState state, const char* name) {
        auto* button = new TImgBtn(parent);
        button->setObjectName(name);
        button->setGeometry(QRect(at, frame));
        button->SetAutoSize(true);
        button->SetFramesCount(framesCount);
        // An animated strip advances every 30 ms, so 48 frames take 1.44 s per cycle; a single
        // frame only needs a slow timer.
        button->SetInterval(framesCount > 1 ? 30 : 1000);
        button->SetDisPict(pictures[0]);
        button->SetUpPict(pictures[1]);
        // Pressing shows the same picture as rest; only disabled and hover differ.
        button->SetDownPict(pictures[1]);
        button->SetOverPict(pictures[2]);
        button->SetPicture(pictures[1]);
        ShowState(button, state);
        return button;
    }

    // Puts a button into a state the way the mouse would.
    static void ShowState(TImgBtn* button, ButtonState state) {
        // Up needs no event, since a new button already shows its up picture.
        if (state == ButtonState::Disabled) {
            button->SetEnabled(false);
        } else if (state == ButtonState::Over) {
            // A synthetic enter event at local point (1,1) puts the button in its hover state
            // without a real cursor.
            QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
            QApplication::sendEvent(button, &enter);
        } else if (state == ButtonState::Down) {
            // Only a press is sent, with no release, so the button stays shown as pressed.
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(button, &press);
        }
    }

    // The label is a child of the gallery and sizes itself to its text.
    void Caption(const QString& text, QPoint at) {
        auto* label = new QLabel(text, this);
        label->move(at);
        label->adjustSize();
    }

    // The controls at their places in the launcher window.
    void BuildInPlace() {
        // A QLabel shows the background, and the controls are children of it. Their positions are
        // therefore relative to the background's corner, not the gallery's.
        auto* window = new QLabel(this);
        window->setPixmap(QPixmap::fromImage(background_));
        window->setGeometry(QRect(QPoint(10, 10), background_.size()));
        Bar(window, {94, 468}, file_, pdLeftToRight, 42);
        Bar(window, {94, 500}, total_, pdLeftToRight, 77);
        PackButton(window, {346, 549}, {158, 36}, kStartFrames, start_, ButtonState::Up,
                   "StartBtn");
        PackButton(window, {634, 518}, {121, 16}, 1, check_, ButtonState::Up, "FullCheckBtn");
        // Positions of CloseBtn, MinBtn, WebsiteBtn and DiscordBtn in smallButtons_ order.
        const QPoint places[] = {{778, 150}, {760, 149}, {699, 543}, {737, 543}};
        for (size_t i = 0; i < smallButtons_.size(); ++i) {
            auto* button = new TImgBtn(window);
            button->setObjectName(smallButtons_[i].name);
            button->setGeometry(QRect(places[i], smallButtons_[i].size));
            button->SetAutoSize(true);
            // pictures[] is ordered up, over, down, unlike the pack buttons' disabled, up/down,
            // over.
            button->SetOverPict(smallButtons_[i].pictures[1]);
            button->SetDownPict(smallButtons_[i].pictures[2]);
            button->SetUpPict(smallButtons_[i].pictures[0]);
            button->SetPicture(smallButtons_[i].pictures[0]);
        }
    }

    // Bars at several positions and directions, and the two pack buttons in every state.
    void BuildPanel() {
        // Rows step 40 px, with each bar 16 px under its caption. Five rows take y from 12 to 212;
        // the right-to-left row then ends at 260.
        const int x = 880;
        int y = 12;
        const std::pair<int, const char*> positions[] = {
            {0, "0 %"}, {1, "1 %"}, {25, "25 %"}, {50, "50 %"}, {100, "100 %"}};
        for (const auto& [position, text] : positions) {
            Caption(QString("file_progress, left to right, %1").arg(text), {x, y});
            Bar(this, {x, y + 16}, file_, pdLeftToRight, position);
            y += 40;
        }
        Caption("total_progress, right to left, 50 %", {x, y});
        Bar(this, {x, y + 16}, total_, pdRightToLeft, 50);
        y += 48;

        // Vertical bars from the horizontal pictures turned on their side.
        const QTransform up = QTransform().rotate(-90);
        const QTransform down = QTransform().rotate(90);
        // Turns the 661×18 pictures into 18×661 and keeps 220 px. keepBottom picks the end that
        // held the picture's left edge: the bottom after a −90° turn, the top after +90°.
        auto turned = [](const BarPictures& p, const QTransform& turn, bool keepBottom) {
            auto cut = [&](const QImage& image) {
                const QImage t = image.transformed(turn);
                return keepBottom ? t.copy(0, t.height() - 220, t.width(), 220)
                                  : t.copy(0, 0, t.width(), 220);
            };
            // The peak is turned but not cut; it becomes 18×15.
            return BarPictures{cut(p.background), cut(p.bar), p.peak.transformed(turn)};
        };
        Caption("bottom to top, 30 %", {x, y});
        Bar(this, {x + 40, y + 18}, turned(file_, up, true), pdBottomToTop, 30);
        Caption("top to bottom, 60 %", {x + 130, y});
        Bar(this, {x + 170, y + 18}, turned(total_, down, false), pdTopToBottom, 60);

        const int bx = x + 270;
        const std::pair<ButtonState, const char*> states[] = {{ButtonState::Up, "up"},
                                                              {ButtonState::Over, "hover"},
                                                              {ButtonState::Down, "pressed"},
                                                              {ButtonState::Disabled, "disabled"}};
        // Four rows 60 px apart. Each holds a caption plus a 36 px start button 16 px below it,
        // which fits within the row.
        int row = y;
        for (const auto& [state, text] : states) {
            Caption(QString("StartBtn, %1").arg(text), {bx, row});
            PackButton(this, {bx, row + 16}, {158, 36}, kStartFrames, start_, state, "StartBtn");
            Caption(QString("FullCheckBtn, %1").arg(text), {bx + 180, row});
            PackButton(this, {bx + 180, row + 16}, {121, 16}, 1, check_, state, "FullCheckBtn");
            row += 60;
        }
    }

    // Declared after LoadPictures uses it. That is allowed because member function bodies see the
    // whole class.
    struct SmallButton {
        QString name;
        QSize size;
        TPicture pictures[3];  // up, over, down
    };

    QImage background_;
    BarPictures file_, total_;
    // Full-check pictures use the same order: disabled, up/down, over.
    TPicture start_[3];  // disabled, up/down, over
    TPicture check_[3];
    std::vector<SmallButton> smallButtons_;
};

// Renders `window` after letting its timers run for a moment, so the animation has moved.
bool Screenshot(QWidget& window, const QString& path) {
    // Events run for 400 ms in slices of at most 20 ms, so the 30 ms button timers advance before
    // the grab.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 400) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces `path` only on commit. Any failure reports
    // the file's error string and returns false.
    if (!file.open(QIODevice::WriteOnly) || !window.grab().save(&file, "PNG") || !file.commit()) {
        std::fprintf(stderr, "skin-gallery: cannot write %s: %s\n", qPrintable(path),
                     qPrintable(file.errorString()));
        return false;
    }
    return true;
}

}  // namespace

// Exit codes: 2 for bad arguments, 0 for help or a written screenshot, 1 for a failed screenshot,
// otherwise the event loop's result.
int main(int argc, char** argv) {
    QCommandLineParser options;
    options.setApplicationDescription(
        "Shows the skin's progress bars and image buttons with the default skin's pictures.");
    const QCommandLineOption helpOption = options.addHelpOption();
    QCommandLineOption skinOption("skin", "Folder of the skin's pictures (form/ and pack/).", "DIR",
                                  SKIN_GALLERY_DEFAULT_SKIN);
    QCommandLineOption screenshotOption("screenshot", "Render the window to a PNG file and exit.",
                                        "OUT.png");
    options.addOption(skinOption);
    options.addOption(screenshotOption);
    // Parsed before the application exists, so that --help and mistakes need no display.
    QStringList arguments;
    // Arguments are converted by hand because QApplication, which would otherwise supply them, is
    // not created yet.
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    if (!options.parse(arguments) || !options.positionalArguments().isEmpty()) {
        // When errorText is empty, the failure came from leftover positional arguments, so index 0
        // exists.
        const QString problem = options.errorText().isEmpty()
                                    ? "unexpected argument " + options.positionalArguments()[0]
                                    : options.errorText();
        std::fprintf(stderr, "skin-gallery: %s\n(see skin-gallery --help)\n", qPrintable(problem));
        return 2;
    }
    if (options.isSet(helpOption) || options.isSet("help-all")) {
        QString help = options.helpText();
        // helpText is produced without an application, so the placeholder name is replaced with
        // the tool's name.
        help.replace("<executable_name>", "skin-gallery");
        std::printf("%s", qPrintable(help));
        return 0;
    }

    // A screenshot needs no screen: without a display, render offscreen.
    if (options.isSet(screenshotOption) && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        // This must be set before QApplication is constructed, because the platform plugin is
        // chosen then. An explicit QT_QPA_PLATFORM or a display always wins.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName("skin-gallery");

    // The folder comes from --skin, or from the build-time default when the option is absent.
    SkinFolder skin(options.value(skinOption));
    Gallery gallery(skin);
    // The count is complete here because the Gallery constructor has already loaded every picture.
    if (skin.standIns() > 0) {
        std::fprintf(stderr, "skin-gallery: %d pictures not found in %s; drawing stand-ins\n",
                     skin.standIns(), qPrintable(skin.dir()));
    }
    gallery.show();
    if (options.isSet(screenshotOption)) {
        // The window is shown before the screenshot so it has been laid out and painted when
        // grabbed.
        return Screenshot(gallery, options.value(screenshotOption)) ? 0 : 1;
    }
    return app.exec();
}
