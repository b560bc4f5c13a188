#include "mkpatch/RepositoryBuilder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "mkpatch/ChunkStore.h"
#include "mkpatch/CompressionPool.h"
#include "mkpatch/GameFolderScan.h"
#include "mkpatch/ManifestFile.h"
#include "mkpatch/PublishState.h"
#include "mkpatch/Publisher.h"
#include "mkpatch/RulesFile.h"
#include "platform/FileIo.h"
#include "update/ManifestSignature.h"

namespace fs = std::filesystem;

namespace {

// The folders of a run: both by their canonical paths, the repository locked for the run.
struct Folders {
    std::string game;
    std::string repo;
    FileHandle lock;
};

// What a run reads before it looks at the game folder.
struct Inputs {
    Rules rules;
    PreviousManifest previous;
    PublishState state;
    std::string selfName;       // the self entry's name, which no game file may take ("" for none)
    uint64_t signedSerial = 0;  // the serial of the signature in place (0: none, or unreadable)
};

// One file to publish and what the run made of it.
struct Job {
    GameFile file;
    const PublishedEntry* previous = nullptr;  // set when the previous copy may be kept
    bool inPrevious = false;                   // the previous manifest named the file
    FileTask task;

    // Restamped: the copy is kept, but the entry gets this run's timestamp.
    enum class Outcome { Pending, Kept, Restamped, Added, Changed, Failed };
    Outcome outcome = Outcome::Pending;
    PublishedEntry entry;
    std::string staged;  // staged copy to move into place, or empty when kept
};

// The jobs of a run: the game files, and the launcher when it is published.
struct Plan {
    std::vector<Job> files;
    std::optional<Job> self;

    std::vector<Job*> All() {
        std::vector<Job*> all;
        for (Job& job : files) {
            all.push_back(&job);
        }
        if (self) {
            all.push_back(&*self);
        }
        return all;
    }
};

// The staging folder of a run, removed with everything in it when the run ends, whatever
// happened.
class StagingFolder {
public:
    explicit StagingFolder(std::string path) : path_(std::move(path)) {}
    ~StagingFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

uint64_t FileSizeOr(const std::string& path, uint64_t fallback) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? fallback : size;
}

int64_t SecondsNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Takes the repository's lock for this run: two runs on one repository would share the
// staging folder and delete each other's copies. The lock file stays (removing it would let
// a third run lock a new file while the second still holds the old one).
Status LockRepository(const std::string& repo, const std::string& repoDir, FileHandle& lock) {
    const std::string path = repo + "/" + kLockName;
    lock = FileHandle(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lock.IsOpen()) {
        return Status::FromErrno(errno, path);
    }
    if (::flock(lock.Fd(), LOCK_EX | LOCK_NB) != 0) {
        int why = errno;
        return why == EWOULDBLOCK ? Status::Failed(
                                        "another mkpatch run is publishing to this repository; run "
                                        "again when it has ended",
                                        repoDir)
                                  : Status::FromErrno(why, path);
    }
    return {};
}

// True when `inner` is `outer` or lies below it (both canonical).
bool Inside(const std::string& inner, const std::string& outer) {
    return inner == outer || inner.compare(0, outer.size() + 1, outer + "/") == 0;
}

// What can be checked before anything is created: the game folder exists, the repository
// folder would not lie inside it, the rules file can be read and parsed, and the launcher to
// publish is an executable file with a name the manifest can carry.
Status CheckArguments(const std::string& gameDir, const std::string& repoDir,
                      const BuildOptions& options, Inputs& inputs) {
    std::error_code ec;
    if (!fs::is_directory(gameDir, ec)) {
        return Status::Failed("not a folder", gameDir);
    }
    const std::string game = fs::canonical(gameDir, ec).string();
    const std::string repo = fs::weakly_canonical(repoDir, ec).string();
    if (!ec && Inside(repo, game)) {
        return Status::Failed("the repository must not lie inside the game folder", repoDir);
    }
    if (!options.rulesFile.empty()) {
        std::string text;
        Status status = ReadWholeFile(options.rulesFile, text);
        if (status.ok()) {
            status = inputs.rules.Parse(text).About(options.rulesFile);
        }
        if (!status.ok()) {
            return status;
        }
    }
    if (!options.selfFile.empty()) {
        inputs.selfName = fs::path(options.selfFile).filename().string();
        if (!fs::is_regular_file(options.selfFile, ec) ||
            ::access(options.selfFile.c_str(), R_OK | X_OK) != 0) {
            return Status::Failed("--self needs the launcher's executable file", options.selfFile);
        }
        if (std::string why = ManifestNameProblem(inputs.selfName); !why.empty()) {
            return Status::Failed("the name " + why, options.selfFile);
        }
    }
    return {};
}

// The repository folder exists (created when missing), lies outside the game folder and can
// be written to, and no other run holds it.
Status CheckFolders(const std::string& gameDir, const std::string& repoDir, Folders& folders) {
    std::error_code ec;
    if (Status status = MakeDirectories(repoDir); !status.ok()) {
        return Status::FromErrno(status.code(), repoDir, "cannot create the repository folder");
    }
    folders.game = fs::canonical(gameDir, ec).string();
    folders.repo = fs::canonical(repoDir, ec).string();
    if (ec) {
        return Status::Failed(ec.message(), repoDir);
    }
    const std::string& game = folders.game;
    const std::string& repo = folders.repo;
    if (Inside(repo, game)) {
        return Status::Failed("the repository must not lie inside the game folder", repoDir);
    }
    if (::access(repo.c_str(), W_OK | X_OK) != 0) {
        return Status::FromErrno(errno, repoDir, "cannot write to the repository folder");
    }
    return LockRepository(repo, repoDir, folders.lock);
}

// A failure with advice appended to its text.
Status WithAdvice(const Status& status, const std::string& advice) {
    return status.Reworded(status.message() + " " + advice);
}

// The serial of the signature in place. An unsigned run may not leave it beside a manifest it
// no longer matches: launchers with the key would refuse every list from then on.
Status ReadSignature(const std::string& repo, bool signing, Inputs& inputs) {
    const std::string path = repo + "/" + kSignatureName;
    std::string text;
    if (Status status = ReadWholeFile(path, text); !status.ok()) {
        return status.code() == ENOENT ? Status() : status;
    }
    if (!signing) {
        return Status::Failed("the repository is signed: publish with --sign KEYFILE (or move " +
                                  std::string(kSignatureName) +
                                  " away to publish unsigned lists from now on)",
                              repo);
    }
    MinisignSignature signature;
    ManifestRelease release;
    if (ParseSignature(text, signature).ok() &&
        ParseReleaseComment(signature.trustedComment, release).ok()) {
        inputs.signedSerial = release.serial;
    }
    return {};
}

// The previous manifest, mkpatch's record and the signature's serial.
Status ReadInputs(const Folders& folders, bool signing, Inputs& inputs) {
    Status status = ReadPreviousManifest(folders.repo + "/" + kManifestName, inputs.previous);
    if (!status.ok()) {
        return WithAdvice(status, "(move the repository's files.xml away to build from scratch)");
    }
    status = ReadPublishState(folders.repo + "/" + kStateName, inputs.state);
    if (!status.ok()) {
        return WithAdvice(status,
                          "(move it away to go on without it: the copies of removed files it "
                          "lists are then kept for good)");
    }
    return ReadSignature(folders.repo, signing, inputs);
}

// A dry run's listing (see BuildResult::planned).
std::vector<std::string> PlannedLines(const std::vector<GameFile>& files, const Inputs& inputs) {
    std::vector<std::string> lines;
    std::set<std::string> listed;
    for (const GameFile& file : files) {
        const std::string path = ManifestPath(file.relative);
        listed.insert(path);
        std::string line = inputs.previous.entries.count(path) ? "listed   " : "new      ";
        line += file.relative;
        line += file.flags.critical ? "  critical" : "";
        line += file.flags.once ? "  once" : "";
        lines.push_back(std::move(line));
    }
    for (const auto& [path, entry] : inputs.previous.entries) {
        if (!listed.count(path)) {
            std::string relative = path;
            std::replace(relative.begin(), relative.end(), '\\', '/');
            lines.push_back("removed  " + relative);
        }
    }
    if (!inputs.selfName.empty()) {
        lines.push_back("self     " + inputs.selfName);
    }
    return lines;
}

// Checks the arguments, reads the previous manifest when the repository exists and scans the
// game folder, creating and writing nothing.
BuildResult DryRun(const std::string& gameDir, const std::string& repoDir,
                   const BuildOptions& options) {
    BuildResult result;
    Inputs inputs;
    Status status = CheckArguments(gameDir, repoDir, options, inputs);
    std::error_code ec;
    if (status.ok() && fs::is_directory(repoDir, ec)) {
        status = ReadPreviousManifest(repoDir + "/" + kManifestName, inputs.previous);
    }
    if (!status.ok()) {
        result.errors.push_back(status.ToString());
        return result;
    }
    FolderScan scan =
        ScanGameFolder(fs::canonical(gameDir, ec).string(), inputs.rules, inputs.selfName);
    result.errors = std::move(scan.errors);
    result.warnings = std::move(scan.warnings);
    for (const std::string& rule : inputs.rules.Unmatched()) {
        result.warnings.push_back(options.rulesFile + ": " + rule + ": matches no file");
    }
    result.planned = PlannedLines(scan.files, inputs);
    result.ok = result.errors.empty();
    return result;
}

// Which previous copies may be kept (a copy can only be kept when it is still there as it was
// recorded), and where the others are compressed to.
Plan MakePlan(std::vector<GameFile> files, const Inputs& inputs, const Folders& folders,
              const std::string& staging, const BuildOptions& options) {
    auto plan = [&](Job& job, const PublishedEntry* prior) {
        job.inPrevious = prior != nullptr;
        job.task.withSha256 = options.signingKey.has_value();
        if (prior && prior->size > 0 &&
            FileSizeOr(CopyPath(folders.repo, job.file.relative), 0) ==
                static_cast<uint64_t>(prior->size)) {
            job.previous = prior;
            job.task.keepIfHash = prior->hash;
            if (job.task.withSha256) {
                job.task.keepIfSha256 = prior->sha256;
            }
        }
        job.entry.path = ManifestPath(job.file.relative);
        job.task.source = job.file.source;
        job.task.size = job.file.size;
        job.task.target = staging + "/" + job.file.relative + ".bz2";
    };
    Plan result;
    for (GameFile& file : files) {
        Job& job = result.files.emplace_back();
        job.file = std::move(file);
        auto prior = inputs.previous.entries.find(ManifestPath(job.file.relative));
        plan(job, prior == inputs.previous.entries.end() ? nullptr : &prior->second);
    }
    if (!inputs.selfName.empty()) {
        Job& self = result.self.emplace();
        self.file.relative = inputs.selfName;
        self.file.source = options.selfFile;
        self.file.size = FileSizeOr(options.selfFile, 0);
        const auto& previousSelf = inputs.previous.self;
        plan(self,
             previousSelf && previousSelf->path == inputs.selfName ? &*previousSelf : nullptr);
    }
    return result;
}

// Hashes the files whose copies may be kept and compresses the others into the staging
// folder (emptied first: a killed run may have left it). False with the errors in `result`.
// `prepare` runs once the staging folder exists, before any file is read.
bool CompressIntoStaging(Plan& plan, const std::string& staging, const BuildOptions& options,
                         const BuildProgressCallback& progress, BuildResult& result,
                         const std::function<Status()>& prepare) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (Status status = MakeDirectory(staging); !status.ok()) {
        result.errors.push_back(
            Status::FromErrno(status.code(), staging, "cannot write to the repository folder")
                .ToString());
        return false;
    }
    if (Status status = prepare(); !status.ok()) {
        result.errors.push_back(status.ToString());
        return false;
    }
    std::vector<Job*> work = plan.All();
    std::vector<FileTask*> tasks;
    for (Job* job : work) {
        if (Status status = MakeDirectories(FolderOf(job->task.target)); !status.ok()) {
            result.errors.push_back(status.ToString());
            return false;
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
                // The digest of this run's file (it matched the kept copy's MD5), never one
                // read from the previous manifest.
                job->entry.sha256 = job->task.sha256;
                job->outcome = Job::Outcome::Kept;
                // A file that was fetched once may differ on players' disks: a new timestamp
                // makes quick checks look at it again now that it is kept up to date.
                if (job->previous->once && !job->file.flags.once) {
                    job->outcome = Job::Outcome::Restamped;
                }
                break;
            case FileTask::Result::Compressed:
                job->entry.size = static_cast<int64_t>(job->task.bytesOut);
                job->entry.hash = job->task.hash;
                job->entry.sha256 = job->task.sha256;
                job->staged = job->task.target;
                job->outcome = job->inPrevious ? Job::Outcome::Changed : Job::Outcome::Added;
                break;
            case FileTask::Result::Failed:
                result.errors.push_back(job->task.error.ToString());
                break;
            case FileTask::Result::Pending:
                break;
        }
    }
    return result.errors.empty();
}

struct NewManifest {
    std::optional<PublishedEntry> self;
    std::vector<PublishedEntry> entries;  // sorted by path

    // Relative paths ("/" between folders) of the copies it names.
    std::set<std::string> CopiesNamed() const {
        std::set<std::string> named;
        for (const PublishedEntry& entry : entries) {
            std::string relative = entry.path;
            std::replace(relative.begin(), relative.end(), '\\', '/');
            named.insert(relative);
        }
        if (self) {
            named.insert(self->path);
        }
        return named;
    }
};

// The new manifest's entries, with one timestamp for everything new or changed in this run
// above every timestamp published before (`newestBefore`), and the summary's counts.
NewManifest MakeManifest(Plan& plan, double newestBefore, BuildSummary& summary) {
    bool anyNew = std::any_of(plan.files.begin(), plan.files.end(),
                              [](const Job& j) { return j.outcome != Job::Outcome::Kept; });
    summary.timestamp = anyNew ? NextTimestamp(newestBefore) : 0;

    NewManifest manifest;
    for (Job& job : plan.files) {
        job.entry.path = ManifestPath(job.file.relative);
        job.entry.critical = job.file.flags.critical;
        job.entry.once = job.file.flags.once;
        job.entry.executable = job.file.executable;
        if (job.outcome != Job::Outcome::Kept) {
            job.entry.timestamp = summary.timestamp;
        }
        summary.added += job.outcome == Job::Outcome::Added;
        summary.changed +=
            job.outcome == Job::Outcome::Changed || job.outcome == Job::Outcome::Restamped;
        summary.kept += job.outcome == Job::Outcome::Kept;
        summary.bytesIn += job.file.size;
        summary.bytesOut += static_cast<uint64_t>(job.entry.size);
        if (!job.staged.empty()) {
            summary.bytesCompressed += job.file.size;
        }
        manifest.entries.push_back(job.entry);
    }
    std::sort(manifest.entries.begin(), manifest.entries.end(),
              [](const PublishedEntry& a, const PublishedEntry& b) { return a.path < b.path; });
    summary.files = manifest.entries.size();
    if (plan.self) {
        PublishedEntry& self = manifest.self.emplace(plan.self->entry);
        self.path = plan.self->file.relative;
        self.timestamp = 0;
        self.critical = self.once = false;
        summary.selfUpdated = !plan.self->staged.empty();
    }
    return manifest;
}

// The chunk indexes that stay for clients of older manifests: the one the previous manifest
// named, from now on, and those retired earlier until keepRemovedSeconds have passed. They and
// the new index go to `kept`.
std::vector<RetiredIndex> RetireIndexes(const Inputs& inputs, const std::string& newIndex,
                                        int64_t now, const BuildOptions& options,
                                        std::set<std::string>& kept) {
    std::vector<RetiredIndex> retired;
    if (!newIndex.empty()) {
        kept.insert(newIndex);
    }
    auto retire = [&](const RetiredIndex& index) {
        if (kept.insert(index.digest).second) {
            retired.push_back(index);
        }
    };
    const std::string& previous = inputs.previous.chunkIndex;
    if (!previous.empty()) {
        retire({previous, now});
    }
    for (const RetiredIndex& index : inputs.state.retiredIndexes) {
        if (now - index.since < options.keepRemovedSeconds) {
            retire(index);
        }
    }
    return retired;
}

// The record for later runs: the newest timestamp, and the entries that left the manifest,
// whose copies stay for clients that fetched an older manifest until their time is up. The
// copies whose time is up go to `due`.
PublishState NextPublishState(const Inputs& inputs, const NewManifest& manifest,
                              const std::set<std::string>& named, double newest,
                              const BuildOptions& options, std::vector<std::string>& due,
                              BuildSummary& summary) {
    const int64_t now = SecondsNow();
    PublishState next;
    next.newestTimestamp = newest;
    for (const RemovedEntry& removed : inputs.state.removed) {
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
    for (const PublishedEntry& entry : manifest.entries) {
        stillNamed.insert(entry.path);
    }
    if (manifest.self) {
        stillNamed.insert(manifest.self->path);
    }
    for (const auto& [path, entry] : inputs.previous.entries) {
        if (!stillNamed.count(path)) {
            leave(path);
            ++summary.removed;
        }
    }
    const auto& previousSelf = inputs.previous.self;
    if (previousSelf && !stillNamed.count(previousSelf->path)) {
        leave(previousSelf->path);
    }
    return next;
}

// Everything the publish puts in place: the staged copies, the record and the manifest, and
// the deletions that follow them.
Publication Prepare(Plan& plan, const Inputs& inputs, const Folders& folders,
                    const std::string& staging, const BuildOptions& options,
                    BuildSummary& summary) {
    const double newestBefore =
        std::max(inputs.previous.newestTimestamp, inputs.state.newestTimestamp);
    NewManifest manifest = MakeManifest(plan, newestBefore, summary);

    Publication publication;
    publication.repo = folders.repo;
    publication.staging = staging;
    for (const Job* job : plan.All()) {
        if (!job->staged.empty()) {
            publication.copies.push_back({job->staged, job->file.relative});
        }
    }
    publication.named = manifest.CopiesNamed();
    PublishState next = NextPublishState(inputs, manifest, publication.named,
                                         std::max(newestBefore, summary.timestamp), options,
                                         publication.due, summary);
    next.serial = inputs.state.serial;
    next.retiredIndexes =
        RetireIndexes(inputs, summary.chunkIndex, SecondsNow(), options, publication.keptIndexes);
    publication.manifestText = FormatManifest(manifest.self, manifest.entries, summary.chunkIndex);
    if (options.signingKey) {
        // Above every serial published here; the clock's seconds keep it above them even for a
        // repository rebuilt without its record or signature.
        const int64_t now = SecondsNow();
        const uint64_t previous = std::max(inputs.state.serial, inputs.signedSerial);
        ManifestRelease release;
        release.serial = std::max<uint64_t>(previous + 1, static_cast<uint64_t>(now));
        release.expires = now + options.expiresSeconds;
        publication.signatureText = FormatSignature(SignMessage(
            *options.signingKey, publication.manifestText, FormatReleaseComment(now, release),
            "signature of files.xml by mkpatch, serial " + std::to_string(release.serial) +
                ", expires " + UtcText(release.expires)));
        next.serial = release.serial;
        summary.serial = release.serial;
        summary.expires = release.expires;
    }
    publication.stateText = FormatPublishState(next);
    return publication;
}

// The MD5 that 32 hexadecimal digits spell (as FileTask::hash holds it).
bool ParseMd5Hex(const std::string& hex, Md5Digest& md5) {
    if (hex.size() != 2 * md5.size()) {
        return false;
    }
    for (size_t i = 0; i < md5.size(); ++i) {
        int value = 0;
        for (char c : hex.substr(2 * i, 2)) {
            int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                                    : -1;
            if (digit < 0) {
                return false;
            }
            value = value * 16 + digit;
        }
        md5[i] = static_cast<uint8_t>(value);
    }
    return true;
}

// The indexes whose chunk lists a run may reuse: the previous manifest's and those kept for
// older manifests.
std::vector<std::string> KnownIndexes(const Inputs& inputs) {
    std::vector<std::string> indexes;
    if (!inputs.previous.chunkIndex.empty()) {
        indexes.push_back(inputs.previous.chunkIndex);
    }
    for (const RetiredIndex& index : inputs.state.retiredIndexes) {
        indexes.push_back(index.digest);
    }
    return indexes;
}

// Gives every game file's task the store: files are cut on the read that hashes or compresses
// them. A kept file whose content an index lists with all its chunks is not cut at all.
void AttachChunkStore(Plan& plan, ChunkStore& store) {
    for (Job& job : plan.files) {
        job.task.store = &store;
        Md5Digest previous{};
        job.task.chunkWhileHashing =
            !job.task.keepIfHash.empty() &&
            !(ParseMd5Hex(job.task.keepIfHash, previous) && store.Known(previous));
    }
}

// The index of every published file's chunks, staged with the chunks it names.
Status WriteChunkIndex(const Plan& plan, ChunkStore& store, BuildSummary& summary) {
    std::vector<ChunkedContent> contents;
    for (const Job& job : plan.files) {
        ChunkedContent content;
        if (!ParseMd5Hex(job.task.hash, content.md5)) {
            return Status::Failed("no MD5 for the chunk index", job.file.source);
        }
        content.chunks = job.task.chunks;
        for (const ChunkEntry& chunk : content.chunks) {
            content.size += chunk.rawBytes;
        }
        // Chunks that do not cover the file as the scan found it (it changed in between) are
        // left out: a launcher then fetches its .bz2 copy, which the MD5 describes.
        if (content.size == job.file.size) {
            contents.push_back(std::move(content));
        }
    }
    summary.chunksNew = store.newChunks();
    summary.chunkBytesNew = store.newChunkBytes();
    return store.WriteIndex(std::move(contents), summary.chunkIndex);
}

}  // namespace

BuildResult BuildRepository(const std::string& gameDir, const std::string& repoDir,
                            const BuildOptions& options, const BuildProgressCallback& progress) {
    if (options.dryRun) {
        return DryRun(gameDir, repoDir, options);
    }
    BuildResult result;
    Folders folders;
    Inputs inputs;
    Status status = CheckArguments(gameDir, repoDir, options, inputs);
    if (status.ok()) {
        status = CheckFolders(gameDir, repoDir, folders);
    }
    if (status.ok()) {
        status = ReadInputs(folders, options.signingKey.has_value(), inputs);
    }
    if (!status.ok()) {
        result.errors.push_back(status.ToString());
        return result;
    }
    RemoveLeftoverTemporaries(folders.repo);

    FolderScan scan = ScanGameFolder(folders.game, inputs.rules, inputs.selfName);
    result.errors = std::move(scan.errors);
    result.warnings = std::move(scan.warnings);
    for (const std::string& rule : inputs.rules.Unmatched()) {
        result.warnings.push_back(options.rulesFile + ": " + rule + ": matches no file");
    }
    if (!result.errors.empty()) {
        return result;
    }

    StagingFolder staging(folders.repo + "/" + kStagingName);
    Plan plan = MakePlan(std::move(scan.files), inputs, folders, staging.path(), options);
    std::optional<ChunkStore> store;
    if (options.chunks) {
        store.emplace(folders.repo, staging.path());
    }
    if (!CompressIntoStaging(plan, staging.path(), options, progress, result, [&]() -> Status {
            if (!store) {
                return {};
            }
            Status opened = store->Open(KnownIndexes(inputs));
            AttachChunkStore(plan, *store);
            return opened;
        })) {
        return result;
    }
    if (store) {
        if (Status status = WriteChunkIndex(plan, *store, result.summary); !status.ok()) {
            result.errors.push_back(status.ToString());
            return result;
        }
    }
    Publication publication =
        Prepare(plan, inputs, folders, staging.path(), options, result.summary);
    if (store) {
        publication.storeFiles = store->StagedFiles();
    }
    Publish(publication, result);
    return result;
}
