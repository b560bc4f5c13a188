#include "patchserver/RepoServer.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "patchserver/BatchAnswer.h"
#include "patchserver/BatchList.h"
#include "patchserver/FileAnswer.h"
#include "patchserver/RepoPath.h"

namespace {

constexpr size_t kSendBufferBytes = 256 * 1024;
constexpr std::string_view kBatchScript = "download.php";

// httplib listens with a backlog of 5, which makes a burst of new connections wait for SYN
// retries; listening again on the bound socket only raises the backlog.
class Listener : public httplib::Server {
public:
    void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

// What the handler learned about its request and the body bytes that went out, for the log
// line that httplib's logger writes after the answer. The logger runs on the worker thread
// that ran the handler.
thread_local std::string requestNote;
thread_local uint64_t bodyBytesSent = 0;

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
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    return type.size() == kForm.size() &&
           std::equal(type.begin(), type.end(), kForm.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

void Refuse(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message + "\n", "text/plain");
    requestNote = message;
}

// Bytes outside printable ASCII, the quote and the backslash as \xHH, so that no request can
// end a log line or a quoted field early.
std::string LogEscaped(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string QuotedField(const std::string& value) {
    return "\"" + (value.empty() ? std::string("-") : LogEscaped(value)) + "\"";
}

// The Combined Log Format: host ident user [time] "request line" status bytes "referer"
// "user agent", and the server's note about the request as one more quoted field.
std::string LogLine(const httplib::Request& req, const httplib::Response& res) {
    char when[64];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    std::snprintf(when, sizeof(when), "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", local.tm_mday,
                  kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, sign, offset / 60, offset % 60);
    uint64_t bytes = bodyBytesSent;
    if (!res.body.empty() && req.method != "HEAD") {
        bytes = res.body.size();
    }
    std::string line = LogEscaped(req.remote_addr) + " - - " + when + " \"" +
                       LogEscaped(req.method + " " + req.target + " " + req.version) + "\" " +
                       std::to_string(res.status) + " " +
                       (bytes == 0 ? std::string("-") : std::to_string(bytes)) + " " +
                       QuotedField(req.get_header_value("Referer")) + " " +
                       QuotedField(req.get_header_value("User-Agent"));
    if (!requestNote.empty()) {
        line += " " + QuotedField(requestNote);
    }
    return line;
}

// Every value of header `name`, joined with ", " (as a list field's values combine).
std::string HeaderValues(const httplib::Request& req, const char* name) {
    std::string joined;
    const size_t count = req.get_header_value_count(name);
    for (size_t i = 0; i < count; ++i) {
        joined += (i ? ", " : "") + req.get_header_value(name, i);
    }
    return joined;
}

// httplib reads the Range header itself and cuts every answer of a handler to it, even error
// pages, without changing their status. The server decides about ranges itself (FileAnswer),
// so it takes them out of the request before httplib writes the answer. The request is
// httplib's own non-const object, handed to handlers as const.
void TakeRangesOut(const httplib::Request& req) {
    const_cast<httplib::Request&>(req).ranges.clear();
}

}  // namespace

struct RepoServer::Impl {
    Options options;
    RepoRoot root;
    Listener server;
    std::thread thread;
    int port = 0;
    bool started = false;
    std::atomic<bool> listening{false};

    void ServeFile(const httplib::Request& req, httplib::Response& res);
    bool AcceptBatch(const httplib::Request& req, httplib::Response& res, std::string& folder);
    void ServeBatch(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader);
    void Configure();
};

void RepoServer::Impl::ServeFile(const httplib::Request& req, httplib::Response& res) {
    TakeRangesOut(req);
    bodyBytesSent = 0;
    std::string_view path = req.path;
    if (path.empty() || path.front() != '/') {
        return Refuse(res, 400, "bad path");
    }
    if (IsBatchPath(path)) {
        res.set_header("Allow", "POST");
        return Refuse(res, 405, "download.php answers POST requests");
    }
    struct stat info;
    FileHandle file = root.OpenFile(path.substr(1), info);
    if (!file.IsOpen()) {
        return Refuse(res, 404, "not found");
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const std::string etag = EntityTag(size, info.st_mtim);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", HttpDate(info.st_mtim.tv_sec));
    res.set_header("Cache-Control",
                   IsManifestPath(path) || options.maxAgeSeconds <= 0
                       ? std::string("no-cache")
                       : "public, max-age=" + std::to_string(options.maxAgeSeconds));
    res.set_header("Accept-Ranges", "bytes");

    FileRequest request;
    request.head = req.method == "HEAD";
    request.ifMatch = HeaderValues(req, "If-Match");
    request.ifNoneMatch = HeaderValues(req, "If-None-Match");
    request.ifModifiedSince = req.get_header_value("If-Modified-Since");
    request.ifUnmodifiedSince = req.get_header_value("If-Unmodified-Since");
    request.range = HeaderValues(req, "Range");
    request.ifRange = req.get_header_value("If-Range");
    const FileAnswer answer =
        AnswerFileRequest(request, size, etag, info.st_mtim.tv_sec, std::time(nullptr));
    switch (answer.status) {
        case 304:
            res.status = 304;  // no body, and no Content-Length (see the post-routing handler)
            return;
        case 412:
            return Refuse(res, 412, "precondition failed");
        case 416:
            res.set_header("Content-Range", answer.contentRange);
            return Refuse(res, 416, "range not satisfiable");
        default:
            break;
    }
    res.status = answer.status;
    if (answer.status == 206) {
        res.set_header("Content-Range", answer.contentRange);
    }
    if (answer.length == 0) {
        res.set_content("", ContentTypeOf(path));
        return;
    }
    auto shared = std::make_shared<FileHandle>(std::move(file));
    const uint64_t start = answer.offset;
    res.set_content_provider(
        static_cast<size_t>(answer.length), ContentTypeOf(path),
        [shared, start](size_t offset, size_t length, httplib::DataSink& sink) {
            thread_local std::vector<char> buffer(kSendBufferBytes);
            size_t want = std::min(length, buffer.size());
            ssize_t n =
                ::pread(shared->Fd(), buffer.data(), want, static_cast<off_t>(start + offset));
            // A file that shrank since it was opened cannot fill the announced length.
            if (n <= 0 || !sink.write(buffer.data(), static_cast<size_t>(n))) {
                return false;
            }
            bodyBytesSent += static_cast<uint64_t>(n);
            return true;
        });
}

// The checks that come before the body is read, in the order download.php makes them. False
// when the request was answered; the connection then closes, since its body was not read.
bool RepoServer::Impl::AcceptBatch(const httplib::Request& req, httplib::Response& res,
                                   std::string& folder) {
    res.set_header("Connection", "close");
    std::string_view path = req.path;
    if (!IsBatchPath(path)) {
        Refuse(res, 404, "not found");
        return false;
    }
    folder = path.substr(1, path.size() - kBatchScript.size() - 1);
    if (!folder.empty() &&
        RequestNameProblem(std::string_view(folder).substr(0, folder.size() - 1))) {
        Refuse(res, 404, "not found");
        return false;
    }
    if (req.get_header_value<uint64_t>("Content-Length") > options.maxBodyBytes) {
        Refuse(res, 413,
               "request body larger than " + std::to_string(options.maxBodyBytes) + " bytes");
        return false;
    }
    if (!IsFormContentType(req.get_header_value("Content-Type"))) {
        Refuse(res, 415, "the request is not a form (application/x-www-form-urlencoded)");
        return false;
    }
    res.headers.erase("Connection");
    return true;
}

void RepoServer::Impl::ServeBatch(const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    TakeRangesOut(req);
    bodyBytesSent = 0;
    std::string folder;
    if (!AcceptBatch(req, res, folder)) {
        return;
    }

    std::string body;
    bool tooLarge = false;
    bool complete = reader([&](const char* data, size_t length) {
        if (body.size() + length > options.maxBodyBytes) {
            tooLarge = true;
            return false;
        }
        body.append(data, length);
        return true;
    });
    // httplib refuses a body whose announced length is over the limit before any of it
    // reaches the receiver, and sets 413 itself.
    if (tooLarge || res.status == 413) {
        res.set_header("Connection", "close");
        return Refuse(
            res, 413,
            "request body larger than " + std::to_string(options.maxBodyBytes) + " bytes");
    }
    if (!complete) {
        res.set_header("Connection", "close");
        return Refuse(res, 400, "the request body could not be read");
    }
    BatchListResult list = DecodeBatchList(body, options.maxListBytes, options.maxListNames);
    body = std::string();  // the answer may take long: only the list is kept
    if (list.status != 200) {
        return Refuse(res, list.status, "bad file list: " + list.message);
    }

    auto answer = std::make_shared<BatchAnswer>(root, std::move(folder), std::move(list.names));
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream", [answer](size_t,
                                                                          httplib::DataSink& sink) {
        thread_local std::vector<char> buffer(kSendBufferBytes);
        long n = answer->Fill(buffer.data(), buffer.size());
        if (n < 0) {
            requestNote = "read error after " + std::to_string(answer->filesServed()) + " files";
            return false;
        }
        if (n > 0) {
            if (!sink.write(buffer.data(), static_cast<size_t>(n))) {
                return false;
            }
            bodyBytesSent += static_cast<uint64_t>(n);
            return true;
        }
        requestNote = std::to_string(answer->filesServed()) + " files, " +
                      std::to_string(answer->bytesServed()) + " bytes";
        if (!answer->missingName().empty()) {
            requestNote += ", missing " + answer->missingName();
        }
        sink.done();
        return true;
    });
}

void RepoServer::Impl::Configure() {
    const size_t threads = std::max<size_t>(options.threads, 1);
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_keep_alive_max_count(options.keepAliveRequests);
    server.set_keep_alive_timeout(options.keepAliveSeconds);
    server.set_read_timeout(options.ioTimeoutSeconds);
    server.set_write_timeout(options.ioTimeoutSeconds);
    server.set_payload_max_length(options.maxBodyBytes);
    server.set_tcp_nodelay(true);
    // httplib's default turns on SO_REUSEPORT, with which a second server binds a port that
    // is already served and the two share its connections. SO_REUSEADDR alone lets a restart
    // bind at once while old connections wait out TIME_WAIT, and a taken port fails.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });

    // GET and HEAD are answered before httplib's router, which would match every path
    // against a regular expression first.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        requestNote.clear();
        if (req.method == "GET" || req.method == "HEAD") {
            ServeFile(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Post(".*",
                [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { ServeBatch(req, res, reader); });
    // A POST without a body never reaches the content-reader handler.
    server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        TakeRangesOut(req);
        bodyBytesSent = 0;
        std::string folder;
        if (AcceptBatch(req, res, folder)) {
            Refuse(res, 400, "bad file list: the request has no field \"files\"");
        }
    });
    // A Range header that httplib cannot parse ("bytes=5-2", another unit) gets its own 416
    // before any handler runs. RFC 9110 says to ignore such a header: answer the request as if
    // it had none. (The server's own 416 carries a Content-Range; httplib's does not.)
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& req, httplib::Response& res) {
            if (res.status != 416 || res.has_header("Content-Range") ||
                (req.method != "GET" && req.method != "HEAD")) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            requestNote.clear();
            res = httplib::Response();
            ServeFile(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    std::exception_ptr) { Refuse(res, 500, "internal error"); });
    // Every answer carries the time it was made, which caches use to age what they keep.
    // httplib gives an answer without a body "Content-Length: 0", which a 304 must not carry
    // (only the length a 200 would have had); it runs this handler after that.
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 304) {
            res.headers.erase("Content-Length");
        }
        thread_local time_t second = 0;
        thread_local std::string date;
        const time_t now = std::time(nullptr);
        if (now != second) {
            second = now;
            date = HttpDate(now);
        }
        res.set_header("Date", date);
    });
    if (options.log) {
        server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            options.log(LogLine(req, res));
            requestNote.clear();
            bodyBytesSent = 0;
        });
    }
}

RepoServer::RepoServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

RepoServer::~RepoServer() {
    Stop();
}

Status RepoServer::Start() {
    Impl& s = *impl_;
    if (s.started) {
        return Status::Failed("already started");
    }
    if (Status status = s.root.Open(s.options.root); !status.ok()) {
        return status;
    }
    s.Configure();
    const std::string where =
        (s.options.host.find(':') != std::string::npos ? "[" + s.options.host + "]"
                                                       : s.options.host) +
        ":" + std::to_string(s.options.port);
    // Resolved here first so that a bad name gets its own message; httplib resolves it again.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int failure = ::getaddrinfo(s.options.host.c_str(), nullptr, &hints, &found)) {
        return Status::Failed(std::string("cannot listen on " + where + ": ") +
                              ::gai_strerror(failure));
    }
    ::freeaddrinfo(found);
    errno = 0;
    if (s.options.port == 0) {
        s.port = s.server.bind_to_any_port(s.options.host);
    } else if (s.server.bind_to_port(s.options.host, s.options.port)) {
        s.port = s.options.port;
    } else {
        s.port = -1;
    }
    if (s.port <= 0) {
        const int why = errno;
        s.port = 0;
        return why != 0 ? Status::FromErrno(why, {}, "cannot listen on " + where)
                        : Status::Failed("cannot listen on " + where);
    }
    s.server.WidenBacklog();
    s.listening = true;
    s.thread = std::thread([&s] {
        s.server.listen_after_bind();
        s.listening = false;
    });
    // httplib's stop() does nothing until the accept loop runs, so a Stop right after Start
    // would leave the loop running for ever: return only once it runs.
    while (s.listening && !s.server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    s.started = true;
    return {};
}

int RepoServer::Port() const {
    return impl_->port;
}

void RepoServer::Stop() {
    Impl& s = *impl_;
    if (!s.started) {
        return;
    }
    s.server.stop();
    s.thread.join();
    s.started = false;
}
