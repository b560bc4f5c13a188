/*
 * Fetches the new launcher through the pass's own transfer handle and write callback, then writes
 * and starts the shell script that swaps it in. ReplaceSelf sets the pass's transfer state to a
 * two-entry list (the self entry and an end marker), so OnPackedData unpacks, checks and writes
 * the launcher exactly as it would a list entry. The Detach guard clears the list pointers on
 * every return and throw. Fetch failures go through Fail, and errors from writing or starting the
 * script are thrown. The script is started through scriptStarter, which can be swapped.
 */
#include "update/SelfReplacement.h"

#include <sys/stat.h>

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/MessageBox.h"
#include "platform/PerfCounter.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "update/CheckStage.h"
#include "update/DownloaderThread.h"
#include "update/FileUtils.h"
#include "update/PackedData.h"
#include "update/Transfer.h"

namespace {

constexpr const char* kScriptName = "update.sh";

// Runs /bin/sh with the script file as its only argument, in `folder`, and returns SpawnDetached's
// result, 0 or an error number.
int StartScript(const std::string& folder, const std::string& scriptFile) {
    return SpawnDetached("/bin/sh", {"/bin/sh", scriptFile}, {folder, true});
}

// ReplaceSelf calls whichever starter is stored here at that moment. It changes only through
// SetReplacementScriptStarter.
ScriptStarter scriptStarter = StartScript;

// The shared failure path: discards the partial output, shows the entry's path in an error box,
// sets the failed status and hands it off so the window shows it before Failed is returned.
SelfResult Fail(TDownloaderThread& pass, const File& self) {
    AbandonOutput(pass);
    MessageBox(Utf16ToUtf8(self.path), "Unable to download...", MessageIcon::Error);
    pass.SetStatus(kStatusFailed, pass.LanguageText(kStatusFailed));
    pass.HandOff();
    return SelfResult::Failed;
}

}  // namespace

// A null starter brings back StartScript, so the stored pointer is never null and ReplaceSelf
// calls it without a check.
ScriptStarter SetReplacementScriptStarter(ScriptStarter starter) {
    ScriptStarter previous = scriptStarter;
    scriptStarter = starter ? starter : StartScript;
    return previous;
}

// Inside single quotes only the quote itself is special, so each one closes the quoting, adds an
// escaped quote and reopens it. For example, it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// For a fetched path of newFile + ".new", the script is: kill, sleep 2, then mv. The new launcher
// starts only if that mv succeeded.
std::string ReplacementScript(const ReplacementPlan& plan) {
    const std::string oldFile = ShellQuoted(plan.oldFile);
    const std::string newFile = ShellQuoted(plan.newFile);
    std::string script =
        "#!/bin/sh\n"
        "# Puts the launcher's new copy in place and starts it. Written and started by the\n"
        "# launcher, which it asks to end first; it deletes itself at the end.\n";
    // Errors from kill are discarded, for example when the process has already ended.
    script += "kill -TERM " + std::to_string(plan.processId) + " 2>/dev/null\n";
    script += "sleep 2\n";
    if (plan.fetched != plan.newFile) {
        // One rename: the old launcher stays until the new one replaces it.
        script += "if mv -f -- " + ShellQuoted(plan.fetched) + " " + newFile + "; then\n";
        script += "    " + newFile + " &\n";
        script += "fi\n";
    } else {
        script += newFile + " &\n";
        if (plan.newFile != plan.oldFile) {
            // The old launcher goes only once the new one runs.
            script += "sleep 1\n";
            // `$!` is the process id of the launcher started in the background just above. kill -0
            // only tests that it still exists, so the old file is removed only if the new launcher
            // is alive one second later.
            script += "if kill -0 \"$!\" 2>/dev/null; then\n";
            script += "    rm -f -- " + oldFile + "\n";
            script += "fi\n";
        }
    }
    // The script removes itself on every branch, even after a failed mv.
    script += "rm -f -- " + ShellQuoted(plan.scriptFile) + "\n";
    return script;
}

SelfResult ReplaceSelf(TDownloaderThread& pass, File self) {
    const DownloadSettings& settings = pass.settings;
    const std::string launcherFile = settings.launcherFolder + settings.launcherName;
    Md5Digest running{};
    if (!FileMd5(launcherFile, running)) {
        return SelfResult::Current;  // never replaced on a digest that was not computed
    }
    // An equal MD5 with no SHA-256 in the entry counts as current. With a SHA-256, the content is
    // compared, and a launcher that cannot be opened also counts as current.
    if (running == self.hash) {
        if (!self.hasSha256) {
            return SelfResult::Current;
        }
        // A signed list names the launcher by its SHA-256 too: a copy with the same MD5 and
        // other content is replaced.
        FileHandle file;
        if (!OpenForRead(launcherFile, file).ok() || ContentMatches(file, self)) {
            return SelfResult::Current;
        }
    }

    pass.SetStatusWithArgument(-kStatusDownloadingFile, Utf16ToUtf8(self.path), true);
    pass.HandOff();

    // The self entry followed by the end marker; OnPackedData moves `current` to the marker
    // when the file is complete.
    PassTransfer& t = pass.transfer();
    // t.current and t.end point into this local vector, so they must not outlive the call. The
    // Detach guard below resets them on every exit, including a throw.
    std::vector<File> list = {self, File()};
    t.current = list.data();
    t.end = list.data() + 1;
    t.firstEntry = nullptr;
    t.entryStarted = false;
    pass.digestMismatch = false;
    t.received = 0;
    pass.rate.receivedAtLastSample = 0;
    // A size of zero or less gives a total of 0. Such an entry is then refused by the check that
    // follows.
    t.total = self.size > 0 ? static_cast<uint64_t>(self.size) : 0;
    pass.SetTotalPosition(0);
    pass.SetTotalMax(static_cast<int64_t>(t.total));
    struct Detach {
        PassTransfer& t;
        ~Detach() {
            t.current = nullptr;
            t.end = nullptr;
        }
    } detach{t};

    auto target = pass.LocalPath(self.path);
    if (!target || self.size <= 0) {
        return Fail(pass, self);
    }
    if (Status made = MakeDirectories(FolderOf(*target)); !made.ok()) {
        MessageBox(made.ToString(), std::to_string(made.code()), MessageIcon::Error);
        return Fail(pass, self);
    }

    if (pass.downloadMark) {
        pass.downloadMark->Set();
    }

    // Backslashes become slashes for the URL path; for example, "bin\launcher" is requested as
    // "bin/launcher.bz2" under the base address.
    std::u16string slashed = self.path;
    for (char16_t& c : slashed) {
        if (c == u'\\') {
            c = u'/';
        }
    }
    CURL* handle = t.handle;
    t.url = settings.baseAddress + EscapeUrlPath(handle, WideToUtf8(slashed) + ".bz2");
    UnescapeSlashes(t.url);
    curl_easy_setopt(handle, CURLOPT_URL, t.url.c_str());
    // OnPackedData receives &pass as its last argument and reaches this transfer state through it.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &pass);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnPackedData);
    SetTransferOptions(handle, settings);
    // The first rate sample then measures from the moment the transfer starts.
    pass.rate.sampleTime = QueryPerformanceCounter();
    const CURLcode result = curl_easy_perform(handle);
    // Resetting right after the transfer leaves no options on the handle that point at this pass
    // or at t.url.
    curl_easy_reset(handle);
    // The transfer is complete only if OnPackedData moved current past the self entry onto the end
    // marker.
    const bool complete = t.current == list.data() + 1;
    // An error stored during the transfer is raised here, after perform has returned and after the
    // partial output has been removed.
    if (!t.deferredError.empty()) {
        std::string error = std::move(t.deferredError);
        t.deferredError.clear();
        AbandonOutput(pass);
        throw Exception(error);
    }
    if (result != CURLE_OK || !complete || pass.digestMismatch) {
        // A copy whose digest differed stays on disk; the next attempt overwrites it.
        return Fail(pass, self);
    }
    // After Replacing the pass ends, so the handle is freed here and nulled so it is not used or
    // freed again through t.
    curl_easy_cleanup(t.handle);
    t.handle = nullptr;

    ReplacementPlan plan;
    plan.processId = CurrentProcessId();
    plan.oldFile = launcherFile;
    plan.newFile = *target;
    plan.fetched = *target;
    // The comparison is exact. If the entry is named "launcher" and launcherName is "launcher",
    // fetched becomes target + ".new" and the script renames it over the old file. Any other name,
    // including one that differs only in case or folder, leaves fetched equal to newFile, so the
    // script starts that file and then deletes the old one.
    if (self.path == Utf8ToUtf16(settings.launcherName)) {
        plan.fetched += ".new";
    }
    plan.scriptFile = settings.launcherFolder + kScriptName;

    // The new launcher runs with the old one's permission bits.
    struct stat old;
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    // If stat fails, the fetched file keeps its own mode.
    if (::stat(launcherFile.c_str(), &old) == 0) {
        ::chmod(plan.fetched.c_str(), old.st_mode & 07777);
    }
    if (Status written = WriteFileAtomically(plan.scriptFile, ReplacementScript(plan));
        !written.ok()) {
        throw Exception(written.ToString());
    }
    // A nonzero result is an error number, turned into text for the exception.
    if (int spawnError = scriptStarter(settings.launcherFolder, plan.scriptFile); spawnError != 0) {
        throw Exception("/bin/sh " + plan.scriptFile + ": " + ErrorText(spawnError));
    }
    // requestQuit may be unset, in which case Replacing is returned without asking anything to
    // quit.
    if (settings.requestQuit) {
        settings.requestQuit();
    }
    return SelfResult::Replacing;
}
