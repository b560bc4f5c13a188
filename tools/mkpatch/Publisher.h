#pragma once
// The last phase of a run: putting what it prepared into the repository, in the order of
// docs/repository-format.md, so that a client never sees a manifest that names a missing or
// unfinished copy:
//
//   1. the new copies, written to the staging folder, are flushed to disk;
//   2. they are renamed into place;
//   3. the state file, the signature (a signed run) and then files.xml are replaced
//      (temporary file, flush, rename), so that a reader never pairs a new manifest with an
//      old signature;
//   4. the copies of entries removed long enough ago are deleted, with folders left empty.
//
// A step that fails stops the publish before the next one: failing in step 1 changes nothing,
// in step 2 or 3 leaves the copies already moved (the old manifest, which does not name them
// or names their earlier content, stays), and nothing is ever deleted unless files.xml was
// written. The caller holds the repository's lock and removes the staging folder afterwards.

#include <set>
#include <string>
#include <vector>

#include "mkpatch/RepositoryBuilder.h"

struct Publication {
    std::string repo;     // the repository folder
    std::string staging;  // its staging folder, which holds the new copies

    struct Copy {
        std::string staged;    // the new copy in the staging folder
        std::string relative;  // its place: repo + "/" + relative + ".bz2"
    };
    std::vector<Copy> copies;
    // The chunk store's new files (staged path, place relative to the repository), every chunk
    // before its index; moved into place with the copies.
    std::vector<std::pair<std::string, std::string>> storeFiles;
    // The chunk indexes (digests) kept once files.xml is in place: the new one and those still
    // kept for older manifests. The rest of the store is deleted then (ChunkStore.h).
    std::set<std::string> keptIndexes;

    std::string stateText;      // the new .mkpatch-state
    std::string manifestText;   // the new files.xml
    std::string signatureText;  // the new files.xml.minisig; empty for an unsigned run

    // Relative paths (without ".bz2") of the copies to delete once files.xml is in place, and
    // of every copy the new manifest names: a due copy that is one of those under another
    // spelling is kept.
    std::vector<std::string> due;
    std::set<std::string> named;
};

// Runs the four steps. Errors go to result.errors (each naming its path), copies that could
// not be deleted to result.warnings; result.summary.deleted counts the deletions and
// result.ok is set when everything up to files.xml was written.
void Publish(const Publication& publication, BuildResult& result);

// Deletes the temporary files that a run killed in step 3 left in the repository folder (the
// state file's, the signature's and files.xml's, before their rename), so that they do not
// pile up from run to run. The caller holds the repository's lock.
void RemoveLeftoverTemporaries(const std::string& repo);

// repo + "/" + relative + ".bz2".
std::string CopyPath(const std::string& repo, const std::string& relative);
