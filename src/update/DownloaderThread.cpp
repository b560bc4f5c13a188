#include "update/DownloaderThread.h"

#include <unistd.h>

#include <algorithm>

#include <curl/curl.h>

#include <ctime>

#include "platform/Assert.h"
#include "platform/Exception.h"
#include "platform/GamePath.h"
#include "platform/MessageBox.h"
#include "platform/PerfCounter.h"
#include "platform/Process.h"
#include "update/BatchUnpacker.h"
#include "update/CheckStage.h"
#include "update/DownloadStage.h"
#include "update/Manifest.h"
#include "update/ManifestSignature.h"
#include "update/PackedData.h"
#include "update/SelfReplacement.h"
#include "update/StateFile.h"
#include "update/Transfer.h"

namespace {

// A signature file is four short lines; minisign lets a trusted comment run to some kilobytes.
constexpr size_t kSignatureLimit = 64 * 1024;

}  // namespace

TDownloaderThread::TDownloaderThread(bool createSuspended, const DownloadSettings& settings,
                                     ITaskbar* const* taskbar, double* lastTimestamp)
    : settings(settings),
      gameFolder(settings.launcherFolder),
      lastTimestamp(lastTimestamp),
      taskbar_(taskbar),
      transfer_(std::make_unique<PassTransfer>(gameFolder, diskSync)) {
    if (settings.baseAddress.empty() || settings.baseAddress.back() != '/') {
        MessageBox("Address is not ending with \"/\"! (Did you use Kitforge?)", "Error",
                   MessageIcon::Error);
        ExitProcess(1);
    }
    KIT_ASSERT(curl_global_init(CURL_GLOBAL_DEFAULT) == 0);
    rate.frequency = QueryPerformanceFrequency();
    if (!createSuspended) {
        Start();
    }
}

TDownloaderThread::~TDownloaderThread() {
    Shutdown();
    if (transfer_->handle) {
        curl_easy_cleanup(transfer_->handle);
    }
    curl_global_cleanup();
}

void TDownloaderThread::SetFilePosition(int64_t v) {
    pending.filePosition = v;
}

void TDownloaderThread::SetFileMax(int64_t v) {
    pending.fileMax = v;
}

void TDownloaderThread::SetTotalPosition(int64_t v) {
    pending.totalPosition = v;
}

void TDownloaderThread::SetTotalMax(int64_t v) {
    pending.totalMax = v;
}

void TDownloaderThread::SetStatusText(std::string text) {
    pending.statusText = std::move(text);
}

void TDownloaderThread::SetSizeText(std::string text) {
    pending.sizeText = std::move(text);
}

void TDownloaderThread::SetSpeedText(std::string text) {
    pending.speedText = std::move(text);
}

void TDownloaderThread::SetStatus(int id, std::string text) {
    pending.statusId = id;
    pending.statusArgument = std::string();
    SetStatusText(std::move(text));
}

void TDownloaderThread::SetStatusWithArgument(int n, const std::string& argument, bool newId) {
    if (newId) {
        pending.statusId = -n;
    }
    pending.statusArgument = argument;
    SetStatusText(StatusLine(LanguageText(n), argument));
}

void TDownloaderThread::HandOff() {
    if (batch.workers) {
        batch.workers->TakeFinished(pending.finishedFiles);
    }
    Synchronize([this] { ApplyPendingUpdate(*this); });
}

void TDownloaderThread::SetButtonsEnabled(bool enabled) {
    buttonsEnabled = enabled;
    Synchronize([this] { ApplyButtonsEnabled(*this); });
}

void TDownloaderThread::SetDetailVisibility(DetailLabels which, bool shown) {
    Synchronize([this, which, shown] { ApplyDetailVisibility(*this, which, shown); });
}

void TDownloaderThread::SetTaskbarState(TaskbarState state) {
    Synchronize([this, state] { ApplyTaskbarState(*this, state); });
}

std::string TDownloaderThread::LanguageText(int n) const {
    return settings.texts->Line(n);
}

void TDownloaderThread::Execute() {
    try {
        Pass();
    } catch (const std::exception& e) {
        // Content errors end the pass here: shown, no closing steps, buttons stay disabled.
        AbandonOutput(*this);
        ShowException(e);
    }
}

void TDownloaderThread::Pass() {
    PassTransfer& t = transfer();
    t.handle = curl_easy_init();
    if (!t.handle) {
        MessageBox(settings.baseAddress + "files.xml", "Unable to download...", MessageIcon::Error);
        SetStatus(kStatusFailed, LanguageText(kStatusFailed));
        HandOff();
        ClosingSteps();
        return;
    }
    SetDetailVisibility(DetailLabels::Both, true);
    SetButtonsEnabled(false);
    SetStatus(kStatusFetchingList, LanguageText(kStatusFetchingList));
    HandOff();

    long httpStatus = 0;
    if (!FetchManifest(httpStatus)) {
        return;
    }
    // A launcher with a manifest key acts only on a list signed with it: everything below,
    // the launcher's own replacement too, runs on a list that has been verified.
    const bool signedList = !settings.manifestKey.empty();
    uint64_t serial = 0;
    uint64_t lastSerial = 0;
    if (signedList && !AcceptSignedManifest(httpStatus, serial, lastSerial)) {
        return;
    }

    std::vector<File> list;  // in path order
    File self;
    bool accepted;
    {
        // An error page is no manifest: its error comes with the answer's status.
        BoxCause cause(httpStatus >= 400 ? "HTTP " + std::to_string(httpStatus) +
                                               " for files.xml: is the base address right?"
                                         : std::string());
        try {
            accepted = ParseManifestInPlace(t.manifest, list, self, signedList, &chunkIndexName);
        } catch (const std::exception& e) {
            if (httpStatus < 400) {
                throw;
            }
            AbandonOutput(*this);  // as Execute does, with the cause still in scope
            ShowException(e);
            return;
        }
    }
    std::string().swap(t.manifest);  // parsed where it lay; of no further use
    if (!accepted) {
        if (signedList) {
            // As every refusal of a signed list: the pass failed, nothing was fetched.
            SetStatus(kStatusFailed, LanguageText(kStatusFailed));
            HandOff();
        }
        ClosingSteps();
        return;
    }
    if (signedList && serial > lastSerial) {
        // From now on no list older than this one is accepted.
        StoreLastSerial(SerialFilePath(settings.launcherFolder, settings.gamePath), serial);
    }
    selfEntry = self;
    downloadMark.emplace(gameFolder.root(), list);
    if (!self.path.empty()) {
        if (settings.replaceSelf) {
            switch (ReplaceSelf(*this, self)) {
                case SelfResult::Replacing:
                    return;  // the script takes over; no closing steps
                case SelfResult::Failed:
                    ClosingSteps();
                    return;
                case SelfResult::Current:
                    break;
            }
        } else {
            // Not the program the entry names: its file is one more file of the folder (a
            // game file of the same path keeps its entry), checked by its digest in every
            // pass, as the launcher checks itself.
            self.critical = true;
            auto at = std::lower_bound(list.begin(), list.end(), self, pathLess);
            if (at == list.end() || pathLess(self, *at)) {
                list.insert(at, std::move(self));
            }
        }
    }

    // Temporary files that a killed launcher or a power cut left behind: searched for where a
    // pass left its mark, and in a full check and a folder's first pass whatever the mark says
    // (a launcher that made no marks may have left some).
    bool quick = !settings.fullCheck && *lastTimestamp != 0.0;
    if (!quick || downloadMark->Found()) {
        RemoveLeftoverParts(gameFolder, list, &spentResumables);
        // A partly assembled file that was kept needs the mark until it is used or removed.
        if (spentResumables.empty()) {
            downloadMark->Clear();
        }
    }
    resumablesListed = true;

    // The files that stay as they are may hold chunks of the files to fetch: the check stage
    // hands them over instead of dropping them (no copy of the whole list in a pass that has
    // nothing to fetch).
    const bool chunks = settings.useChunks && !chunkIndexName.empty();
    RunCheckStage(*this, list, quick, *lastTimestamp, chunks ? &intactFiles : nullptr);

    // Large files first, keeping their relative order; the end marker stays last.
    size_t i = 0;
    while (i < list.size() && list[i].size > kLargeFileLimit) {
        ++i;
    }
    for (size_t j = i + 1; j < list.size(); ++j) {
        if (list[j].size > kLargeFileLimit) {
            std::swap(list[i], list[j]);
            ++i;
        }
    }

    bool haveNewest = !list.empty();
    double newestTimestamp = 0.0;
    for (const File& entry : list) {
        if (entry.timestamp > newestTimestamp) {
            newestTimestamp = entry.timestamp;
        }
    }

    if (!list.empty()) {
        downloadMark->Set();
    }
    if (!RunDownloadStage(*this, list)) {
        ExitProcess(0);
    }
    // Every way the stage ends removed its temporary files; an exception leaves the mark.
    // Partly assembled files that the stage did not finish are spent now.
    for (const std::string& path : spentResumables) {
        ::unlink(path.c_str());
    }
    spentResumables.clear();
    downloadMark->Clear();
    // A file whose digest differed was kept but is not current: the pass is no success, and
    // the next quick check must fetch it again.
    if (!digestMismatch && haveNewest && newestTimestamp > *lastTimestamp) {
        // The state file vouches for the files: they go to disk before it does.
        if (Status status = diskSync.SyncAll(); !status.ok()) {
            throw Exception("Cannot write the updated files to disk. " + status.message());
        }
        StoreLastTimestamp(StateFilePath(settings.launcherFolder, settings.gamePath),
                           newestTimestamp, *lastTimestamp);
    }
    ClosingSteps();
}

bool TDownloaderThread::FetchManifest(long& httpStatus) {
    PassTransfer& t = transfer();
    t.url = settings.baseAddress + "files.xml";
    t.manifest.clear();
    t.problem.clear();
    curl_easy_setopt(t.handle, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, OnManifestData);
    curl_easy_setopt(t.handle, CURLOPT_HEADERFUNCTION, OnManifestHeader);
    curl_easy_setopt(t.handle, CURLOPT_HEADERDATA, this);
    t.curlError[0] = '\0';
    curl_easy_setopt(t.handle, CURLOPT_ERRORBUFFER, t.curlError);
    SetTransferOptions(t.handle, settings);
    // Each piece received is shown before the next is read (one hand-off to the main thread
    // each): pieces as large as the network gives them, rather than curl's 16 KiB, keep a
    // large list from costing hundreds of hand-offs when it arrives quickly.
    curl_easy_setopt(t.handle, CURLOPT_BUFFERSIZE, 512L * 1024);

    SetDetailVisibility(DetailLabels::Speed, true);
    SetSpeedText("");
    HandOff();
    rate.sampleTime = QueryPerformanceCounter();
    CURLcode result = curl_easy_perform(t.handle);
    httpStatus = ResponseCode(t.handle);
    curl_easy_reset(t.handle);
    if (result != CURLE_OK) {
        // curl's own words (a refused certificate, a name that does not resolve) are the cause.
        BoxCause cause(CurlFailureText(result, t.curlError));
        MessageBox(t.problem.empty() ? t.url : t.url + "\n" + t.problem, "Unable to download...",
                   MessageIcon::Error);
        SetStatus(kStatusFailed, LanguageText(kStatusFailed));
        HandOff();
        ClosingSteps();
        return false;
    }
    SetStatusText("");
    SetSpeedText("");
    SetDetailVisibility(DetailLabels::Both, false);
    HandOff();
    return true;
}

bool TDownloaderThread::AcceptSignedManifest(long& httpStatus, uint64_t& serial,
                                             uint64_t& lastSerial) {
    PassTransfer& t = transfer();
    auto refuse = [this](const std::string& text) {
        MessageBox(text, "Error in XML file!", MessageIcon::Error);
        SetStatus(kStatusFailed, LanguageText(kStatusFailed));
        HandOff();
        ClosingSteps();
        return false;
    };
    if (httpStatus >= 400) {
        BoxCause cause("HTTP " + std::to_string(httpStatus) +
                       " for files.xml: is the base address right?");
        return refuse("This launcher acts only on signed update lists, and " +
                      settings.baseAddress +
                      "files.xml could not be fetched. Nothing was "
                      "fetched or changed.");
    }
    const std::string serialPath = SerialFilePath(settings.launcherFolder, settings.gamePath);
    if (Status status = LoadLastSerial(serialPath, lastSerial); !status.ok()) {
        return refuse("The serial of the update list accepted last cannot be read: " +
                      status.ToString() + ". Nothing was fetched or changed.");
    }
    // The publisher puts the signature in place before the list, so a pair fetched while it
    // publishes is an old list with a new signature: fetched again, they match.
    for (int attempt = 0;; ++attempt) {
        const std::string url = settings.baseAddress + kSignatureName;
        std::string signature;
        long signatureStatus = 0;
        CURLcode result = FetchToMemory(t.handle, settings, url, kSignatureLimit, signature,
                                        signatureStatus, t.curlError);
        if (result != CURLE_OK || signatureStatus >= 400) {
            BoxCause cause(result != CURLE_OK
                               ? (result == CURLE_WRITE_ERROR
                                      ? "the answer is larger than a signature file can be"
                                      : CurlFailureText(result, t.curlError))
                               : "HTTP " + std::to_string(signatureStatus));
            return refuse("This launcher acts only on signed update lists, and " + url +
                          " could not be fetched. Nothing was fetched or changed.");
        }
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        ManifestCheck check =
            CheckSignedManifest(settings.manifestKey, t.manifest, signature, lastSerial, now);
        if (check.verdict == ManifestVerdict::Accepted) {
            serial = check.release.serial;
            return true;
        }
        if (check.verdict != ManifestVerdict::ContentDiffers || attempt > 0) {
            return refuse(check.text);
        }
        if (!FetchManifest(httpStatus)) {
            return false;
        }
    }
}

void TDownloaderThread::ClosingSteps() {
    if (transfer_->handle) {
        curl_easy_cleanup(transfer_->handle);
        transfer_->handle = nullptr;
    }
    SetDetailVisibility(DetailLabels::Both, false);
    SetFileMax(1);
    SetFilePosition(1);
    SetTotalMax(1);
    SetTotalPosition(1);
    SetSizeText("");
    SetSpeedText("");
    HandOff();
    SetTaskbarState(TaskbarState::NoProgress);
    SetButtonsEnabled(true);
}
