// kit-screen-tool: what the window's end-to-end tests and scripts/screenshot need of an X
// display.
//
//   kit-screen-tool grab OUT.png [X Y W H]   the screen (or a part of it) as a PNG
//   kit-screen-tool backdrop                 a desktop backdrop below every window, until killed
//
// It runs on the display named by DISPLAY (Qt's xcb platform). Exit status: 0 done, 1 failed,
// 2 bad arguments.

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QSaveFile>
#include <QScreen>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: kit-screen-tool grab OUT.png [X Y W H]\n"
                 "       kit-screen-tool backdrop\n");
    return 2;
}

int Grab(int argc, char** argv) {
    if (argc != 3 && argc != 7) {
        return Usage();
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "kit-screen-tool: no screen\n");
        return 1;
    }
    int x = 0, y = 0, w = -1, h = -1;
    if (argc == 7) {
        x = std::atoi(argv[3]);
        y = std::atoi(argv[4]);
        w = std::atoi(argv[5]);
        h = std::atoi(argv[6]);
    }
    // The root window with everything on it, in device pixels.
    const QImage shot = screen->grabWindow(0, x, y, w, h).toImage();
    QSaveFile file(QString::fromLocal8Bit(argv[2]));
    if (shot.isNull() || !file.open(QIODevice::WriteOnly) || !shot.save(&file, "PNG") ||
        !file.commit()) {
        std::fprintf(stderr, "kit-screen-tool: cannot grab the screen into %s\n", argv[2]);
        return 1;
    }
    return 0;
}

// A quiet dusk-blue desktop with a soft light at the top, so that a translucent window's
// edges and shadow show against something.
class Backdrop : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QLinearGradient sky(0, 0, 0, height());
        sky.setColorAt(0, QColor(0x4a, 0x5a, 0x70));
        sky.setColorAt(1, QColor(0x1c, 0x22, 0x2e));
        painter.fillRect(rect(), sky);
        QRadialGradient glow(width() * 0.5, height() * 0.15, width() * 0.6);
        glow.setColorAt(0, QColor(0xa0, 0xb0, 0xc8, 90));
        glow.setColorAt(1, QColor(0xa0, 0xb0, 0xc8, 0));
        painter.fillRect(rect(), glow);
    }
};

int ShowBackdrop(QApplication& app) {
    Backdrop backdrop;
    backdrop.setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint |
                            Qt::WindowDoesNotAcceptFocus);
    backdrop.setWindowTitle("backdrop");
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop.show();
    return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    if (std::strcmp(argv[1], "grab") == 0) {
        return Grab(argc, argv);
    }
    if (std::strcmp(argv[1], "backdrop") == 0 && argc == 2) {
        return ShowBackdrop(app);
    }
    return Usage();
}
