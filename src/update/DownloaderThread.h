#pragma once
// TDownloaderThread: one update pass on its own thread.
//
// The window (or launcher-cli) builds a DownloadSettings, creates the pass suspended and
// starts it. The pass fetches files.xml, parses it, checks the local files, fetches what is
// missing or stale, records the newest applied timestamp in data.dat and hands the buttons
// back. Everything it shows goes through the hand-off of Reporting.h.
//
// Construction and destruction happen on the main thread; the destructor waits for the
// pass to end. At most one pass runs at a time: the buttons that start passes stay disabled
// while one runs.

#include <bzlib.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileIo.h"
#include "platform/GamePath.h"
#include "platform/Thread.h"
#include "update/DownloadSettings.h"
#include "update/File.h"
#include "update/Md5.h"
#include "update/StreamWriter.h"
#include "update/Reporting.h"

// Files larger than this (compressed) get a request of their own; the rest go in batches.
constexpr int64_t kLargeFileLimit = 9437184;

class BatchUnpacker;

class TDownloaderThread : public TThread {
public:
    // Shows "Address is not ending with "/"! ..." and ends the process with code 1 when the
    // base address does not end with "/". `taskbar` is the address of the window's task bar
    // pointer (read at each use, may hold null); `lastTimestamp` the window's newest applied
    // timestamp, which a successful pass raises.
    TDownloaderThread(bool createSuspended, const DownloadSettings& settings,
                      ITaskbar* const* taskbar, double* lastTimestamp);
    ~TDownloaderThread() override;

    // Reporting, on the pass's thread: store a value and raise its flag.
    void SetFilePosition(int64_t v);
    void SetFileMax(int64_t v);
    void SetTotalPosition(int64_t v);
    void SetTotalMax(int64_t v);
    void SetStatusText(std::string text);
    void SetSizeText(std::string text);
    void SetSpeedText(std::string text);
    void SetStatus(int id, std::string text);
    // Runs ApplyPendingUpdate on the main thread and waits.
    void HandOff();
    void SetButtonsEnabled(bool enabled);
    void SetDetailVisibility(DetailLabels which, bool shown);
    void SetTaskbarState(TaskbarState state);
    // Line n of the current language (under the texts' lock).
    std::string LanguageText(int n) const;

    ITaskbar* Taskbar() const { return taskbar_ ? *taskbar_ : nullptr; }

    // The game folder path of a manifest entry, or nullopt for a path that may not be used.
    std::optional<std::string> LocalPath(const std::u16string& path) { return gameFolder.Resolve(path); }

    // State shared by the pass's stages (all used on the pass's thread only, except where a
    // comment says otherwise).
    DownloadSettings settings;
    GameFolder gameFolder;  // manifest paths -> files of the launcher's folder
    double* lastTimestamp;
    int64_t sampleTime = 0;
    int64_t now = 0;
    int64_t frequency = 0;
    bool buttonsEnabled = false;  // read by ApplyButtonsEnabled on the main thread

    // The entry being transferred; list entries of the current stage.
    File* current = nullptr;
    // The entry after the last one the running request delivers (nullptr: the end marker).
    // Bytes that arrive once `current` has reached it are an error.
    const File* transferEnd = nullptr;
    // Whether `current` has received bytes: its output is open (or its copy is being
    // collected for the workers).
    bool entryStarted = false;
    int lastBzResult = BZ_OK;
    std::atomic<bool> digestMismatch{false};  // batch workers set it too
    std::string url;
    std::string manifestStream;
    std::string transferProblem;  // why the manifest request was stopped, for its box
    uint64_t received = 0;
    uint64_t total = 0;
    uint64_t receivedAtLastSample = 0;
    PendingUpdate pending;  // read by ApplyPendingUpdate on the main thread during a hand-off

    // Transfer state: the pass's libcurl handle, the stream being unpacked as it arrives, the
    // last answer that was not bzip2 data.
    CURL* passHandle = nullptr;
    DiskSync diskSync;  // the file systems the pass wrote files on (batch workers use it too)
    StreamWriter writer{gameFolder, diskSync};
    std::string serverAnswer;
    std::string deferredError;  // raised once curl_easy_perform has returned
    // While the batch part runs: the workers that unpack small entries, and the bytes of the
    // current entry's stream collected for them so far.
    BatchUnpacker* batch = nullptr;
    std::string entryBytes;
    const File* firstEntry = nullptr;  // the entry whose data opened the stage
    std::string batchBody;      // the POST body, alive while libcurl sends it

    // The manifest's entry for the launcher itself (default File when it has none).
    File selfEntry;

protected:
    void Execute() override;

private:
    void Pass();
    void ClosingSteps();

    ITaskbar* const* taskbar_;
};
