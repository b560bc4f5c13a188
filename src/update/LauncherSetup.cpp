/*
 * Prepares and starts an update pass. It reads the settings record from the resource module,
 * applies the command-line overrides, loads the newest applied timestamp from the state file and
 * loads the language lines. It then splits the executable's path into a folder and a name and
 * assembles a DownloadSettings from all of these. The state file's path depends on the game path,
 * so LoadStateFile must run after LoadSettingsRecord. Failures either show a message box and
 * return false, or return a failed Status.
 */
#include "update/LauncherSetup.h"

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "update/DownloaderThread.h"
#include "update/StateFile.h"
#include "update/StringTable.h"

bool LoadSettingsRecord(const ResourceModule& module, const SettingsOverrides& overrides,
                        Settings& appSettings) {
    Settings settings;
    // When both the base address and the game path are overridden, the resource record is not read
    // at all. The other fields keep their Settings defaults.
    if (overrides.baseAddress && overrides.gamePath) {
        settings.spareFlag = false;
    } else {
        try {
            settings = Settings(module, kSettingsResourceId, 0.0);
        } catch (const Exception&) {
            return false;  // the record's box has said why
        }
    }
    if (overrides.baseAddress) {
        settings.baseAddress = Utf8ToUtf16(*overrides.baseAddress);
    }
    if (overrides.gamePath) {
        settings.gamePath = Utf8ToUtf16(*overrides.gamePath);
    }
    if (overrides.manifestKey) {
        settings.manifestKey = Utf8ToUtf16(*overrides.manifestKey);
    }
    // appSettings is assigned only here, so it stays unchanged when the record cannot be read.
    appSettings = std::move(settings);
    return true;
}

bool LoadStateFile(const std::string& launcherFolder, Settings& appSettings) {
    const std::string path = StateFilePath(launcherFolder, Utf16ToUtf8(appSettings.gamePath));
    if (Status status = LoadLastTimestamp(path, appSettings.lastTimestamp); !status.ok()) {
        // The box's title is the status code as a number.
        MessageBox(status.ToString(), std::to_string(status.code()), MessageIcon::Error);
        return false;
    }
    return true;
}

Status LoadLanguageLines(const ResourceModule& module, int base, std::vector<std::string>& lines) {
    std::vector<std::string> block = LanguageBlock(module, base);
    const std::string where = "among the resources of " + module.path();
    if (block.empty()) {
        return Status::Failed("no language texts " + where);
    }
    // A block with fewer than kLanguageLineCount lines is refused. `lines` is replaced only on
    // success.
    if (block.size() < size_t(kLanguageLineCount)) {
        return Status::Failed("the language texts at id " + std::to_string(base) + " " + where +
                              " end after " + std::to_string(block.size()) +
                              " lines; a launcher needs lines 0 to " +
                              std::to_string(kLanguageLineCount - 1));
    }
    lines = std::move(block);
    return {};
}

LauncherPlace PlaceOfExecutable() {
    const std::string path = ExecutablePath();
    // For "/opt/game/launcher" this gives the folder "/opt/game/" and the name "launcher". A path
    // with no "/" gives "./" and the whole path.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {"./", path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

DownloadSettings MakeDownloadSettings(const Settings& appSettings, const LauncherPlace& place,
                                      const PassControls& controls, LanguageTexts* texts,
                                      bool spareFlag, bool fullCheck) {
    DownloadSettings settings;
    settings.baseAddress = Utf16ToUtf8(appSettings.baseAddress);
    settings.gamePath = Utf16ToUtf8(appSettings.gamePath);
    settings.manifestKey = Utf16ToUtf8(appSettings.manifestKey);
    // These two come from the caller, not from appSettings.spareFlag, so one set of settings can
    // serve both the normal pass and the full check.
    settings.spareFlag = spareFlag;
    settings.fullCheck = fullCheck;
    settings.statusLabel = controls.statusLabel;
    settings.downloadLabel = controls.downloadLabel;
    settings.speedLabel = controls.speedLabel;
    settings.fileBar = controls.fileBar;
    settings.totalBar = controls.totalBar;
    settings.startButton = controls.startButton;
    settings.fullCheckButton = controls.fullCheckButton;
    settings.texts = texts;
    // Peer and host verification are never skipped for passes built here.
    settings.skipPeerVerify = false;
    settings.skipHostVerify = false;
    settings.launcherFolder = place.folder;
    settings.launcherName = place.launcherName;
    settings.fileLog = controls.fileLog;
    return settings;
}

void StartPass(std::unique_ptr<TDownloaderThread>& updateThread, const DownloadSettings& settings,
               ITaskbar* const* taskbar, double* lastTimestamp) {
    // The pass is created suspended, so updateThread owns it before it runs. Replacing
    // updateThread destroys any earlier pass, and that destructor waits for the earlier pass to
    // end.
    auto pass = std::make_unique<TDownloaderThread>(true, settings, taskbar, lastTimestamp);
    updateThread = std::move(pass);
    updateThread->Start();
}
