#pragma once
// The launcher replaces itself when the manifest's self entry names a launcher whose digest
// differs from the running one's: ReplaceSelf fetches the new launcher beside the old one,
// writes the script "update.sh" into the launcher's folder, starts it with /bin/sh (detached,
// without a terminal) and asks the application to quit. The script, in order:
//
//   1. asks the old launcher to end (SIGTERM to its process id; the launcher quits on it);
//   2. waits about two seconds;
//   3. puts the new launcher in place: when the self entry has the running launcher's name the
//      new copy was fetched as name + ".new" and one `mv -f` renames it over the old file, so
//      there is never a moment without a launcher;
//   4. starts the new launcher;
//   5. when the new launcher has another name, deletes the old file, but only once the new
//      one has started;
//   6. deletes itself.
//
// Every path in the script is an absolute path quoted for the shell, so no name from the
// manifest can run a command. The script is written through a temporary file and a rename.
// The fetched launcher gets the running launcher's permission bits.
//
// Runs on the pass's thread at the pass's self-entry step, only for a front end whose settings
// say that the self entry names it (DownloadSettings::replaceSelf).

#include <string>

class TDownloaderThread;
struct File;

// ReplaceSelf's results.
enum class SelfResult {
    Failed = -1,   // the new launcher was not fetched (reported): the pass runs its closing steps
    Current = 0,   // the running launcher is current (or its digest is unknown): go on
    Replacing = 1  // the script runs and the quit was asked for: the pass ends at once
};

// Compares the running launcher (settings.launcherFolder + launcherName) with `self` and
// replaces it when they differ. A launcher file whose digest cannot be computed is never
// replaced (FileMd5 has shown why). Writing or starting the script raises an error.
SelfResult ReplaceSelf(TDownloaderThread& pass, File self);

// What the script works with, every path absolute.
struct ReplacementPlan {
    int processId = 0;       // of the running launcher
    std::string oldFile;     // the running launcher
    std::string newFile;     // where the new launcher ends up
    std::string fetched;     // where it was fetched: newFile, or newFile + ".new"
    std::string scriptFile;  // the script itself
};

// The script's text (lines ended by "\n").
std::string ReplacementScript(const ReplacementPlan& plan);

// `text` as one word for /bin/sh: in single quotes, each "'" written as '\''.
std::string ShellQuoted(const std::string& text);

// How ReplaceSelf starts the script: /bin/sh `scriptFile` in `folder`, detached, without a
// terminal; 0 or the error number. Tests replace it to keep the script from running; returns
// the previous one.
using ScriptStarter = int (*)(const std::string& folder, const std::string& scriptFile);
ScriptStarter SetReplacementScriptStarter(ScriptStarter starter);
