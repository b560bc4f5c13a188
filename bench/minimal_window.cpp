// The baseline of bench/run's window figures: a plain Qt Widgets window of the launcher's size.
// With LAUNCHER_EXIT_AFTER_FIRST_FRAME set it ends once its first frame is painted, as the
// launcher then does.

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

class ExitAfterFirstFrame : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            QTimer::singleShot(0, [] {
                std::fflush(nullptr);
                std::_Exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("minimal window");
    window.resize(849, 645);
    ExitAfterFirstFrame exitAfterFirstFrame;
    if (std::getenv("LAUNCHER_EXIT_AFTER_FIRST_FRAME")) {
        window.installEventFilter(&exitAfterFirstFrame);
    }
    window.show();
    return app.exec();
}
