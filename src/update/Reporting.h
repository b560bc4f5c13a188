#pragma once
// How an update pass shows itself. The pass's threads never touch a control: the update
// thread stores the changes it wants in its PendingUpdate (a value for each control property
// it changed since the last hand-off) and has the main thread apply them while it waits (the
// hand-off). Checker workers move the total bar through ApplyCheckProgress.
//
// The window-side operations below run on the main thread only and act on the controls
// through the interfaces of Controls.h, so the launcher window and launcher-cli share them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/Controls.h"

class TDownloaderThread;
class TCheckerThread;

// Status ids kept in the status label's tag. N > 0: the line is text line N; -N: line N
// followed by a file path; 0: the line is tied to no text line.
enum StatusId : int {
    kStatusChecking = 1,          // "Checking files, please wait..."
    kStatusFailed = 3,            // "Could not update files"
    kStatusDownloadingFile = -4,  // "Downloading " + path
    kStatusComplete = 6,          // "Download complete, You may start the game"
    kStatusUpToDate = 7,          // "All files are up to date, You may start the game"
    kStatusFetchingList = 8,      // "Downloading updates list"
};

// Text lines used by the pass besides the status lines.
constexpr int kLineFileInUse = 16;
constexpr int kLinePathCase = 17;

// The changes waiting for the next hand-off: each property holds the last value set since
// the previous one, or nothing. Applying a value empties it.
struct PendingUpdate {
    std::optional<int64_t> filePosition;
    std::optional<int64_t> fileMax;
    std::optional<int64_t> totalPosition;
    std::optional<int64_t> totalMax;
    std::optional<int> statusId;
    std::optional<std::string>
        statusArgument;  // kept beside the status id (ILabel::SetTagArgument)
    std::optional<std::string> statusText;
    std::optional<std::string> sizeText;
    std::optional<std::string> speedText;
    // Files finished since the last hand-off, for DownloadSettings::fileLog.
    std::vector<std::pair<std::string, bool>> finishedFiles;
};

// Which of the two detail labels (size text, speed text) a visibility change is for.
enum class DetailLabels { Download, Speed, Both };

// A status line with its argument: the argument in place of the line's first "%s", or
// appended to a line that holds none ("Downloading " + path, "تحميل %s" -> "تحميل " + path).
std::string StatusLine(const std::string& line, const std::string& argument);

// "%.0f B/s", "%.0f KB/s" or "%.1f MB/s" in decimal units (MB/s also for a rate that is not a
// number).
std::string RateText(double rate);

// Window-side operations, main thread only.
void ApplyPendingUpdate(TDownloaderThread& pass);
void ApplyButtonsEnabled(TDownloaderThread& pass);
void ApplyDetailVisibility(TDownloaderThread& pass, DetailLabels which, bool shown);
void ApplyTaskbarState(TDownloaderThread& pass, TaskbarState state);
void ApplyCheckProgress(TCheckerThread& worker);
