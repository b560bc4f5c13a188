// launcher: the window players run. It reads its settings record, texts, font and image pack
// from its own file, opens the skinned window, brings the game folder beside it up to date and
// lets the player start the game. It reads no arguments.
//
// It ends on SIGTERM as on its close button (the replacement script asks it so).
//
// Exit status: 0 when closed, 1 when it could not start (its message has been shown).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/Dispatcher.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "update/Settings.h"
#include "window/GuiDispatcher.h"
#include "window/GuiMessageBox.h"
#include "window/MainForm.h"
#include "window/StartupImages.h"

namespace {

// The launcher's folder (with its trailing "/") and its file name.
LauncherPlace PlaceOfExecutable() {
    const std::string path = ExecutablePath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {"./", path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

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

// SIGTERM, answered on the main thread by ending as the close button does: the handler only
// writes a byte into a pipe that the event loop watches.
int terminationPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(terminationPipe[1], &byte, 1);
    errno = saved;
}

void EndOnTerminationSignal(QObject* owner) {
    if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;  // the default action of SIGTERM ends the launcher all the same
    }
    auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { ExitProcess(0); });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

// Whether the settings record gives a news address (read again, with its messages, by the
// window's start-up).
bool HasNewsAddress(const ResourceModule& resources) {
    Settings settings;
    return ReadSettingsResource(resources, kSettingsResourceId, settings).ok() &&
           !settings.newsAddress.empty();
}

}  // namespace

int main(int argc, char** argv) {
    // The image pack is read and checked while Qt connects to the display; the pictures are
    // decoded as soon as the application object exists.
    const ResourceModule& resources = ResourceModule::Self();
    auto startup = std::make_unique<StartupImages>(resources, 0);
    // The news view's web engine shares OpenGL contexts with the application, which must say
    // so before it exists. Only a launcher with news asks for it: it costs start-up time.
    if (HasNewsAddress(resources)) {
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("launcher");
    startup->StartDecoding();
    EndOnTerminationSignal(&app);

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
