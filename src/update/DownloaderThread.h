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

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/FileIo.h"
#include "platform/GamePath.h"
#include "platform/Thread.h"
#include "update/DownloadSettings.h"
#include "update/File.h"
#include "update/Reporting.h"
#include "update/StreamWriter.h"

// Files larger than this (compressed) get a request of their own; the rest go in batches.
constexpr int64_t kLargeFileLimit = 9437184;

class BatchUnpacker;
struct PassTransfer;

class TDownloaderThread : public TThread {
public:
    // Shows "Address is not ending with "/"! ..." and ends the process with code 1 when the
    // base address does not end with "/". `taskbar` is the address of the window's task bar
    // pointer (read at each use, may hold null); `lastTimestamp` the window's newest applied
    // timestamp, which a successful pass raises.
    TDownloaderThread(bool createSuspended, const DownloadSettings& settings,
                      ITaskbar* const* taskbar, double* lastTimestamp);
    ~TDownloaderThread() override;

    // Reporting, on the pass's thread: store a value for the next hand-off.
    void SetFilePosition(int64_t v);
    void SetFileMax(int64_t v);
    void SetTotalPosition(int64_t v);
    void SetTotalMax(int64_t v);
    void SetStatusText(std::string text);
    void SetSizeText(std::string text);
    void SetSpeedText(std::string text);
    // A new status id and its line; the id's argument becomes empty.
    void SetStatus(int id, std::string text);
    // Line n of the current language with `argument` in place (StatusLine) as the status text,
    // and the argument kept beside the status id. With `id`, the id becomes -n.
    void SetStatusWithArgument(int n, const std::string& argument, bool newId);
    // Runs ApplyPendingUpdate on the main thread and waits.
    void HandOff();
    void SetButtonsEnabled(bool enabled);
    void SetDetailVisibility(DetailLabels which, bool shown);
    void SetTaskbarState(TaskbarState state);
    // Line n of the current language (under the texts' lock).
    std::string LanguageText(int n) const;

    ITaskbar* Taskbar() const { return taskbar_ ? *taskbar_ : nullptr; }

    // The game folder path of a manifest entry, or nullopt for a path that may not be used.
    std::optional<std::string> LocalPath(const std::u16string& path) {
        return gameFolder.Resolve(path);
    }

    // State shared by the pass's stages, used on the pass's thread only except where a comment
    // says otherwise.
    DownloadSettings settings;
    GameFolder gameFolder;  // manifest paths -> files of the launcher's folder
    double* lastTimestamp;
    bool buttonsEnabled = false;  // read by ApplyButtonsEnabled on the main thread
    PendingUpdate pending;        // read by ApplyPendingUpdate on the main thread during a hand-off
    DiskSync diskSync;  // the file systems the pass wrote files on (batch workers use it too)
    std::atomic<bool> digestMismatch{false};  // a file's digest differed (batch workers set it)
    // The manifest's entry for the launcher itself (default File when it has none).
    File selfEntry;
    // Marks the game folder before the pass's first download (from when the manifest has been
    // accepted).
    std::optional<DownloadMark> downloadMark;
    // Folders this pass created, parents first; a failed pass removes those still empty.
    std::vector<std::string> createdFolders;

    // The chunk store (ChunkStage.h). `chunkIndexName` is what files.xml's root names ("" for
    // none); `intactFiles` the entries whose local files the check stage left in place, whose
    // chunks the files to fetch may reuse (filled only when the manifest names an index).
    std::string chunkIndexName;
    std::vector<File> intactFiles;
    // Resumable temporary files that are of no use once the downloads have succeeded: those
    // the leftover clean-up kept and those of files that went to their .bz2 copies.
    std::vector<std::string> spentResumables;
    // Set once the leftover step has run, or the pass's mark has shown that no pass left
    // temporary files: until the downloads begin, `spentResumables` then names every resumable
    // file there is in the entries' folders, and the chunk stage looks for no other.
    bool resumablesListed = false;

    // What the download stage fetched, by way (read by the front end once the pass has ended).
    struct Fetched {
        uint64_t bz2Bytes = 0;       // .bz2 copies received
        uint64_t chunkBytes = 0;     // stored chunks received (and the index)
        uint64_t chunkRequests = 0;  // chunk batches sent
        uint64_t localBytes = 0;     // file bytes taken from local files instead
        uint64_t chunkFiles = 0;     // files assembled from chunks
    } fetched;

    // The request in progress and where its bytes go: its libcurl handle and address, the
    // entry being transferred and the stream being unpacked (Transfer.h).
    PassTransfer& transfer() { return *transfer_; }

    // While the batch part of the download stage runs.
    struct Batch {
        BatchUnpacker* workers = nullptr;  // unpack the small entries
        std::string entryBytes;  // the current entry's copy, collected for the workers so far
        std::string body;        // the POST body, alive while libcurl sends it
    } batch;

    // Samples of the bytes received over time, for the speed text (performance counter ticks).
    struct RateSampling {
        int64_t frequency = 0;  // ticks per second
        int64_t sampleTime = 0;
        int64_t now = 0;
        uint64_t receivedAtLastSample = 0;
    } rate;

protected:
    void Execute() override;

private:
    void Pass();
    // Fetches files.xml into transfer().manifest (its answer's status in `httpStatus`). False
    // after the failure was reported and the closing steps ran.
    bool FetchManifest(long& httpStatus);
    // With a manifest key: fetches the signature and checks the list against it, the serial
    // accepted last and the clock, fetching both once more when they do not match. False
    // after the refusal was reported and the closing steps ran.
    bool AcceptSignedManifest(long& httpStatus, uint64_t& serial, uint64_t& lastSerial);
    void ClosingSteps();

    ITaskbar* const* taskbar_;
    std::unique_ptr<PassTransfer> transfer_;
};
