#include "RepoServer.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include "BatchAnswer.h"
#include "BatchList.h"
#include "RepoPath.h"

namespace {

constexpr size_t kSendBufferBytes = 256 * 1024;
constexpr std::string_view kBatchScript = "download.php";

// httplib listens with a backlog of 5, which makes a burst of new connections wait for SYN
// retries; listening again on the bound socket only raises the backlog.
class Listener : public httplib::Server {
public:
    void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

// What the handler learned about its request, for the log line that httplib's logger writes
// after the answer went out. The logger runs on the worker thread that ran the handler.
thread_local std::string requestNote;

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

std::string LogLine(const httplib::Request& req, const httplib::Response& res) {
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local);
    std::string line = std::string(when) + " " + req.remote_addr + " \"" + req.method + " " +
                       req.path + "\" " + std::to_string(res.status);
    std::string length = res.get_header_value("Content-Length");
    if (!length.empty()) {
        line += " " + length;
    }
    if (!requestNote.empty()) {
        line += " (" + requestNote + ")";
    }
    return line;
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
    std::string_view path = req.path;
    if (path.empty() || path.front() != '/') {
        return Refuse(res, 400, "bad path");
    }
    if (IsBatchPath(path)) {
        res.set_header("Allow", "POST");
        return Refuse(res, 405, "download.php answers POST requests");
    }
    int64_t size = -1;
    FileHandle file = root.OpenFile(path.substr(1), size);
    if (!file.IsOpen()) {
        return Refuse(res, 404, "not found");
    }
    res.status = 200;
    if (size == 0) {
        res.set_content("", ContentTypeOf(path));
        return;
    }
    auto shared = std::make_shared<FileHandle>(std::move(file));
    res.set_content_provider(static_cast<size_t>(size), ContentTypeOf(path),
                             [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                 thread_local std::vector<char> buffer(kSendBufferBytes);
                                 size_t want = std::min(length, buffer.size());
                                 ssize_t n = ::pread(shared->Fd(), buffer.data(), want,
                                                     static_cast<off_t>(offset));
                                 // A file that shrank since it was opened cannot fill the announced
                                 // length.
                                 return n > 0 && sink.write(buffer.data(), static_cast<size_t>(n));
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
            return sink.write(buffer.data(), static_cast<size_t>(n));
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
        std::string folder;
        if (AcceptBatch(req, res, folder)) {
            Refuse(res, 400, "bad file list: the request has no field \"files\"");
        }
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    std::exception_ptr) { Refuse(res, 500, "internal error"); });
    if (options.log) {
        server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            options.log(LogLine(req, res));
            requestNote.clear();
        });
    }
}

RepoServer::RepoServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

RepoServer::~RepoServer() {
    Stop();
}

bool RepoServer::Start(std::string& error) {
    Impl& s = *impl_;
    if (s.started) {
        error = "already started";
        return false;
    }
    if (!s.root.Open(s.options.root, error)) {
        return false;
    }
    s.Configure();
    if (s.options.port == 0) {
        s.port = s.server.bind_to_any_port(s.options.host);
    } else if (s.server.bind_to_port(s.options.host, s.options.port)) {
        s.port = s.options.port;
    } else {
        s.port = -1;
    }
    if (s.port <= 0) {
        s.port = 0;
        error = "cannot listen on " + s.options.host + ":" + std::to_string(s.options.port);
        return false;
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
    return true;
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
