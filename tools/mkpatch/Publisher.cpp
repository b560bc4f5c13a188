#include "mkpatch/Publisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "mkpatch/ChunkStore.h"
#include "mkpatch/GameFolderScan.h"
#include "platform/FileIo.h"
#include "update/ManifestSignature.h"

namespace fs = std::filesystem;

namespace {

// One flush of the staging folder's file system puts every new copy on disk: cheaper than
// one per file.
Status FlushStagedCopies(const Publication& publication) {
    FileHandle folder(::open(publication.staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsOpen() || ::syncfs(folder.Fd()) != 0) {
        return Status::FromErrno(errno, publication.staging, "cannot flush the new copies");
    }
    return {};
}

// The chunks and the index, in the order given (chunks first). Stops at the first failure: a
// chunk or index in place that no manifest names yet is harmless, the next run deletes it.
bool MoveStoreFilesIntoPlace(const Publication& publication, BuildResult& result) {
    for (const auto& [staged, relative] : publication.storeFiles) {
        std::string target = publication.repo + "/" + relative;
        Status status = MakeDirectories(FolderOf(target));
        if (status.ok() && ::rename(staged.c_str(), target.c_str()) != 0) {
            status = Status::FromErrno(errno, target);
        }
        if (!status.ok()) {
            result.errors.push_back(status.ToString());
            return false;
        }
    }
    return true;
}

// Every copy is tried, so that the errors name all that could not be moved.
bool MoveCopiesIntoPlace(const Publication& publication, BuildResult& result) {
    bool moved = true;
    for (const Publication::Copy& copy : publication.copies) {
        std::string target = CopyPath(publication.repo, copy.relative);
        Status status = MakeDirectories(FolderOf(target));
        if (status.ok() && ::rename(copy.staged.c_str(), target.c_str()) != 0) {
            status = Status::FromErrno(errno, target);
        }
        if (!status.ok()) {
            result.errors.push_back(status.ToString());
            moved = false;
        }
    }
    return moved && MoveStoreFilesIntoPlace(publication, result);
}

Status WriteStateAndManifest(const Publication& publication) {
    Status status = WriteFileAtomically(publication.repo + "/" + kStateName, publication.stateText);
    // The signature goes first: a reader that fetches the list and then its signature can
    // meet an old list with the new signature (which fails, and the launcher fetches both
    // again), never a new list with the old one.
    if (status.ok() && !publication.signatureText.empty()) {
        status =
            WriteFileAtomically(publication.repo + "/" + kSignatureName, publication.signatureText);
    }
    if (status.ok()) {
        status =
            WriteFileAtomically(publication.repo + "/" + kManifestName, publication.manifestText);
    }
    return status;
}

}  // namespace

void RemoveLeftoverTemporaries(const std::string& repo) {
    std::error_code ec;
    for (fs::directory_iterator it(repo, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const char* target : {kStateName, kSignatureName, kManifestName}) {
            std::error_code ignored;
            if (IsAtomicWriteTemporary(name, target) &&
                fs::is_regular_file(it->symlink_status(ignored))) {
                fs::remove(it->path(), ignored);
            }
        }
    }
}

namespace {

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

// Removes `folder` and its parents up to (not including) `stop` while they are empty.
void RemoveEmptyFolders(std::string folder, const std::string& stop) {
    while (folder.size() > stop.size() && folder.compare(0, stop.size(), stop) == 0) {
        if (::rmdir(folder.c_str()) != 0) {
            return;
        }
        folder = fs::path(folder).parent_path().string();
    }
}

// A removed entry's copy may be the very file that a path of the new manifest names under
// another spelling ("/" for "\", another letter case on a file system that ignores it): such a
// copy is never deleted.
void DeleteExpiredCopies(const Publication& publication, BuildResult& result) {
    const std::string& repo = publication.repo;
    std::set<FileId> inUse;
    bool inUseKnown = false;
    for (const std::string& relative : publication.due) {
        const std::string copy = CopyPath(repo, relative);
        FileId id;
        if (!IdOf(copy, id)) {
            continue;
        }
        if (!inUseKnown) {
            for (const std::string& live : publication.named) {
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
            result.warnings.push_back(
                Status::FromErrno(errno, copy, "could not be deleted").ToString());
            continue;
        }
        ++result.summary.deleted;
        RemoveEmptyFolders(fs::path(copy).parent_path().string(), repo);
    }
}

}  // namespace

std::string CopyPath(const std::string& repo, const std::string& relative) {
    return repo + "/" + relative + ".bz2";
}

void Publish(const Publication& publication, BuildResult& result) {
    if (Status status = FlushStagedCopies(publication); !status.ok()) {
        result.errors.push_back(status.ToString());
        return;
    }
    if (!MoveCopiesIntoPlace(publication, result)) {
        return;
    }
    if (Status status = WriteStateAndManifest(publication); !status.ok()) {
        result.errors.push_back(status.ToString());
        return;
    }
    DeleteExpiredCopies(publication, result);
    result.summary.chunksDeleted =
        CollectChunkGarbage(publication.repo, publication.keptIndexes, result.warnings);
    result.ok = true;
}
