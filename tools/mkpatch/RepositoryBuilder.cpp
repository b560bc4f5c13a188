#include "RepositoryBuilder.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "CompressionPool.h"
#include "ManifestFile.h"
#include "RulesFile.h"
#include "platform/FileIo.h"
#include "platform/GamePath.h"
#include "platform/Text.h"
#include "update/FileUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = "files.xml";
// New copies are written here first; the name is reserved in the game folder's top level.
constexpr const char* kStagingName = ".mkpatch-staging";

// One file to publish.
struct Job {
    std::string relative;  // "/" separators
    std::string source;    // path in the game folder
    uint64_t size = 0;
    RuleFlags flags;
    const PublishedEntry* previous = nullptr;  // set when the previous copy may be kept
    bool inPrevious = false;                   // the previous manifest named the file
    bool isSelf = false;

    FileTask task;

    // Filled from the task's result.
    enum class Outcome { Pending, Kept, Added, Changed, Failed } outcome = Outcome::Pending;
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

std::string CaseKey(const std::string& path) {
    std::u16string wide = Utf8ToUtf16(path);
    std::u16string folded(wide.size() * 3 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(),
                                   static_cast<int32_t>(wide.size()), U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
        return path;
    }
    folded.resize(static_cast<size_t>(length));
    return Utf16ToUtf8(folded);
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

    // Rules and the previous manifest.
    Rules rules;
    if (!options.rulesFile.empty()) {
        std::string text, problem;
        if (!ReadWholeFile(options.rulesFile, text, error)) {
            return fail(options.rulesFile + ": " + ErrorText(error));
        }
        if (!rules.Parse(text, problem)) {
            return fail(options.rulesFile + ": " + problem);
        }
    }
    PreviousManifest previous;
    std::string problem;
    if (!ReadPreviousManifest(repo + "/" + kManifestName, previous, problem)) {
        return fail(problem + " (move the repository's files.xml away to build from scratch)");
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

    // Scan the game folder.
    std::vector<Job> jobs;
    std::map<std::string, std::string> byCaseKey;
    fs::recursive_directory_iterator it(game, ec), end;
    if (ec) {
        return fail(gameDir + ": " + ec.message());
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            result.errors.push_back(it->path().string() + ": " + ec.message());
            ec.clear();
            continue;
        }
        const fs::directory_entry& entry = *it;
        std::string relative = fs::relative(entry.path(), game).generic_string();
        std::string source = entry.path().string();
        std::error_code statError;
        fs::file_status status = entry.status(statError);
        if (fs::is_directory(status)) {
            if (entry.is_symlink()) {
                result.warnings.push_back(source + ": link to a folder, left out");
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
        if (relative == kStagingName || relative.rfind(std::string(kStagingName) + "/", 0) == 0) {
            result.errors.push_back(source + ": the name " + kStagingName + " is reserved");
            continue;
        }
        if (!selfName.empty() && EqualIgnoringCase(relative, selfName)) {
            continue;  // the launcher is published as the self entry
        }
        auto [other, inserted] = byCaseKey.emplace(CaseKey(relative), relative);
        if (!inserted) {
            result.errors.push_back(source + ": differs from \"" + other->second +
                                    "\" only in letter case; the launcher treats them as one");
            continue;
        }
        Job job;
        job.relative = relative;
        job.source = source;
        job.size = FileSizeOr(source, 0);
        job.flags = rules.Match(relative);
        jobs.push_back(std::move(job));
    }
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

    // One timestamp for everything new or changed in this run.
    BuildSummary& summary = result.summary;
    bool anyNew = std::any_of(jobs.begin(), jobs.end(),
                              [](const Job& j) { return j.outcome != Job::Outcome::Kept; });
    summary.timestamp = anyNew ? NextTimestamp(previous.newestTimestamp) : 0;

    std::vector<PublishedEntry> entries;
    for (Job& job : jobs) {
        job.entry.path = ManifestPath(job.relative);
        job.entry.critical = job.flags.critical;
        job.entry.once = job.flags.once;
        if (job.outcome != Job::Outcome::Kept) {
            job.entry.timestamp = summary.timestamp;
        }
        summary.added += job.outcome == Job::Outcome::Added;
        summary.changed += job.outcome == Job::Outcome::Changed;
        summary.kept += job.outcome == Job::Outcome::Kept;
        summary.bytesIn += job.size;
        summary.bytesOut += static_cast<uint64_t>(job.entry.size);
        if (job.outcome != Job::Outcome::Kept) {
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
        summary.selfUpdated = selfJob->outcome != Job::Outcome::Kept;
    }

    // Publish: copies into place, then the manifest, then the removals.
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
    if (!WriteFileAtomically(repo + "/" + kManifestName, FormatManifest(self, entries), error)) {
        fs::remove_all(staging, ec);
        return fail(repo + "/" + kManifestName + ": " + ErrorText(error));
    }
    std::map<std::string, bool> stillNamed;
    for (const PublishedEntry& entry : entries) {
        stillNamed[entry.path] = true;
    }
    if (self) {
        stillNamed[self->path] = true;
    }
    auto removeCopy = [&](const std::string& manifestPath) {
        std::string relative = manifestPath;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        if (!ManifestNameProblem(relative).empty()) {
            return;  // never delete outside the repository on a strange old entry
        }
        std::string copy = CopyPath(repo, relative);
        if (::unlink(copy.c_str()) != 0 && errno != ENOENT) {
            result.warnings.push_back(copy + ": could not be deleted: " + ErrorText(errno));
        }
        RemoveEmptyFolders(fs::path(copy).parent_path().string(), repo);
    };
    for (const auto& [path, entry] : previous.entries) {
        if (!stillNamed.count(path)) {
            removeCopy(path);
            ++summary.removed;
        }
    }
    if (previous.self && !stillNamed.count(previous.self->path)) {
        removeCopy(previous.self->path);
    }
    fs::remove_all(staging, ec);
    result.ok = true;
    return result;
}
