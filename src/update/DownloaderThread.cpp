#include "update/DownloaderThread.h"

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
#include "update/PackedData.h"
#include "update/SelfReplacement.h"
#include "update/StateFile.h"
#include "update/Transfer.h"

TDownloaderThread::TDownloaderThread(bool createSuspended, const DownloadSettings& settings,
                                     ITaskbar* const* taskbar, double* lastTimestamp)
    : settings(settings),
      gameFolder(settings.launcherFolder),
      lastTimestamp(lastTimestamp),
      taskbar_(taskbar) {
    if (settings.baseAddress.empty() || settings.baseAddress.back() != '/') {
        MessageBox("Address is not ending with \"/\"! (Did you use Kitforge?)", "Error",
                   MessageIcon::Error);
        ExitProcess(1);
    }
    KIT_ASSERT(curl_global_init(CURL_GLOBAL_DEFAULT) == 0);
    frequency = QueryPerformanceFrequency();
    if (!createSuspended) {
        Start();
    }
}

TDownloaderThread::~TDownloaderThread() {
    Shutdown();
    if (passHandle) {
        curl_easy_cleanup(passHandle);
    }
    curl_global_cleanup();
}

void TDownloaderThread::SetFilePosition(int64_t v) {
    pending.filePosition = v;
    pending.filePositionChanged = true;
}

void TDownloaderThread::SetFileMax(int64_t v) {
    pending.fileMax = v;
    pending.fileMaxChanged = true;
}

void TDownloaderThread::SetTotalPosition(int64_t v) {
    pending.totalPosition = v;
    pending.totalPositionChanged = true;
}

void TDownloaderThread::SetTotalMax(int64_t v) {
    pending.totalMax = v;
    pending.totalMaxChanged = true;
}

void TDownloaderThread::SetStatusText(std::string text) {
    pending.statusText = std::move(text);
    pending.statusTextChanged = true;
}

void TDownloaderThread::SetSizeText(std::string text) {
    pending.sizeText = std::move(text);
    pending.sizeTextChanged = true;
}

void TDownloaderThread::SetSpeedText(std::string text) {
    pending.speedText = std::move(text);
    pending.speedTextChanged = true;
}

void TDownloaderThread::SetStatus(int id, std::string text) {
    pending.statusId = id;
    pending.statusIdChanged = true;
    pending.statusArgument.clear();
    pending.statusArgumentChanged = true;
    SetStatusText(std::move(text));
}

void TDownloaderThread::SetStatusWithArgument(int n, const std::string& argument, bool newId) {
    if (newId) {
        pending.statusId = -n;
        pending.statusIdChanged = true;
    }
    pending.statusArgument = argument;
    pending.statusArgumentChanged = true;
    SetStatusText(StatusLine(LanguageText(n), argument));
}

void TDownloaderThread::HandOff() {
    if (batch) {
        batch->TakeFinished(pending.finishedFiles);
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
    passHandle = curl_easy_init();
    if (!passHandle) {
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

    url = settings.baseAddress + "files.xml";
    manifestStream.clear();
    transferProblem.clear();
    curl_easy_setopt(passHandle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(passHandle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(passHandle, CURLOPT_WRITEFUNCTION, OnManifestData);
    curl_easy_setopt(passHandle, CURLOPT_HEADERFUNCTION, OnManifestHeader);
    curl_easy_setopt(passHandle, CURLOPT_HEADERDATA, this);
    SetTransferOptions(passHandle, settings);

    SetDetailVisibility(DetailLabels::Speed, true);
    SetSpeedText("");
    HandOff();
    sampleTime = QueryPerformanceCounter();
    CURLcode result = curl_easy_perform(passHandle);
    curl_easy_reset(passHandle);
    if (result != CURLE_OK) {
        MessageBox(transferProblem.empty() ? url : url + "\n" + transferProblem,
                   "Unable to download...", MessageIcon::Error);
        SetStatus(kStatusFailed, LanguageText(kStatusFailed));
        HandOff();
        ClosingSteps();
        return;
    }
    SetStatusText("");
    SetSpeedText("");
    SetDetailVisibility(DetailLabels::Both, false);
    HandOff();

    FileSet set = MakeFileSet();
    File self;
    bool accepted = ParseManifestInPlace(manifestStream, set, self);
    std::string().swap(manifestStream);  // parsed where it lay; of no further use
    if (!accepted) {
        ClosingSteps();
        return;
    }
    selfEntry = self;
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
            set.insert(std::move(self));
        }
    }

    // The entries move from the set to the list one by one, so both never hold them all.
    std::vector<File> list;
    list.reserve(set.size());
    while (!set.empty()) {
        list.push_back(std::move(set.extract(set.begin()).value()));
    }
    // Temporary files that a killed launcher or a power cut left behind.
    RemoveLeftoverParts(gameFolder, list);

    bool quick = !settings.fullCheck && *lastTimestamp != 0.0;
    RunCheckStage(*this, list, quick, *lastTimestamp);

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

    if (!RunDownloadStage(*this, list)) {
        ExitProcess(0);
    }
    // A file whose digest differed was kept but is not current: the pass is no success, and
    // the next quick check must fetch it again.
    if (!digestMismatch && haveNewest && newestTimestamp > *lastTimestamp) {
        // The state file vouches for the files: they go to disk before it does.
        int error = 0;
        if (!diskSync.SyncAll(error)) {
            throw Exception("Cannot write the updated files to disk. " + ErrorText(error));
        }
        StoreLastTimestamp(StateFilePath(settings.launcherFolder, settings.gamePath),
                           newestTimestamp, *lastTimestamp);
    }
    ClosingSteps();
}

void TDownloaderThread::ClosingSteps() {
    if (passHandle) {
        curl_easy_cleanup(passHandle);
        passHandle = nullptr;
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
