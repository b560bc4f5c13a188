/*
 * Keeps the pass's language text lines behind a lock, builds the status and rate texts, and, on
 * the main thread, copies the values the update thread left in its PendingUpdate onto the
 * controls. Each pending value is applied once and then emptied, so a later hand-off sets only
 * what changed since this one. The other Apply functions each set one thing: the buttons, the
 * detail labels, the task bar state, or a checker worker's bar position.
 */
#include "update/Reporting.h"

#include <cmath>
#include <cstdio>

#include "platform/Exception.h"
#include "update/CheckStage.h"
#include "update/DownloaderThread.h"

// The whole list is swapped under textsLock_, which Line and Count also take, so a reader sees
// either the old list or the new one and never a mix.
void LanguageTexts::Assign(std::vector<std::string> lines) {
    std::lock_guard guard(textsLock_);
    lines_ = std::move(lines);
}

std::string LanguageTexts::Line(int n) const {
    std::lock_guard guard(textsLock_);
    // The sign is tested before the cast, so a negative index throws instead of wrapping to a huge
    // size_t. Line(-1) and Line(Count()) both raise EListError, and the copy returned stays valid
    // after the lock is released.
    if (n < 0 || static_cast<size_t>(n) >= lines_.size()) {
        throw EListError("List index out of bounds (" + std::to_string(n) + ")");
    }
    return lines_[static_cast<size_t>(n)];
}

size_t LanguageTexts::Count() const {
    std::lock_guard guard(textsLock_);
    return lines_.size();
}

// Only the first "%s" is replaced, so "%s of %s" with argument "a" gives "a of %s".
std::string StatusLine(const std::string& line, const std::string& argument) {
    const size_t at = line.find("%s");
    if (at == std::string::npos) {
        return line + argument;
    }
    return line.substr(0, at) + argument + line.substr(at + 2);
}

// Units are decimal: 999 gives "999 B/s", 1234 gives "1 KB/s", 2500000 gives "2.5 MB/s". A NaN
// fails both comparisons and so reaches the MB/s branch.
std::string RateText(double rate) {
    char text[64];
    if (rate < 1000) {
        std::snprintf(text, sizeof(text), "%.0f B/s", rate);
    } else if (rate < 1000000) {
        std::snprintf(text, sizeof(text), "%.0f KB/s", rate * 0.001);
    } else {
        std::snprintf(text, sizeof(text), "%.1f MB/s", rate * 0.000001);
    }
    return text;
}

namespace {

// Hands a pending value to `apply` and empties it; nothing when none is pending.
template <typename T, typename Apply>
void ApplyPending(std::optional<T>& value, Apply apply) {
    if (value) {
        apply(*value);
        value.reset();
    }
}

}  // namespace

void ApplyPendingUpdate(TDownloaderThread& pass) {
    PendingUpdate& p = pass.pending;
    const DownloadSettings& s = pass.settings;
    ApplyPending(p.filePosition, [&](int64_t v) { s.fileBar->SetPosition(v); });
    ApplyPending(p.fileMax, [&](int64_t v) { s.fileBar->SetMax(v); });
    ApplyPending(p.totalPosition, [&](int64_t v) {
        s.totalBar->SetPosition(v);
        // The task bar follows the total bar, with the maximum it has before this update's
        // own maximum change.
        if (ITaskbar* taskbar = pass.Taskbar()) {
            taskbar->SetProgressValue(s.totalBar->Position(), s.totalBar->Max());
        }
    });
    ApplyPending(p.totalMax, [&](int64_t v) { s.totalBar->SetMax(v); });
    ApplyPending(p.statusId, [&](int v) { s.statusLabel->SetTag(v); });
    ApplyPending(p.statusArgument, [&](const std::string& v) { s.statusLabel->SetTagArgument(v); });
    ApplyPending(p.statusText, [&](const std::string& v) { s.statusLabel->SetCaption(v); });
    ApplyPending(p.sizeText, [&](const std::string& v) { s.downloadLabel->SetCaption(v); });
    ApplyPending(p.speedText, [&](const std::string& v) { s.speedLabel->SetCaption(v); });
    // The list is cleared even when no fileLog is set, so finished files do not pile up from one
    // hand-off to the next.
    if (!p.finishedFiles.empty()) {
        if (s.fileLog) {
            for (const auto& [path, digestMatches] : p.finishedFiles) {
                s.fileLog->FileFinished(path, digestMatches);
            }
        }
        p.finishedFiles.clear();
    }
}

void ApplyButtonsEnabled(TDownloaderThread& pass) {
    pass.settings.startButton->SetEnabled(pass.buttonsEnabled);
    pass.settings.fullCheckButton->SetEnabled(pass.buttonsEnabled);
}

// Both changes both labels, Speed changes only speedLabel, and Download changes only
// downloadLabel.
void ApplyDetailVisibility(TDownloaderThread& pass, DetailLabels which, bool shown) {
    if (which != DetailLabels::Speed) {
        pass.settings.downloadLabel->SetShown(shown);
    }
    if (which != DetailLabels::Download) {
        pass.settings.speedLabel->SetShown(shown);
    }
}

void ApplyTaskbarState(TDownloaderThread& pass, TaskbarState state) {
    if (ITaskbar* taskbar = pass.Taskbar()) {
        taskbar->SetProgressState(state);
    }
}

// The bar's position is whatever claimedIndex holds at the moment it is loaded.
void ApplyCheckProgress(TCheckerThread& worker) {
    worker.progressBar->SetPosition(worker.claimedIndex.load());
}
