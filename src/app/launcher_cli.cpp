// launcher-cli: one update pass in a game folder, with a terminal front end.
//
//   launcher-cli [--base-address URL] [--game-path REL] [--full-check] [--dir DIR]
//                [--language en|ar] [--verbose] [--ca-file PEM] [--stall-timeout SECONDS]
//                [--manifest-key KEY] [--no-chunks]
//
// The base address and game path come from the settings record that kitforge wrote into this
// executable; the flags override them. Without either, it prints "No settings. Please use
// Kitforge.exe" (with a second line on how to brand it) and fails. The game folder is the
// folder this executable lies in, as for the launcher window, unless --dir names another; an
// unbranded launcher-cli needs --dir.
// Its texts come from its own string table: the English block, or the Arabic one when the
// locale (LC_ALL, LC_MESSAGES, LANG) is ar_* or --language ar says so.
//
// It is not the program that the manifest's self entry names (that is the launcher window,
// which replaces itself): for launcher-cli the entry is one more file of the folder, fetched
// when it is missing or differs, checked by its digest in every pass, and never started.
//
// Exit status: 0 when the folder is up to date (the pass ended with "Download complete" or
// "All files are up to date" and showed no error box), 1 when the pass failed, 2 for bad
// arguments.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "update/ManifestSignature.h"
#include "update/Settings.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr int kEnglishBase = 0;
constexpr int kArabicBase = 100;

// Message boxes print "caption: text" on stderr, drawn around the in-place view, with the
// box's cause on a line of its own. An error box means the folder is not known to be up to
// date, whatever the status line says later (an error raised after the download stage leaves
// "Download complete" standing).
class TerminalMessages : public IMessageBoxSink {
public:
    explicit TerminalMessages(TerminalView& view) : view_(view) {}
    void Show(const std::string& text, const std::string& caption, MessageIcon icon) override {
        if (icon == MessageIcon::Error) {
            errorShown_ = true;
        }
        const std::string& cause = BoxCause::Current();  // of the thread that shows the box
        TThread::Synchronize([&] { view_.ShowMessage(text, caption, cause); });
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

// The language block the locale asks for: Arabic for a locale "ar", "ar_*", "ar.*" or "ar@*",
// English for anything else. The first of LC_ALL, LC_MESSAGES and LANG that is set decides.
int LocaleLanguageBase() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            const bool arabic = std::strncmp(value, "ar", 2) == 0 &&
                                (value[2] == '\0' || std::strchr("_.@", value[2]) != nullptr);
            return arabic ? kArabicBase : kEnglishBase;
        }
    }
    return kEnglishBase;
}

// Whether the output is a terminal that understands the cursor movements of the drawn view.
bool DrawsInPlace(std::FILE* out) {
    const char* term = std::getenv("TERM");
    return ::isatty(fileno(out)) == 1 && term && *term && std::strcmp(term, "dumb") != 0;
}

// Ctrl-C while the view is drawn in place: the line the cursor is on (where the terminal
// echoes "^C") is ended, so the shell's prompt starts on a line of its own. Then the signal
// ends the process as it would have.
void EndLineAndDie(int signal) {
    const char newline = '\n';
    ssize_t written = ::write(STDOUT_FILENO, &newline, 1);
    (void)written;
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Brings a game folder up to date from its update server, without a window.\n"
        "The manifest's launcher entry is fetched like any other file of the folder; "
        "launcher-cli never starts it and never replaces itself."};
    std::optional<std::string> baseAddressFlag;
    std::optional<std::string> gamePathFlag;
    std::optional<std::string> dirFlag;
    std::optional<std::string> languageFlag;
    bool fullCheck = false;
    bool verbose = false;
    app.set_version_flag("--version", std::string("launcher-cli ") + KIT_VERSION);
    app.add_option("--base-address", baseAddressFlag,
                   "Address of the update repository, ending with \"/\" (default: the "
                   "settings record)");
    app.add_option("--game-path", gamePathFlag,
                   "Game executable relative to the game folder (system\\game.bin); its folder "
                   "holds data.dat (default: the settings record)");
    app.add_flag("--full-check", fullCheck, "Hash every file instead of trusting timestamps");
    app.add_option("--dir", dirFlag, "The game folder (default: the folder of this program)");
    app.add_option("--language", languageFlag,
                   "Language of the texts (default: Arabic for an ar_* locale, else English)")
        ->check(CLI::IsMember({"en", "ar"}));
    app.add_flag("--verbose", verbose, "List every fetched file, also on a terminal");
    std::optional<std::string> manifestKeyFlag;
    app.add_option("--manifest-key", manifestKeyFlag,
                   "Act only on update lists signed with this minisign public key (its base64 "
                   "line, or a public key file; default: the settings record's, if any)");
    std::string caFile;
    long stallSeconds = 120;
    app.add_option("--ca-file", caFile,
                   "PEM file of the CA certificates that an https server's certificate must "
                   "chain to (default: the system's CA bundle)")
        ->check(CLI::ExistingFile);
    app.add_option("--stall-timeout", stallSeconds,
                   "Give a transfer up when it has received nothing for this many seconds")
        ->check(CLI::Range(1L, 86400L));
    bool noChunks = false;
    app.add_flag("--no-chunks", noChunks,
                 "Fetch every file as its .bz2 copy, ignoring a chunk store");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    if (baseAddressFlag && (baseAddressFlag->empty() || baseAddressFlag->back() != '/')) {
        std::fprintf(stderr, "launcher-cli: --base-address must end with \"/\" (%s)\n",
                     PrintableText(*baseAddressFlag).c_str());
        return kExitUsage;
    }
    if (manifestKeyFlag) {
        std::string line;
        if (Status status = ReadKeyArgument(*manifestKeyFlag, line); !status.ok()) {
            std::fprintf(stderr, "launcher-cli: --manifest-key: %s\n",
                         PrintableText(status.ToString()).c_str());
            return kExitUsage;
        }
        manifestKeyFlag = line;
    }

    const ResourceModule& resources = ResourceModule::Self();
    if (!resources.openError().empty()) {
        std::fprintf(stderr, "launcher-cli: %s\n", resources.openError().c_str());
    }
    // A language asked for by name must be there; one the locale suggests falls back to
    // English.
    std::vector<std::string> lines;
    const int base =
        languageFlag ? (*languageFlag == "ar" ? kArabicBase : kEnglishBase) : LocaleLanguageBase();
    Status languageStatus = LoadLanguageLines(resources, base, lines);
    if (!languageStatus.ok() && !languageFlag && base != kEnglishBase) {
        languageStatus = LoadLanguageLines(resources, kEnglishBase, lines);
    }
    if (!languageStatus.ok()) {
        std::fprintf(stderr, "launcher-cli: %s\n", languageStatus.ToString().c_str());
        return kExitFailed;
    }

    // The record is read only when a flag leaves something open, so flags alone need none.
    // Its own folder is the game folder of a branded launcher-cli only: an unbranded one lies
    // where programs are installed.
    const bool branded = resources.Find(ResourceType::RCData, kSettingsResourceId) != nullptr;
    if ((baseAddressFlag.has_value() != gamePathFlag.has_value()) && !branded) {
        std::fprintf(stderr, "launcher-cli: %s needs %s too: this program carries no settings\n",
                     baseAddressFlag ? "--base-address" : "--game-path",
                     baseAddressFlag ? "--game-path" : "--base-address");
        return kExitUsage;
    }
    if (baseAddressFlag && gamePathFlag && !branded && !dirFlag) {
        std::fprintf(stderr,
                     "launcher-cli: --dir is needed: this program carries no settings, so its "
                     "own folder is no game folder\n");
        return kExitUsage;
    }
    Settings appSettings;
    {
        BoxCause hint("Brand this program with \"kitforge set " + ExecutablePath() +
                      " --base-address URL --game-path PATH\", or give both flags.");
        if (!LoadSettingsRecord(resources, {baseAddressFlag, gamePathFlag, manifestKeyFlag},
                                appSettings)) {
            return kExitFailed;
        }
    }

    const std::string dir = dirFlag ? *dirFlag : PlaceOfExecutable().folder;
    if (Status status = MakeDirectories(dir); !status.ok()) {
        std::fprintf(stderr, "launcher-cli: cannot create the game folder %s\n  %s\n",
                     PrintableText(dir).c_str(), status.message().c_str());
        return kExitFailed;
    }
    const LauncherPlace place{AbsoluteFolder(dir), ""};

    QueueDispatcher dispatcher;
    SetMainThreadDispatcher(&dispatcher);
    const bool inPlace = DrawsInPlace(stdout);
    TerminalView view(stdout, inPlace, verbose);
    if (inPlace) {
        ::signal(SIGINT, EndLineAndDie);
    }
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
        settings.useChunks = !noChunks;
        std::unique_ptr<TDownloaderThread> pass;
        StartPass(pass, settings, &taskbar, &appSettings.lastTimestamp);
        pass->WaitFor();
        view.Finish();
        if (verbose) {
            // What reached the folder by which way: for operators comparing the two.
            const TDownloaderThread::Fetched& fetched = pass->fetched;
            std::printf(
                "Fetched %llu bytes: %llu as .bz2 copies, %llu as chunks in %llu requests "
                "(%llu files assembled, %llu bytes reused from local files)\n",
                static_cast<unsigned long long>(fetched.bz2Bytes + fetched.chunkBytes),
                static_cast<unsigned long long>(fetched.bz2Bytes),
                static_cast<unsigned long long>(fetched.chunkBytes),
                static_cast<unsigned long long>(fetched.chunkRequests),
                static_cast<unsigned long long>(fetched.chunkFiles),
                static_cast<unsigned long long>(fetched.localBytes));
        }
        result = Succeeded(view, messages) ? kExitOk : kExitFailed;
    }
    SetMessageBoxSink(nullptr);
    SetMainThreadDispatcher(nullptr);
    return result;
}
