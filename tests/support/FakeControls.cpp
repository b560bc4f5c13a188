/*
 * Implements the recording controls and RunPass, which runs one TDownloaderThread to its end and
 * reads the window's status label and buttons afterwards.
 */
#include "support/FakeControls.h"

#include "support/TestSupport.h"
#include "update/DownloaderThread.h"
#include "update/StringTable.h"

void FakeLabel::SetCaption(const std::string& text) {
    caption = text;
    history.push_back(text);
}

FakeWindow::FakeWindow() {
    // From here until the destructor, main-thread work from a pass goes to this window's queue.
    SetMainThreadDispatcher(&dispatcher);
    // The window's texts are language block 0 of the built-in string table.
    texts.Assign(LanguageBlock(BuiltinStringTable(), 0));
}

FakeWindow::~FakeWindow() {
    SetMainThreadDispatcher(nullptr);
}

DownloadSettings FakeWindow::Settings(const std::string& baseAddress, const std::string& folder,
                                      bool full) {
    DownloadSettings s;
    s.baseAddress = baseAddress;
    s.gamePath = "system\\game.bin";
    s.fullCheck = full;
    s.statusLabel = &status;
    s.downloadLabel = &size;
    s.speedLabel = &speed;
    s.fileBar = &fileBar;
    s.totalBar = &totalBar;
    s.startButton = &start;
    s.fullCheckButton = &fullCheck;
    s.texts = &texts;
    s.launcherFolder = folder;
    s.fileLog = &fileLog;
    return s;
}

PassResult RunPass(FakeWindow& window, const DownloadSettings& settings, double& lastTimestamp) {
    ExitHookCatcher exits;
    PassResult result;
    {
        // Scoped so the pass is destroyed before the controls are read; of an escaped exception
        // only ProcessExitRequested is caught, and any other propagates out of RunPass.
        TDownloaderThread pass(true, settings, &window.taskbar, &lastTimestamp);
        pass.Start();
        pass.WaitFor();
        if (std::exception_ptr escaped = pass.Escaped()) {
            try {
                std::rethrow_exception(escaped);
            } catch (const ProcessExitRequested& exit) {
                result.exitCode = exit.code;
            }
        }
    }
    result.statusId = window.status.tag;
    result.statusText = window.status.caption;
    // True only when both buttons are enabled.
    result.buttonsEnabled = window.start.enabled && window.fullCheck.enabled;
    return result;
}
