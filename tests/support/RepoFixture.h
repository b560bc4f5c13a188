#pragma once
// A generated update repository and a loopback server for it, for end-to-end passes.
//
// TestRepository writes files.xml and one .bz2 per file from contents the test gives it.
// TestServer serves the repository's files by GET and the batch endpoint download.php by
// POST with patchserver's own batch code (the .bz2 copies of the requested names back to back;
// "Missing <name>" for a name it cannot serve), and counts what it was asked. Knobs let a test
// make it misbehave.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "update/ChunkCutter.h"
#include "update/Md5.h"

struct RepoEntry {
    RepoEntry(std::string content = "", bool critical = false, bool once = false,
              double timestamp = 0.0, std::string hashOverride = "")
        : content(std::move(content)),
          critical(critical),
          once(once),
          timestamp(timestamp),
          hashOverride(std::move(hashOverride)) {}

    std::string content;
    bool critical;
    bool once;
    double timestamp;            // 0.0: written without a timestamp attribute
    std::string hashOverride;    // a digest to publish instead of the content's
    int64_t sizeOverride = 0;    // a copy size to publish instead of the real one
    bool executable = false;     // published with executable="executable"
    std::string sha256Override;  // a SHA-256 to publish instead of the content's
    bool withoutChunks = false;  // left out of the chunk store (published as .bz2 only)
};

class TestRepository {
public:
    explicit TestRepository(std::string root);

    // `path` in the manifest's form ("data\\a.bin").
    void Set(const std::string& path, RepoEntry entry);
    void Remove(const std::string& path);
    // The self entry (first in the manifest): `path` with the copy of `entry.content` (only
    // its content, hashOverride and sizeOverride count). An empty path publishes none.
    void SetSelf(const std::string& path, RepoEntry entry);
    // Writes files.xml and the .bz2 copies (every copy anew).
    void Publish() const;

    // Every entry gets a sha256 attribute (the content's, unless overridden), as signed lists
    // carry them.
    bool withSha256 = false;
    // Publish a chunk store too (chunks/, the index named by files.xml's root), cut with
    // `chunkParams` (the entries' contents, the self entry's not).
    bool withChunks = false;
    ChunkParams chunkParams = kChunkParams;

    // The digests of the chunks `content` is cut into, in order, and a chunk's stored file.
    std::vector<Sha256Digest> ChunksOf(const std::string& content) const;
    std::string ChunkFile(const Sha256Digest& digest) const;
    // The index Publish wrote last ("" without a store).
    std::string IndexFile() const;

    // The .bz2 copy of `path` on disk.
    std::string CopyPath(const std::string& path) const;
    const std::string& root() const { return root_; }

private:
    std::string Sha256Attribute(const RepoEntry& entry) const;

    std::string PublishChunks() const;  // the index's name

    std::string root_;
    std::map<std::string, RepoEntry> entries_;
    std::string selfPath_;
    RepoEntry self_;
};

class TestServer {
public:
    explicit TestServer(std::string root);
    ~TestServer();

    // "http://127.0.0.1:<port>/".
    std::string BaseAddress() const;

    int GetCount() const { return gets_; }
    int PostCount() const { return posts_; }
    // Distinct client connections seen (by remote port).
    size_t ConnectionCount() const;
    // The names of every batch, in order.
    std::vector<std::vector<std::string>> Batches() const;

    // Answer every batch with this HTTP status and an HTML page (0: normal answers).
    std::atomic<int> batchErrorStatus{0};
    // Answers with copies (a .bz2 file's GET or a batch) announce their whole length but
    // break the connection off after this many bytes (-1: whole answers).
    std::atomic<int64_t> cutAnswersAfter{-1};
    // Answers with copies send this many bytes and then stall: nothing more is sent and the
    // connection stays open until ReleaseStalledAnswers, the server's end or four minutes
    // later; the rest follows then (-1: no stall).
    std::atomic<int64_t> stallAnswersAfter{-1};
    // Answers with copies come with status 200 and nothing in them.
    std::atomic<bool> emptyAnswers{false};

    // How many answers are stalled now.
    int StalledAnswers() const;
    // Lets the answers that are stalled now go on (later answers stall again while
    // stallAnswersAfter is set).
    void ReleaseStalledAnswers();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<int> gets_{0};
    std::atomic<int> posts_{0};
    mutable std::mutex lock_;
    std::set<int> ports_;
    std::vector<std::vector<std::string>> batches_;
};
