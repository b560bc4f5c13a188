// launcher: the window players run. It reads its settings record, texts, font and image pack
// from its own file, opens the skinned window, brings the game folder beside it up to date and
// lets the player start the game. It reads no arguments but --version, which prints its
// version and ends.
//
// Exit status: 0 when closed, 1 when it could not start (its message has been shown).

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/Dispatcher.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "window/GuiDispatcher.h"
#include "window/GuiMessageBox.h"
#include "window/MainForm.h"
#include "window/StartupImages.h"

namespace {

// For measuring start-up: with LAUNCHER_EXIT_AFTER_FIRST_FRAME set, the launcher ends as soon
// as its first frame has been painted.
class FirstFrameExit : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            QTimer::singleShot(0, [] { ExitProcess(0); });
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("launcher %s\n", KIT_VERSION);
        return 0;
    }
    // The image pack is read and checked while Qt connects to the display; the pictures are
    // decoded as soon as the application object exists.
    const ResourceModule& resources = ResourceModule::Self();
    auto startup = std::make_unique<StartupImages>(resources, 0);

    QApplication app(argc, argv);
    QApplication::setApplicationName("launcher");
    startup->StartDecoding();

    GuiDispatcher dispatcher;
    SetMainThreadDispatcher(&dispatcher);
    GuiMessageBox boxes;
    SetMessageBoxSink(&boxes);

    if (!resources.openError().empty()) {
        std::fprintf(stderr, "launcher: %s\n", resources.openError().c_str());
    }
    int code = 0;
    try {
        TMainForm form(resources, PlaceOfExecutable(), std::move(startup));
        code = form.FormCreate();
        if (code == 0) {
            FirstFrameExit firstFrame;
            if (std::getenv("LAUNCHER_EXIT_AFTER_FIRST_FRAME")) {
                form.installEventFilter(&firstFrame);
            }
            form.StartFirstPass();
            if (QScreen* screen = form.screen()) {
                form.move(screen->availableGeometry().center() - form.rect().center());
            }
            form.show();
            code = app.exec();
        }
    } catch (const std::exception& e) {
        // Start-up that fails with an error of its own is a failed start.
        ShowException(e);
        code = 1;
    }
    SetMessageBoxSink(nullptr);
    SetMainThreadDispatcher(nullptr);
    return code;
}
