#include "RepositoryBuilder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "CompressionPool.h"
#include "ManifestFile.h"
#include "PublishState.h"
#include "RulesFile.h"
#include "platform/FileIo.h"
#include "platform/GamePath.h"
#include "platform/Text.h"
#include "update/File.h"
#include "update/FileUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = "files.xml";
// New copies are written here first.
constexpr const char* kStagingName = ".mkpatch-staging";
constexpr const char* kStateName = ".mkpatch-state";
constexpr const char* kLockName = ".mkpatch-lock";
// mkpatch's own names in the repository's top level: a game folder of the same name would put
// copies where these live, so the names are reserved in the game folder's top level.
constexpr const char* kReservedNames[] = {kStagingName, kStateName, kLockName};

// One file to publish.
struct Job {
    std::string relative;  // "/" separators
    std::string source;    // path in the game folder
    uint64_t size = 0;
    bool executable = false;  // the file has an execute bit
    RuleFlags flags;
    const PublishedEntry* previous = nullptr;  // set when the previous copy may be kept
    bool inPrevious = false;                   // the previous manifest named the file
    bool isSelf = false;

    FileTask task;

    // Filled from the task's result.
    // Restamped: the copy is kept, but the entry gets this run's timestamp.
    enum class Outcome {
        Pending,
        Kept,
        Restamped,
        Added,
        Changed,
        Failed
    } outcome = Outcome::Pending;
    PublishedEntry entry;
    std::string staged;  // staged copy to move into place, or empty when kept
};

std::string ManifestPath(const std::string& relative) {
    std::string path = relative;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string CopyPath(const std::string& repo, const std::string& relative) {
    return repo + "/" + relative + ".bz2";
}

bool ValidUtf8(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
           U_SUCCESS(status);
}

uint64_t FileSizeOr(const std::string& path, uint64_t fallback) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? fallback : size;
}

// Removes `folder` and its parents up to (not including) `stop` while they are empty.
void RemoveEmptyFolders(std::string folder, const std::string& stop) {
    while (folder.size() > stop.size() && folder.compare(0, stop.size(), stop) == 0) {
        if (::rmdir(folder.c_str()) != 0) {
            return;
        }
        folder = fs::path(folder).parent_path().string();
    }
}

bool IsReservedName(const std::string& relative) {
    std::string top = relative.substr(0, relative.find('/'));
    return std::any_of(std::begin(kReservedNames), std::end(kReservedNames),
                       [&](const char* name) { return top == name; });
}

// Takes the repository's lock for this run: two runs on one repository would share the
// staging folder and delete each other's copies. The lock file stays (removing it would let
// a third run lock a new file while the second still holds the old one).
bool LockRepository(const std::string& repo, const std::string& repoDir, FileHandle& lock,
                    std::string& error) {
    const std::string path = repo + "/" + kLockName;
    lock = FileHandle(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lock.IsOpen()) {
        error = path + ": " + ErrorText(errno);
        return false;
    }
    if (::flock(lock.Fd(), LOCK_EX | LOCK_NB) != 0) {
        int why = errno;
        error = why == EWOULDBLOCK
                    ? repoDir +
                          ": another mkpatch run is publishing to this repository; run "
                          "again when it has ended"
                    : path + ": " + ErrorText(why);
        return false;
    }
    return true;
}

// Walks the game folder and lists every file to publish. Every error (a folder that cannot be
// listed, a file that cannot be read, a name the manifest cannot carry) is recorded in
// `result`: a walk that stopped early would make the files not yet visited look removed.
// Folders that an exclude rule covers entirely are not entered.
void ScanGameFolder(const std::string& game, const Rules& rules, const std::string& selfName,
                    std::vector<Job>& jobs, BuildResult& result) {
    EntryNames names;                      // the launcher's rule for paths that are one entry
    std::vector<std::string> folders{""};  // relative to the game folder; "" is its top
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        const std::string folderPath = folder.empty() ? game : game + "/" + folder;
        std::error_code ec;
        for (fs::directory_iterator it(folderPath, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const std::string name = entry.path().filename().string();
            const std::string relative = folder.empty() ? name : folder + "/" + name;
            const std::string source = entry.path().string();
            std::error_code statError;
            fs::file_status status = entry.status(statError);
            if (fs::is_directory(status)) {
                std::error_code linkError;
                if (entry.is_symlink(linkError)) {
                    result.warnings.push_back(source + ": link to a folder, left out");
                } else if (rules.ExcludesFolder(relative)) {
                    continue;
                } else if (IsReservedName(relative)) {
                    result.errors.push_back(source + ": the name " + relative +
                                            " is reserved for mkpatch");
                } else {
                    folders.push_back(relative);
                }
                continue;
            }
            if (rules.Match(relative).excluded) {
                continue;
            }
            if (statError || !fs::is_regular_file(status)) {
                result.errors.push_back(source + ": " +
                                        (statError ? statError.message() : "not a regular file"));
                continue;
            }
            if (::access(source.c_str(), R_OK) != 0) {
                result.errors.push_back(source + ": " + ErrorText(errno));
                continue;
            }
            if (std::string why = ManifestNameProblem(relative); !why.empty()) {
                result.errors.push_back(source + ": the name " + why);
                continue;
            }
            if (IsReservedName(relative)) {
                result.errors.push_back(source + ": the name " +
                                        relative.substr(0, relative.find('/')) +
                                        " is reserved for mkpatch");
                continue;
            }
            if (!selfName.empty() && EqualIgnoringCase(relative, selfName)) {
                continue;  // the launcher is published as the self entry
            }
            if (auto other = names.Add(Utf8ToUtf16(ManifestPath(relative)))) {
                result.errors.push_back(
                    source + ": the launcher takes it for \"" + Utf16ToUtf8(*other) +
                    "\" (the same name in other letter case or another Unicode form) and "
                    "would install only one of them");
                continue;
            }
            Job job;
            job.relative = relative;
            job.source = source;
            job.size = FileSizeOr(source, 0);
            job.executable =
                (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                         fs::perms::others_exec)) != fs::perms::none;
            job.flags = rules.Match(relative);
            jobs.push_back(std::move(job));
        }
        if (ec) {
            result.errors.push_back(folderPath + ": " + ec.message());
        }
    }
}

int64_t SecondsNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The file a path names, to tell whether two spellings (other separators, letter case on a
// file system that ignores it, links) lead to one copy.
using FileId = std::pair<dev_t, ino_t>;

bool IdOf(const std::string& path, FileId& id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    id = {st.st_dev, st.st_ino};
    return true;
}

}  // namespace

std::string ManifestNameProblem(const std::string& relativePath) {
    for (char c : relativePath) {
        auto u = static_cast<unsigned char>(c);
        if (c == '*') {
            return "contains \"*\", which separates names in batch requests";
        }
        if (c == '\\') {
            return "contains \"\\\", which separates folders in the manifest";
        }
        if (u < 0x20 || u == 0x7f) {
            return "contains a control character";
        }
    }
    if (!ValidUtf8(relativePath)) {
        return "is not valid UTF-8";
    }
    if (relativePath.size() + 1 >= kUtf8BufferBytes) {
        return "is too long for the launcher";
    }
    if (auto problem = ManifestPathProblem(Utf8ToUtf16(ManifestPath(relativePath)))) {
        return "is refused by the launcher: " + *problem;
    }
    return {};
}

BuildResult BuildRepository(const std::string& gameDir, const std::string& repoDir,
                            const BuildOptions& options, const BuildProgressCallback& progress) {
    BuildResult result;
    auto fail = [&](std::string error) {
        result.errors.push_back(std::move(error));
        return result;
    };

    // Folders.
    std::error_code ec;
    if (!fs::is_directory(gameDir, ec)) {
        return fail(gameDir + ": not a folder");
    }
    int error = 0;
    if (!MakeDirectories(repoDir, error)) {
        return fail(repoDir + ": cannot create the repository folder: " + ErrorText(error));
    }
    const std::string game = fs::canonical(gameDir, ec).string();
    const std::string repo = fs::canonical(repoDir, ec).string();
    if (ec) {
        return fail(repoDir + ": " + ec.message());
    }
    if (repo == game || repo.compare(0, game.size() + 1, game + "/") == 0) {
        return fail(repoDir + ": the repository must not lie inside the game folder");
    }
    if (::access(repo.c_str(), W_OK | X_OK) != 0) {
        return fail(repoDir + ": cannot write to the repository folder: " + ErrorText(errno));
    }
    FileHandle lock;
    std::string problem;
    if (!LockRepository(repo, repoDir, lock, problem)) {
        return fail(problem);
    }

    // Rules, the previous manifest and mkpatch's record.
    Rules rules;
    if (!options.rulesFile.empty()) {
        std::string text;
        if (!ReadWholeFile(options.rulesFile, text, error)) {
            return fail(options.rulesFile + ": " + ErrorText(error));
        }
        if (!rules.Parse(text, problem)) {
            return fail(options.rulesFile + ": " + problem);
        }
    }
    PreviousManifest previous;
    if (!ReadPreviousManifest(repo + "/" + kManifestName, previous, problem)) {
        return fail(problem + " (move the repository's files.xml away to build from scratch)");
    }
    PublishState state;
    if (!ReadPublishState(repo + "/" + kStateName, state, problem)) {
        return fail(problem +
                    " (move it away to go on without it: the copies of removed files "
                    "it lists are then kept for good)");
    }

    // The self entry's name, which no game file may take.
    std::string selfName;
    if (!options.selfFile.empty()) {
        selfName = fs::path(options.selfFile).filename().string();
        if (!fs::is_regular_file(options.selfFile, ec)) {
            return fail(options.selfFile + ": not a readable file");
        }
        if (std::string why = ManifestNameProblem(selfName); !why.empty()) {
            return fail(options.selfFile + ": the name " + why);
        }
    }

    std::vector<Job> jobs;
    ScanGameFolder(game, rules, selfName, jobs, result);
    if (!result.errors.empty()) {
        return result;
    }

    // Plan: which previous entries can be kept.
    std::optional<Job> selfJob;
    if (!selfName.empty()) {
        selfJob.emplace();
        selfJob->relative = selfName;
        selfJob->source = options.selfFile;
        selfJob->size = FileSizeOr(options.selfFile, 0);
        selfJob->isSelf = true;
    }
    const std::string staging = repo + "/" + kStagingName;
    std::vector<Job*> work;
    auto plan = [&](Job& job, const PublishedEntry* prior) {
        job.inPrevious = prior != nullptr;
        // A copy can only be kept when it is still there as it was recorded.
        if (prior && prior->size > 0 &&
            FileSizeOr(CopyPath(repo, job.relative), 0) == static_cast<uint64_t>(prior->size)) {
            job.previous = prior;
            job.task.keepIfHash = prior->hash;
        }
        job.entry.path = ManifestPath(job.relative);
        job.task.source = job.source;
        job.task.size = job.size;
        job.task.target = staging + "/" + job.relative + ".bz2";
        work.push_back(&job);
    };
    for (Job& job : jobs) {
        auto prior = previous.entries.find(ManifestPath(job.relative));
        plan(job, prior == previous.entries.end() ? nullptr : &prior->second);
    }
    if (selfJob) {
        plan(*selfJob,
             previous.self && previous.self->path == selfName ? &*previous.self : nullptr);
    }

    // Compress into the staging folder.
    fs::remove_all(staging, ec);
    if (!MakeDirectory(staging, error)) {
        return fail(staging + ": cannot write to the repository folder: " + ErrorText(error));
    }
    std::vector<FileTask*> tasks;
    for (Job* job : work) {
        if (!MakeDirectories(FolderOf(job->task.target), error)) {
            fs::remove_all(staging, ec);
            return fail(FolderOf(job->task.target) + ": " + ErrorText(error));
        }
        tasks.push_back(&job->task);
    }
    unsigned threads =
        options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    RunFileTasks(tasks, threads, progress);
    for (Job* job : work) {
        switch (job->task.result) {
            case FileTask::Result::Kept:
                job->entry = *job->previous;
                job->outcome = Job::Outcome::Kept;
                // A file that was fetched once may differ on players' disks: a new timestamp
                // makes quick checks look at it again now that it is kept up to date.
                if (job->previous->once && !job->flags.once) {
                    job->outcome = Job::Outcome::Restamped;
                }
                break;
            case FileTask::Result::Compressed:
                job->entry.size = static_cast<int64_t>(job->task.bytesOut);
                job->entry.hash = job->task.hash;
                job->staged = job->task.target;
                job->outcome = job->inPrevious ? Job::Outcome::Changed : Job::Outcome::Added;
                break;
            case FileTask::Result::Failed:
                result.errors.push_back(job->task.error);
                break;
            case FileTask::Result::Pending:
                break;
        }
    }
    if (!result.errors.empty()) {
        fs::remove_all(staging, ec);
        return result;
    }
    // Every new copy reaches the disk before any of them is moved into place: one flush of the
    // file system costs less than one per file.
    {
        FileHandle folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.IsOpen() || ::syncfs(folder.Fd()) != 0) {
            int why = errno;
            fs::remove_all(staging, ec);
            return fail(staging + ": cannot flush the new copies: " + ErrorText(why));
        }
    }

    // One timestamp for everything new or changed in this run, above every timestamp published
    // here before, also those of entries that have left the manifest since.
    BuildSummary& summary = result.summary;
    const double newestBefore = std::max(previous.newestTimestamp, state.newestTimestamp);
    bool anyNew = std::any_of(jobs.begin(), jobs.end(),
                              [](const Job& j) { return j.outcome != Job::Outcome::Kept; });
    summary.timestamp = anyNew ? NextTimestamp(newestBefore) : 0;

    std::vector<PublishedEntry> entries;
    for (Job& job : jobs) {
        job.entry.path = ManifestPath(job.relative);
        job.entry.critical = job.flags.critical;
        job.entry.once = job.flags.once;
        job.entry.executable = job.executable;
        if (job.outcome != Job::Outcome::Kept) {
            job.entry.timestamp = summary.timestamp;
        }
        summary.added += job.outcome == Job::Outcome::Added;
        summary.changed +=
            job.outcome == Job::Outcome::Changed || job.outcome == Job::Outcome::Restamped;
        summary.kept += job.outcome == Job::Outcome::Kept;
        summary.bytesIn += job.size;
        summary.bytesOut += static_cast<uint64_t>(job.entry.size);
        if (!job.staged.empty()) {
            summary.bytesCompressed += job.size;
        }
        entries.push_back(job.entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const PublishedEntry& a, const PublishedEntry& b) { return a.path < b.path; });
    summary.files = entries.size();
    std::optional<PublishedEntry> self;
    if (selfJob) {
        self = selfJob->entry;
        self->path = selfName;
        self->timestamp = 0;
        self->critical = self->once = false;
        summary.selfUpdated = !selfJob->staged.empty();
    }

    // The record for later runs: the newest timestamp, and the entries that left the manifest,
    // whose copies stay for clients that fetched an older manifest until their time is up.
    std::set<std::string> named;  // relative paths of the new manifest's copies
    for (const PublishedEntry& entry : entries) {
        std::string relative = entry.path;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        named.insert(relative);
    }
    if (self) {
        named.insert(self->path);
    }
    const int64_t now = SecondsNow();
    PublishState next;
    next.newestTimestamp = std::max(newestBefore, summary.timestamp);
    std::vector<std::string> due;  // copies to delete once the new manifest is in place
    for (const RemovedEntry& removed : state.removed) {
        if (named.count(removed.relative)) {
            continue;  // published again: its copy is in use
        }
        if (now - removed.since >= options.keepRemovedSeconds) {
            due.push_back(removed.relative);
        } else {
            next.removed.push_back(removed);
        }
    }
    auto leave = [&](const std::string& manifestPath) {
        std::string relative = manifestPath;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // A strange old entry never leads to a deletion outside the repository.
        if (!named.count(relative) && ManifestNameProblem(relative).empty()) {
            next.removed.push_back({relative, now});
        }
    };
    std::set<std::string> stillNamed;  // manifest paths as written
    for (const PublishedEntry& entry : entries) {
        stillNamed.insert(entry.path);
    }
    if (self) {
        stillNamed.insert(self->path);
    }
    for (const auto& [path, entry] : previous.entries) {
        if (!stillNamed.count(path)) {
            leave(path);
            ++summary.removed;
        }
    }
    if (previous.self && !stillNamed.count(previous.self->path)) {
        leave(previous.self->path);
    }

    // Publish: copies into place, then the record and the manifest, then the deletions.
    for (const Job* job : work) {
        if (job->staged.empty()) {
            continue;
        }
        std::string target = CopyPath(repo, job->relative);
        if (!MakeDirectories(FolderOf(target), error)) {
            result.errors.push_back(FolderOf(target) + ": " + ErrorText(error));
        } else if (::rename(job->staged.c_str(), target.c_str()) != 0) {
            result.errors.push_back(target + ": " + ErrorText(errno));
        }
    }
    if (!result.errors.empty()) {
        fs::remove_all(staging, ec);
        return result;
    }
    if (!WriteFileAtomically(repo + "/" + kStateName, FormatPublishState(next), error)) {
        fs::remove_all(staging, ec);
        return fail(repo + "/" + kStateName + ": " + ErrorText(error));
    }
    if (!WriteFileAtomically(repo + "/" + kManifestName, FormatManifest(self, entries), error)) {
        fs::remove_all(staging, ec);
        return fail(repo + "/" + kManifestName + ": " + ErrorText(error));
    }

    // A removed entry's copy may be the very file that a path of the new manifest names under
    // another spelling ("/" for "\", another letter case on a file system that ignores it):
    // such a copy is never deleted.
    std::set<FileId> inUse;
    bool inUseKnown = false;
    for (const std::string& relative : due) {
        const std::string copy = CopyPath(repo, relative);
        FileId id;
        if (!IdOf(copy, id)) {
            continue;
        }
        if (!inUseKnown) {
            for (const std::string& live : named) {
                if (FileId liveId; IdOf(CopyPath(repo, live), liveId)) {
                    inUse.insert(liveId);
                }
            }
            inUseKnown = true;
        }
        if (inUse.count(id)) {
            continue;
        }
        if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
            result.warnings.push_back(copy + ": could not be deleted: " + ErrorText(errno));
            continue;
        }
        ++summary.deleted;
        RemoveEmptyFolders(fs::path(copy).parent_path().string(), repo);
    }
    fs::remove_all(staging, ec);
    result.ok = true;
    return result;
}
