// launcher-cli: one update pass in a game folder, with a terminal front end.
//
//   launcher-cli [--base-address URL] [--game-path REL] [--full-check] [--dir DIR]
//                [--ca-file PEM] [--stall-timeout SECONDS]
//
// The base address and game path come from the settings record that kitforge wrote into this
// executable; the flags override them. Without either, it prints "No settings. Please use
// Kitforge.exe" and fails. Its texts come from its own string table.
//
// It is not the program that the manifest's self entry names (that is the launcher window,
// which replaces itself): for launcher-cli the entry is one more file of the folder, fetched
// when it is missing or differs, checked by its digest in every pass, and never started.
//
// Exit status: 0 when the folder is up to date (the pass ended with "Download complete" or
// "All files are up to date" and showed no error box), 1 when the pass failed, 2 for bad
// arguments.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "app/TerminalView.h"
#include "platform/Dispatcher.h"
#include "platform/FileIo.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "update/DownloaderThread.h"
#include "update/LauncherSetup.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Message boxes print "caption: text" on stderr, drawn around the in-place view. An error
// box means the folder is not known to be up to date, whatever the status line says later
// (an error raised after the download stage leaves "Download complete" standing).
class TerminalMessages : public IMessageBoxSink {
public:
    explicit TerminalMessages(TerminalView& view) : view_(view) {}
    void Show(const std::string& text, const std::string& caption, MessageIcon icon) override {
        if (icon == MessageIcon::Error) {
            errorShown_ = true;
        }
        TThread::Synchronize([&] { view_.ShowMessage(text, caption); });
    }
    bool ErrorShown() const { return errorShown_; }

private:
    TerminalView& view_;
    std::atomic<bool> errorShown_{false};
};

bool Succeeded(const TerminalView& view, const TerminalMessages& messages) {
    return !messages.ErrorShown() &&
           (view.StatusId() == kStatusComplete || view.StatusId() == kStatusUpToDate);
}

std::string AbsoluteFolder(const std::string& dir) {
    char* real = ::realpath(dir.c_str(), nullptr);
    std::string path = real ? real : dir;
    std::free(real);
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Brings a game folder up to date from its update server, without a window.\n"
        "The manifest's launcher entry is fetched like any other file of the folder; "
        "launcher-cli never starts it and never replaces itself."};
    std::optional<std::string> baseAddressFlag;
    std::optional<std::string> gamePathFlag;
    std::string dir = ".";
    bool fullCheck = false;
    app.add_option("--base-address", baseAddressFlag,
                   "Address of the update repository, ending with \"/\" (default: the "
                   "settings record)");
    app.add_option("--game-path", gamePathFlag,
                   "Game executable relative to the game folder (system\\game.bin); its folder "
                   "holds data.dat (default: the settings record)");
    app.add_flag("--full-check", fullCheck, "Hash every file instead of trusting timestamps");
    app.add_option("--dir", dir, "The game folder (default: the current folder)");
    std::string caFile;
    long stallSeconds = 120;
    app.add_option("--ca-file", caFile,
                   "PEM file of the CA certificates that an https server's certificate must "
                   "chain to (default: the system's CA bundle)")
        ->check(CLI::ExistingFile);
    app.add_option("--stall-timeout", stallSeconds,
                   "Give a transfer up when it has received nothing for this many seconds")
        ->check(CLI::Range(1L, 86400L));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    const ResourceModule& resources = ResourceModule::Self();
    if (!resources.openError().empty()) {
        std::fprintf(stderr, "launcher-cli: %s\n", resources.openError().c_str());
    }
    std::vector<std::string> lines;
    if (Status status = LoadLanguageLines(resources, 0, lines); !status.ok()) {
        std::fprintf(stderr, "launcher-cli: %s\n", status.ToString().c_str());
        return kExitFailed;
    }

    // The record is read only when a flag leaves something open, so flags alone need none.
    Settings appSettings;
    if (!LoadSettingsRecord(resources, {baseAddressFlag, gamePathFlag}, appSettings)) {
        return kExitFailed;
    }

    if (Status status = MakeDirectories(dir); !status.ok()) {
        std::fprintf(stderr, "launcher-cli: cannot create %s: %s\n", dir.c_str(),
                     status.message().c_str());
        return kExitFailed;
    }
    const LauncherPlace place{AbsoluteFolder(dir), ""};

    QueueDispatcher dispatcher;
    SetMainThreadDispatcher(&dispatcher);
    TerminalView view(stdout, ::isatty(fileno(stdout)) == 1);
    TerminalMessages messages(view);
    SetMessageBoxSink(&messages);
    // The pass ends the process itself when its download stage fails; the code then says
    // whether the folder is up to date, not whether the window would close quietly.
    SetExitHook([&view, &messages](int code) {
        TThread::Synchronize([&] { view.Finish(); });
        std::fflush(nullptr);
        std::_Exit(code != 0 ? code : (Succeeded(view, messages) ? kExitOk : kExitFailed));
    });

    if (!LoadStateFile(place.folder, appSettings)) {
        return kExitFailed;
    }

    LanguageTexts texts;
    texts.Assign(std::move(lines));

    PassControls controls;
    controls.statusLabel = &view.statusLabel();
    controls.downloadLabel = &view.downloadLabel();
    controls.speedLabel = &view.speedLabel();
    controls.fileBar = &view.fileBar();
    controls.totalBar = &view.totalBar();
    controls.startButton = &view.startButton();
    controls.fullCheckButton = &view.fullCheckButton();
    controls.fileLog = &view;

    ITaskbar* taskbar = nullptr;
    int result;
    {
        DownloadSettings settings = MakeDownloadSettings(appSettings, place, controls, &texts,
                                                         appSettings.spareFlag, fullCheck);
        settings.caFile = caFile;
        settings.stallSeconds = stallSeconds;
        std::unique_ptr<TDownloaderThread> pass;
        StartPass(pass, settings, &taskbar, &appSettings.lastTimestamp);
        pass->WaitFor();
        view.Finish();
        result = Succeeded(view, messages) ? kExitOk : kExitFailed;
    }
    SetMessageBoxSink(nullptr);
    SetMainThreadDispatcher(nullptr);
    return result;
}
