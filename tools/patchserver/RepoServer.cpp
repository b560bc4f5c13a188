#include "patchserver/RepoServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "patchserver/BatchAnswer.h"
#include "patchserver/BatchList.h"
#include "patchserver/FileAnswer.h"
#include "patchserver/HttpServer.h"
#include "patchserver/RepoPath.h"

namespace {

constexpr std::string_view kBatchScript = "download.php";

// The manifest and its signature change with every publish: caches must ask again each time.
bool IsManifestPath(std::string_view path) {
    for (std::string_view name :
         {std::string_view("/files.xml"), std::string_view("/files.xml.minisig")}) {
        if (path.size() >= name.size() && path.substr(path.size() - name.size()) == name) {
            return true;
        }
    }
    return false;
}

// The chunk store's files are named by the SHA-256 of their bytes, so a name never stands for
// other bytes and caches may keep them for good: "chunks/<2 digits>/<64 digits>.zst" (the two
// digits the digest's first) and "chunks/<64 digits>.idx". Only those exact names: a game
// folder called "chunks" has its .bz2 copies there too.
bool IsChunkStorePath(std::string_view path) {
    auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    };
    constexpr std::string_view kFolder = "/chunks/";
    const size_t at = path.rfind(kFolder);
    if (at == std::string_view::npos) {
        return false;
    }
    const std::string_view name = path.substr(at + kFolder.size());
    if (name.size() == 64 + 4 && name.substr(64) == ".idx") {
        return digits(name.substr(0, 64));
    }
    if (name.size() == 3 + 64 + 4 && name[2] == '/' && name.substr(67) == ".zst") {
        return name.substr(0, 2) == name.substr(3, 2) && digits(name.substr(3, 64));
    }
    return false;
}

std::string ContentTypeOf(std::string_view path) {
    if (path.size() >= 4 && path.substr(path.size() - 4) == ".xml") {
        return "application/xml";
    }
    return "application/octet-stream";
}

// A path that ends with the batch script's name ("/download.php", "/sub/download.php").
bool IsBatchPath(std::string_view path) {
    return path.size() > kBatchScript.size() &&
           path.substr(path.size() - kBatchScript.size()) == kBatchScript &&
           path[path.size() - kBatchScript.size() - 1] == '/';
}

// True for "application/x-www-form-urlencoded", in any letter case and with parameters.
bool IsFormContentType(std::string_view type) {
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.remove_suffix(1);
    }
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) {
        type.remove_prefix(1);
    }
    return EqualsIgnoringCase(type, "application/x-www-form-urlencoded");
}

// A batch answer as the server streams it, with the log's note on how it ended.
class BatchStream : public AnswerStream {
public:
    explicit BatchStream(std::unique_ptr<BatchAnswer> answer) : answer_(std::move(answer)) {}

    long Fill(char* buffer, size_t size) override {
        const long n = answer_->Fill(buffer, size);
        readFailed_ = readFailed_ || n < 0;
        return n;
    }

    std::string Note(bool) const override {
        if (readFailed_) {
            return "read error after " + std::to_string(answer_->filesServed()) + " files";
        }
        std::string note = std::to_string(answer_->filesServed()) + " files, " +
                           std::to_string(answer_->bytesServed()) + " bytes";
        if (!answer_->missingName().empty()) {
            note += ", missing " + answer_->missingName();
        }
        return note;
    }

private:
    std::unique_ptr<BatchAnswer> answer_;
    bool readFailed_ = false;
};

// The POST endpoints. A new one gets a value here, a case in Route, and its two steps in
// CheckPost and Post below.
enum class PostRoute { kNone, kBatch };

PostRoute Route(std::string_view path) {
    if (IsBatchPath(path)) {
        return PostRoute::kBatch;
    }
    return PostRoute::kNone;
}

}  // namespace

struct RepoServer::Impl : HttpHandler {
    Options options;
    RepoRoot root;
    std::unique_ptr<HttpServer> server;

    HttpAnswer Get(const HttpRequest& request) override;
    std::optional<HttpAnswer> CheckPost(const HttpRequest& request) override;
    HttpAnswer Post(HttpRequest& request) override;

    std::optional<HttpAnswer> CheckBatch(const HttpRequest& request);
    HttpAnswer AnswerBatch(HttpRequest& request);
};

HttpAnswer RepoServer::Impl::Get(const HttpRequest& request) {
    std::string_view path = request.path;
    if (path.empty() || path.front() != '/') {
        return HttpAnswer::Text(400, "bad path");
    }
    if (Route(path) != PostRoute::kNone) {
        HttpAnswer answer = HttpAnswer::Text(405, "download.php answers POST requests");
        answer.fields.emplace_back("Allow", "POST");
        return answer;
    }
    struct stat info;
    FileHandle file = root.OpenFile(path.substr(1), info);
    if (!file.IsOpen()) {
        return HttpAnswer::Text(404, "not found");
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const std::string etag = EntityTag(size, info.st_mtim);

    FileRequest fileRequest;
    fileRequest.head = request.method == "HEAD";
    fileRequest.ifMatch = request.Field("If-Match");
    fileRequest.ifNoneMatch = request.Field("If-None-Match");
    fileRequest.ifModifiedSince = request.Field("If-Modified-Since");
    fileRequest.ifUnmodifiedSince = request.Field("If-Unmodified-Since");
    fileRequest.range = request.Field("Range");
    fileRequest.ifRange = request.Field("If-Range");
    const FileAnswer decided =
        AnswerFileRequest(fileRequest, size, etag, info.st_mtim.tv_sec, std::time(nullptr));

    HttpAnswer answer;
    switch (decided.status) {
        case 304:
            answer.noBody = true;  // and no Content-Length: only the length a 200 would have
            break;
        case 412:
            answer = HttpAnswer::Text(412, "precondition failed");
            break;
        case 416:
            answer = HttpAnswer::Text(416, "range not satisfiable");
            break;
        default:
            answer.fields.emplace_back("Content-Type", ContentTypeOf(path));
            if (decided.length > 0) {
                answer.file = std::move(file);
                answer.fileOffset = decided.offset;
                answer.fileLength = decided.length;
            }
            break;
    }
    answer.status = decided.status;
    answer.fields.emplace_back("ETag", etag);
    answer.fields.emplace_back("Last-Modified", HttpDate(info.st_mtim.tv_sec));
    answer.fields.emplace_back(
        "Cache-Control", IsChunkStorePath(path) ? std::string("public, max-age=31536000, immutable")
                         : IsManifestPath(path) || options.maxAgeSeconds <= 0
                             ? std::string("no-cache")
                             : "public, max-age=" + std::to_string(options.maxAgeSeconds));
    answer.fields.emplace_back("Accept-Ranges", "bytes");
    if (!decided.contentRange.empty()) {
        answer.fields.emplace_back("Content-Range", decided.contentRange);
    }
    return answer;
}

std::optional<HttpAnswer> RepoServer::Impl::CheckPost(const HttpRequest& request) {
    switch (Route(request.path)) {
        case PostRoute::kBatch:
            return CheckBatch(request);
        case PostRoute::kNone:
            break;
    }
    return HttpAnswer::Text(404, "not found");
}

HttpAnswer RepoServer::Impl::Post(HttpRequest& request) {
    switch (Route(request.path)) {
        case PostRoute::kBatch:
            return AnswerBatch(request);
        case PostRoute::kNone:
            break;
    }
    return HttpAnswer::Text(404, "not found");
}

// The checks that come before the body is read, in the order download.php makes them.
std::optional<HttpAnswer> RepoServer::Impl::CheckBatch(const HttpRequest& request) {
    const std::string_view path = request.path;
    const std::string_view folder = path.substr(1, path.size() - kBatchScript.size() - 1);
    if (!folder.empty() && RequestNameProblem(folder.substr(0, folder.size() - 1))) {
        return HttpAnswer::Text(404, "not found");
    }
    if (request.contentLength > options.maxBodyBytes) {
        return HttpAnswer::Text(
            413, "request body larger than " + std::to_string(options.maxBodyBytes) + " bytes");
    }
    if (!IsFormContentType(request.Field("Content-Type"))) {
        return HttpAnswer::Text(415,
                                "the request is not a form (application/x-www-form-urlencoded)");
    }
    return std::nullopt;
}

// Unpacking the list (up to 16 MiB of bzip2) is the long part; the answer itself is read from
// disk as it goes out.
HttpAnswer RepoServer::Impl::AnswerBatch(HttpRequest& request) {
    const std::string_view path = request.path;
    std::string folder(path.substr(1, path.size() - kBatchScript.size() - 1));
    BatchListResult list =
        DecodeBatchList(request.body, options.maxListBytes, options.maxListNames);
    std::string().swap(request.body);  // the answer may take long: only the list is kept
    if (list.status != 200) {
        return HttpAnswer::Text(list.status, "bad file list: " + list.message);
    }
    HttpAnswer answer;
    answer.fields.emplace_back("Content-Type", "application/octet-stream");
    answer.stream = std::make_unique<BatchStream>(
        std::make_unique<BatchAnswer>(root, std::move(folder), std::move(list.names)));
    return answer;
}

RepoServer::RepoServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

RepoServer::~RepoServer() {
    Stop();
}

Status RepoServer::Start() {
    Impl& s = *impl_;
    if (s.server) {
        return Status::Failed("already started");
    }
    if (Status status = s.root.Open(s.options.root); !status.ok()) {
        return status;
    }
    HttpServerOptions http;
    http.host = s.options.host;
    http.port = s.options.port;
    http.workers = s.options.threads;
    http.maxConnections = s.options.maxConnections;
    http.maxBodyBytes = s.options.maxBodyBytes;
    http.maxBodiesBytes = s.options.maxBodiesBytes;
    http.head.maxRequestLineBytes = s.options.maxRequestLineBytes;
    http.head.maxHeaderBytes = s.options.maxHeaderBytes;
    http.head.maxHeaderFields = s.options.maxHeaderFields;
    http.keepAliveSeconds = s.options.keepAliveSeconds;
    http.headerTimeoutSeconds = s.options.headerTimeoutSeconds;
    http.ioTimeoutSeconds = s.options.ioTimeoutSeconds;
    http.keepAliveRequests = s.options.keepAliveRequests;
    http.log = s.options.log;
    auto server = std::make_unique<HttpServer>(std::move(http), s);
    if (Status status = server->Start(); !status.ok()) {
        return status;
    }
    s.server = std::move(server);
    return {};
}

int RepoServer::Port() const {
    return impl_->server ? impl_->server->Port() : 0;
}

size_t RepoServer::OpenConnections() const {
    return impl_->server ? impl_->server->OpenConnections() : 0;
}

void RepoServer::Stop() {
    if (impl_->server) {
        impl_->server->Stop();
        impl_->server.reset();
    }
}
