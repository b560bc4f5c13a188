#pragma once
// The one path from a launcher's own resources to a running pass, shared by the launcher
// window and launcher-cli: the settings record (with the overrides launcher-cli's flags give),
// data.dat's timestamp, the language lines, the DownloadSettings of a pass and its start.
//
// Main thread only. Failures that a player meets are shown in message boxes (installed by the
// front end before these are called), except where a function hands the text back instead.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "update/DownloadSettings.h"
#include "update/Settings.h"

class ResourceModule;
class ITaskbar;
class TDownloaderThread;

// Values that replace the settings record's (launcher-cli's --base-address, --game-path and
// --manifest-key).
struct SettingsOverrides {
    std::optional<std::string> baseAddress;
    std::optional<std::string> gamePath;
    std::optional<std::string> manifestKey;
};

// Fills `appSettings` from RCDATA 64832 of `module` and puts the overrides in. When both
// overrides are given the record is not read at all (and spareFlag is false). False when the
// record is missing or damaged, after the box "No settings. Please use Kitforge.exe" / "Error".
bool LoadSettingsRecord(const ResourceModule& module, const SettingsOverrides& overrides,
                        Settings& appSettings);

// Sets appSettings.lastTimestamp from data.dat in `launcherFolder` + the folder of gamePath
// (0.0 when there is none). False when the file exists but cannot be read, after a box with
// the path and the system's reason, captioned with the error number.
bool LoadStateFile(const std::string& launcherFolder, Settings& appSettings);

// Every line a launcher looks up: the font line 0, the status lines, the captions 11 and 12,
// the messages 16 and 17.
inline constexpr int kLanguageLineCount = 18;

// The lines of the language block at `base` (0, 100, ...) among `module`'s string-table
// entries. Fails, saying what is missing, when the block holds fewer than kLanguageLineCount
// lines: a short block is refused here rather than failing a lookup in the middle of a pass.
Status LoadLanguageLines(const ResourceModule& module, int base, std::vector<std::string>& lines);

// The controls a pass reports to (borrowed; they outlive every pass).
struct PassControls {
    ILabel* statusLabel = nullptr;
    ILabel* downloadLabel = nullptr;
    ILabel* speedLabel = nullptr;
    IProgressBar* fileBar = nullptr;
    IProgressBar* totalBar = nullptr;
    IButton* startButton = nullptr;
    IButton* fullCheckButton = nullptr;
    IFileLog* fileLog = nullptr;  // optional
};

// Where the launcher lives: the game folder (an absolute path ending with "/") and, when the
// launcher's own file is in it, that file's name.
struct LauncherPlace {
    std::string folder;
    std::string launcherName;
};

// The folder of the running executable (the launcher's own folder, where the game lives) and
// the executable's file name.
LauncherPlace PlaceOfExecutable();

// The settings of a pass over `place` with the record's address, game path and manifest key,
// the controls and the language lines. TLS certificate and host name are always verified.
DownloadSettings MakeDownloadSettings(const Settings& appSettings, const LauncherPlace& place,
                                      const PassControls& controls, LanguageTexts* texts,
                                      bool spareFlag, bool fullCheck);

// Creates a pass suspended, destroys the previous one in `updateThread` (it must have ended:
// the buttons that start passes are enabled only then), stores the new one and starts it.
// `taskbar` is the address of the front end's task bar pointer (read at each use, may hold
// null); `lastTimestamp` the newest applied timestamp, which a successful pass raises.
void StartPass(std::unique_ptr<TDownloaderThread>& updateThread, const DownloadSettings& settings,
               ITaskbar* const* taskbar, double* lastTimestamp);
