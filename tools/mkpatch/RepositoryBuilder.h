#pragma once
// Builds or updates an update repository from a game folder:
//
//   REPO_DIR/files.xml          the manifest (see ManifestFile.h)
//   REPO_DIR/<path>.bz2         one bzip2 stream per file, "/" between folders
//   REPO_DIR/.mkpatch-state     mkpatch's own record (see PublishState.h)
//   REPO_DIR/.mkpatch-lock      held while a run publishes, so that two runs never meet
//   REPO_DIR/chunks/            the chunk store and its index (see ChunkStore.h)
//
// Incremental: a file whose MD5 equals the previous manifest's entry (and whose .bz2 is still
// there with the recorded size) keeps its timestamp and its .bz2 untouched; new and changed
// files are compressed and get one timestamp greater than every timestamp ever published
// here; files that left the game folder leave the manifest, and their .bz2 is kept for
// clients that still hold an older manifest until a later run, at least keepRemovedSeconds
// afterwards, deletes it (never while a path of the new manifest maps to the same file).
//
// A run goes through its phases in order: check the folders (and lock the repository), read
// the rules, the previous manifest and the state file, scan the game folder (any error fails
// the run), plan which copies can be kept, compress the rest into a staging folder, and
// publish (Publisher.h has the order in which a publish changes the repository). A run that
// fails before the manifest is written leaves the repository as it was (apart from copies
// already moved into place when the failure happened while moving them or writing the
// manifest).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/Minisign.h"

struct BuildOptions {
    std::string rulesFile;  // empty: no rules (every file normal, nothing excluded)
    std::string selfFile;   // empty: no self entry; else the launcher executable to publish
    unsigned jobs = 0;      // compression threads; 0: one per logical processor
    // Copies of entries that left the manifest are deleted by the first later run that starts
    // at least this long after they left it.
    int64_t keepRemovedSeconds = 3600;
    // Check and scan only: nothing is created or written; BuildResult::planned lists what a
    // run would publish.
    bool dryRun = false;
    // Signs the manifest with this key: every entry gets its SHA-256, and the signature
    // (files.xml.minisig, its trusted comment giving the serial and expiry) is put in place
    // before files.xml. A repository that has a signature is only published signed.
    std::optional<MinisignSecretKey> signingKey;
    // How long after the run a signed manifest expires.
    int64_t expiresSeconds = 30 * 86400;
    // Publish the chunk store (ChunkStore.h) beside the copies. Off: files.xml names no index;
    // the store's files stay for clients of older manifests as long as removed copies do.
    bool chunks = true;
};

struct BuildProgress {
    uint64_t bytesDone = 0;  // bytes of game files read so far (hashed or compressed)
    uint64_t bytesTotal = 0;
    size_t filesDone = 0;
    size_t filesTotal = 0;
};

struct BuildSummary {
    size_t files = 0;  // entries in the new manifest (without the self entry)
    size_t added = 0;  // compressed because the previous manifest did not have them
    // a new timestamp because their content changed (or their copy was gone: compressed), or
    // because they are no longer fetched once (copy kept)
    size_t changed = 0;
    size_t kept = 0;               // unchanged: timestamp and copy kept
    size_t removed = 0;            // left the manifest in this run; their copies are kept for now
    size_t deleted = 0;            // copies of entries removed by earlier runs, deleted in this run
    uint64_t bytesIn = 0;          // size of all published files
    uint64_t bytesOut = 0;         // size of all their .bz2 copies
    uint64_t bytesCompressed = 0;  // bytes compressed in this run
    double timestamp = 0;          // given to added and changed files (0 when none)
    bool selfUpdated = false;      // the self entry's copy was written in this run
    uint64_t serial = 0;           // of the signed manifest (0 when unsigned)
    int64_t expires = 0;           // when it expires, seconds since 1970
    std::string chunkIndex;        // digest of the published chunk index (empty without one)
    size_t chunksNew = 0;          // chunks stored by this run
    uint64_t chunkBytesNew = 0;    // their stored bytes
    size_t chunksDeleted = 0;      // chunks and indexes that no kept index names, deleted
};

struct BuildResult {
    bool ok = false;
    std::vector<std::string> errors;    // each names the path concerned
    std::vector<std::string> warnings;  // things left out on purpose (links to folders, ...)
    BuildSummary summary;
    // A dry run's listing, one line per file: "new", "listed" (in the previous manifest; a
    // run hashes it to see whether it changed) or "removed", the path, and its rules
    // ("critical", "once"); the launcher's line says "self".
    std::vector<std::string> planned;
};

// Called on the calling thread about ten times a second while files are read, and once at
// the end of that phase.
using BuildProgressCallback = std::function<void(const BuildProgress&)>;

// Runs one publish. Safe to call for a fresh or an existing REPO_DIR; never touches GAME_DIR.
// The arguments (GAME_DIR, a REPO_DIR outside it, the rules file, the launcher) are checked
// before REPO_DIR is created.
// A second call for a REPO_DIR that a run (in any process) is publishing to fails at once.
BuildResult BuildRepository(const std::string& gameDir, const std::string& repoDir,
                            const BuildOptions& options, const BuildProgressCallback& progress);
