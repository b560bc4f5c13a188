/*
 * Builds a patch repository on disk and serves it over loopback HTTP for update tests.
 * TestRepository keeps entries by path, and Publish writes a bzip2 copy of each one, files.xml
 * describing them and, when chunks are on, zstd chunks plus a chunk index named by its own
 * SHA-256. TestServer serves GETs from the root and batch POSTs to /download.php through the
 * patchserver's own list decoding and BatchAnswer. Both kinds of copy answer pass through
 * AnswerWithCopies, where the server's knobs empty, cut or stall them. It also records the client
 * ports and batch name lists it sees.
 */
#include "support/RepoFixture.h"

#include <httplib.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "patchserver/BatchAnswer.h"
#include "patchserver/BatchList.h"
#include "patchserver/RepoPath.h"
#include "patchserver/RepoServer.h"
#include "support/TestSupport.h"
#include "update/ChunkIndex.h"
#include "update/DownloadStage.h"
#include "update/FileUtils.h"
#include "update/Md5.h"
#include "update/Sha256.h"

namespace fs = std::filesystem;

namespace {

// Turns repository paths into file paths, so "system\\game.bin" becomes "system/game.bin".
std::string Slashed(std::string path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    return path;
}

// Escapes the characters that could break a double-quoted attribute value, which is where Publish
// puts these strings.
std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '<':
                out += "&lt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

TestRepository::TestRepository(std::string root) : root_(std::move(root)) {
    fs::create_directories(root_);
}

void TestRepository::Set(const std::string& path, RepoEntry entry) {
    entries_[path] = std::move(entry);
}

void TestRepository::SetSelf(const std::string& path, RepoEntry entry) {
    selfPath_ = path;
    self_ = std::move(entry);
}

void TestRepository::Remove(const std::string& path) {
    entries_.erase(path);
    // Also deletes the published bzip2 copy; chunk files are left where they are.
    fs::remove(CopyPath(path));
}

std::string TestRepository::CopyPath(const std::string& path) const {
    // For example, root "/r" and "data\\a.pak" give "/r/data/a.pak.bz2".
    return root_ + "/" + Slashed(path) + ".bz2";
}

std::string TestRepository::Sha256Attribute(const RepoEntry& entry) const {
    // An override is written even with withSha256 off; otherwise the digest covers the
    // uncompressed content. The leading space lets the result be appended inside a tag.
    if (!withSha256 && entry.sha256Override.empty()) {
        return "";
    }
    if (!entry.sha256Override.empty()) {
        return " sha256=\"" + entry.sha256Override + "\"";
    }
    Sha256 sha;
    sha.Init();
    sha.Update(entry.content.data(), entry.content.size());
    const Sha256Digest digest = sha.Final();
    return " sha256=\"" + HexDigest(digest.data(), digest.size()) + "\"";
}

std::vector<Sha256Digest> TestRepository::ChunksOf(const std::string& content) const {
    std::vector<Sha256Digest> digests;
    size_t offset = 0;
    // Offsets follow the cut lengths, so these digests match the chunks PublishChunks stores.
    for (uint32_t length : CutLengths(content, chunkParams)) {
        digests.push_back(Sha256Of(std::string_view(content).substr(offset, length)));
        offset += length;
    }
    return digests;
}

std::string TestRepository::ChunkFile(const Sha256Digest& digest) const {
    return root_ + "/" + ChunkStorePath(digest);
}

std::string TestRepository::IndexFile() const {
    std::string xml = ReadFileOrEmpty(root_ + "/files.xml");
    // 13 is the length of chunk-index=" and 64 the hex length of a SHA-256; the result is empty
    // when files.xml is missing or was published without chunks.
    const size_t at = xml.find("chunk-index=\"");
    if (at == std::string::npos) {
        return "";
    }
    return root_ + "/chunks/" + xml.substr(at + 13, 64) + ".idx";
}

std::string TestRepository::PublishChunks() const {
    std::vector<ChunkedContent> contents;
    for (const auto& [path, entry] : entries_) {
        // Entries marked withoutChunks are left out of the index but still get a bzip2 copy in
        // Publish.
        if (entry.withoutChunks) {
            continue;
        }
        ChunkedContent content;
        Md5 md5;
        md5.Init();
        md5.Update(entry.content.data(), entry.content.size());
        // Each content is described by the MD5 and size of the whole file as well as by its
        // chunks.
        content.md5 = md5.Final();
        content.size = entry.content.size();
        size_t offset = 0;
        for (uint32_t length : CutLengths(entry.content, chunkParams)) {
            const std::string_view bytes = std::string_view(entry.content).substr(offset, length);
            offset += length;
            ChunkEntry chunk;
            chunk.digest = Sha256Of(bytes);
            chunk.rawBytes = length;
            // Compressed at zstd level 3 into a buffer of worst-case size, then trimmed to the
            // real size.
            std::string packed(ZSTD_compressBound(length), '\0');
            const size_t size =
                ZSTD_compress(packed.data(), packed.size(), bytes.data(), length, 3);
            if (ZSTD_isError(size)) {
                throw std::runtime_error("zstd");
            }
            packed.resize(size);
            chunk.storedBytes = static_cast<uint32_t>(size);
            // Chunks are stored by digest, so identical chunks of different files share one file,
            // which is written again each time.
            fs::create_directories(fs::path(ChunkFile(chunk.digest)).parent_path());
            WriteFileOrDie(ChunkFile(chunk.digest), packed);
            content.chunks.push_back(chunk);
        }
        contents.push_back(std::move(content));
    }
    const std::string index = FormatChunkIndex(chunkParams, std::move(contents));
    // The index is stored under its own digest, and that digest in hex is what files.xml names.
    const Sha256Digest name = Sha256Of(index);
    WriteFileOrDie(root_ + "/" + ChunkIndexPath(name), index);
    return Sha256Hex(name);
}

void TestRepository::Publish() const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files";
    // Chunks are published first so that the chunk-index attribute can go into the opening tag.
    if (withChunks) {
        xml += " chunk-index=\"" + PublishChunks() + "\"";
    }
    xml += ">\n";
    // The self entry, when set, is listed before all other files.
    if (!selfPath_.empty()) {
        std::string packed = Bzip2Compress(self_.content);
        fs::create_directories(fs::path(CopyPath(selfPath_)).parent_path());
        WriteFileOrDie(CopyPath(selfPath_), packed);
        xml += "<self path=\"" + XmlEscaped(selfPath_) + "\" size=\"" +
               std::to_string(self_.sizeOverride ? self_.sizeOverride
                                                 : static_cast<int64_t>(packed.size())) +
               "\" hash=\"" +
               (self_.hashOverride.empty() ? Md5Hex(self_.content) : self_.hashOverride) + "\"" +
               Sha256Attribute(self_) + "/>\n";
    }
    for (const auto& [path, entry] : entries_) {
        std::string packed = Bzip2Compress(entry.content);
        fs::create_directories(fs::path(CopyPath(path)).parent_path());
        WriteFileOrDie(CopyPath(path), packed);
        xml += entry.critical ? "<critical" : "<normal";
        xml += " path=\"" + XmlEscaped(path) + "\" size=\"" +
               std::to_string(entry.sizeOverride ? entry.sizeOverride
                                                 : static_cast<int64_t>(packed.size())) +
               "\" hash=\"" +
               (entry.hashOverride.empty() ? Md5Hex(entry.content) : entry.hashOverride) + "\"";
        // The raw bits of the double go out as 16 lowercase hex digits, so 1.0 is written as
        // 3ff0000000000000; 0.0 means no attribute.
        if (entry.timestamp != 0.0) {
            uint64_t bits;
            std::memcpy(&bits, &entry.timestamp, 8);
            char hex[17];
            std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(bits));
            xml += std::string(" timestamp=\"") + hex + "\"";
        }
        if (entry.once) {
            xml += " once=\"once\"";
        }
        if (entry.executable) {
            xml += " executable=\"executable\"";
        }
        xml += Sha256Attribute(entry);
        xml += "/>\n";
    }
    xml += "</files>\n";
    // files.xml is written last, after every file it names.
    WriteFileOrDie(root_ + "/files.xml", xml);
}

struct TestServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string root;
    RepoRoot repoRoot;  // the batch endpoint's view of the root, as patchserver has it

    // Stalled answers wait here.
    std::mutex stallLock;
    std::condition_variable stallChanged;
    // The number of providers waiting in Stall right now; each one decrements it when it wakes.
    int stalled = 0;
    uint64_t releases = 0;
    bool stopping = false;

    // Waits while an answer is stalled. False when the server is being stopped.
    bool Stall() {
        std::unique_lock guard(stallLock);
        // Only a release after this point counts. The wait also ends after four minutes, and the
        // answer then goes on as if released.
        const uint64_t release = releases;
        ++stalled;
        stallChanged.wait_for(guard, std::chrono::minutes(4),
                              [&] { return stopping || releases != release; });
        --stalled;
        return !stopping;
    }

    // An answer that carries copies, as the server's knobs shape it.
    void AnswerWithCopies(const TestServer& knobs, httplib::Response& res, std::string body) {
        // With emptyAnswers, any copy answer has an empty body.
        if (knobs.emptyAnswers) {
            res.set_content("", "application/octet-stream");
            return;
        }
        const int64_t cut = knobs.cutAnswersAfter;
        const int64_t stall = knobs.stallAnswersAfter;
        // Where the answer breaks off and where it stalls (its size: never).
        auto place = [&](int64_t at) {
            // A negative or too-large position becomes the body size, which means never; for a
            // 1000-byte body, cut 300 and stall -1 give end 300 and pause 1000.
            return at >= 0 && static_cast<size_t>(at) < body.size() ? static_cast<size_t>(at)
                                                                    : body.size();
        };
        const size_t end = place(cut);
        const size_t pause = place(stall);
        // With neither a break nor a pause, the body is sent whole.
        if (end == body.size() && pause == body.size()) {
            res.set_content(body, "application/octet-stream");
            return;
        }
        // Shared so the body stays alive for the provider, which runs after this function has
        // returned.
        auto shared = std::make_shared<std::string>(std::move(body));
        // The full size is announced, so a cut answer reaches the client shorter than its declared
        // length.
        res.set_content_provider(
            shared->size(), "application/octet-stream",
            [this, shared, end, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= end) {
                    return false;  // the connection is closed with the rest unsent
                }
                // The stall happens once, on the call that starts exactly at the pause; false
                // while stopping ends the answer.
                if (offset == pause && !Stall()) {
                    return false;
                }
                // Writes stop at the pause until it is reached, then run to the end. With 1000
                // bytes, stall 100 and cut 300, up to 100 bytes go out, the stall comes at offset
                // 100, up to 200 more follow, and the call at 300 returns false. When the cut
                // comes before the stall, the cut wins and no stall happens.
                const size_t until = offset < pause ? std::min(end, pause) : end;
                return sink.write(shared->data() + offset, std::min(length, until - offset));
            });
    }
};

TestServer::TestServer(std::string root) : impl_(std::make_unique<Impl>()) {
    impl_->root = std::move(root);
    Impl& impl = *impl_;
    // The batch endpoint reads the root through RepoRoot; a root it cannot open makes construction
    // throw.
    if (Status status = impl.repoRoot.Open(impl.root); !status.ok()) {
        throw std::runtime_error(status.ToString());
    }
    // A high keep-alive limit lets one connection carry many requests, so ConnectionCount can show
    // reuse.
    impl.server.set_keep_alive_max_count(100000);
    impl.server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
        std::lock_guard guard(lock_);
        // Called for each request; distinct remote ports stand for distinct client connections.
        ports_.insert(req.remote_port);
    });
    impl.server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
        ++gets_;
        std::string relative = req.matches[1];
        std::string path = impl_->root + "/" + relative;
        // Paths containing ".." and anything that is not a regular file under the root get a 404
        // page.
        if (relative.find("..") != std::string::npos || !fs::is_regular_file(path)) {
            res.status = 404;
            res.set_content("<html><body>404 Not Found</body></html>", "text/html");
            return;
        }
        // Only .bz2 copies go through the answer knobs; other files, such as files.xml and the
        // .idx index, are sent as they are.
        if (relative.size() > 4 && relative.compare(relative.size() - 4, 4, ".bz2") == 0) {
            impl_->AnswerWithCopies(*this, res, ReadFileOrEmpty(path));
        } else {
            res.set_content(ReadFileOrEmpty(path), "application/octet-stream");
        }
    });
    // The body is read here rather than by the library, which refuses form bodies over 8 KiB
    // (a chunk batch's list is not compressed; patchserver takes 16 MiB).
    impl.server.Post("/download.php", [this](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& read) {
        ++posts_;
        std::string body;
        read([&body](const char* data, size_t length) {
            body.append(data, length);
            // Returning false stops reading once the body grows past the patchserver's body limit.
            return body.size() <= RepoServer::Options().maxBodyBytes;
        });
        // A nonzero batchErrorStatus fails every batch with that status, after the body has been
        // read and the request counted.
        if (int status = batchErrorStatus.load()) {
            res.status = status;
            res.set_content("<html><body>Internal Server Error</body></html>", "text/html");
            return;
        }
        const RepoServer::Options limits;
        // The list is decoded under the patchserver's limits; when it is refused, its status and
        // message are passed on.
        BatchListResult list = DecodeBatchList(body, limits.maxListBytes, limits.maxListNames);
        if (list.status != 200) {
            res.status = list.status;
            res.set_content(list.message, "text/plain");
            return;
        }
        std::vector<std::string> names;
        // Next advances a copy, because list.names is still needed whole for the answer.
        BatchNames walk = list.names;
        for (std::string_view name; walk.Next(name);) {
            names.emplace_back(name);
        }
        {
            std::lock_guard guard(lock_);
            // Batches() returns the names of every decoded batch in the order they were handled.
            batches_.push_back(std::move(names));
        }
        BatchAnswer answer(impl_->repoRoot, "", std::move(list.names));
        std::string copies;
        char buffer[65536];
        // Fill is called until it returns 0 or less, so the whole answer is built in memory before
        // the knobs shape it.
        for (long n; (n = answer.Fill(buffer, sizeof(buffer))) > 0;) {
            copies.append(buffer, static_cast<size_t>(n));
        }
        impl_->AnswerWithCopies(*this, res, std::move(copies));
    });
    // Binding before the listen thread starts makes the port known at once.
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    // Waits at most about one second, 500 times 2 ms, for the listen thread to start.
    for (int i = 0; i < 500 && !impl.server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TestServer::~TestServer() {
    {
        std::lock_guard guard(impl_->stallLock);
        // Setting stopping first makes stalled providers return false, so stop can finish their
        // connections.
        impl_->stopping = true;
    }
    impl_->stallChanged.notify_all();
    impl_->server.stop();
    impl_->thread.join();
}

int TestServer::StalledAnswers() const {
    std::lock_guard guard(impl_->stallLock);
    return impl_->stalled;
}

void TestServer::ReleaseStalledAnswers() {
    {
        std::lock_guard guard(impl_->stallLock);
        // Answers stalled now go on; later stalls wait for the next release.
        ++impl_->releases;
    }
    impl_->stallChanged.notify_all();
}

std::string TestServer::BaseAddress() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

size_t TestServer::ConnectionCount() const {
    std::lock_guard guard(lock_);
    return ports_.size();
}

std::vector<std::vector<std::string>> TestServer::Batches() const {
    std::lock_guard guard(lock_);
    return batches_;
}
