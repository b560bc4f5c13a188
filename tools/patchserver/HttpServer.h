#pragma once
// A small HTTP/1.1 server: a few event loops (epoll, non-blocking sockets) accept connections,
// read request heads and bodies and write answers; a small pool of workers runs what may take
// long (the handling of a POST's body). No thread waits on a client, so idle, slow and stalled
// connections cost a descriptor and the bytes they sent, not a thread, and timeouts close them.
//
// Speaks: keep-alive (HTTP/1.1 by default, HTTP/1.0 on "Connection: keep-alive"), requests
// sent together answered in order, HEAD, "Expect: 100-continue", bodies by Content-Length (a
// body in chunks gets 411, other transfer codings 501), answers of unknown length in chunks
// (to HTTP/1.0 clients up to the end of the connection). Refuses what is malformed or over a
// limit with its status: 400, 405 (Allow: GET, HEAD, POST), 413, 414, 417, 431, 501, 505; a
// refusal that leaves a body unread closes the connection. Every answer carries its Date.
//
// Lifetime: Start and Stop from one thread; the handler is called from the loops (Get,
// CheckPost) and the workers (Post) and must outlive the server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "patchserver/HttpHead.h"
#include "platform/FileIo.h"
#include "platform/Status.h"

struct HttpRequest : RequestHead {
    std::string peer;            // the client's address ("127.0.0.1", "::1")
    uint64_t contentLength = 0;  // the body's announced length (0 without Content-Length)
    std::string body;            // a POST's body (Post only)
};

// A body produced piece by piece, of a length not known in advance: sent in chunks.
class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    // Fills up to `size` bytes; 0 when the body is complete, -1 when it cannot go on (the
    // connection is then dropped, so the client sees a cut answer, not a short one).
    virtual long Fill(char* buffer, size_t size) = 0;
    // The note for the log once the answer ended (`failed`: Fill returned -1).
    virtual std::string Note(bool failed) const = 0;
};

struct HttpAnswer {
    int status = 200;
    // Fields besides Date, Content-Length, Transfer-Encoding and Connection, which the server
    // writes.
    std::vector<std::pair<std::string, std::string>> fields;
    // The body: `text`, or `fileLength` bytes of `file` from `fileOffset`, or `stream`.
    std::string text;
    FileHandle file;
    uint64_t fileOffset = 0;
    uint64_t fileLength = 0;
    std::unique_ptr<AnswerStream> stream;
    bool noBody = false;  // 304: neither a body nor its length
    bool close = false;   // close the connection after this answer
    std::string note;     // the server's word on the request, for the log

    // A text/plain answer of `message` and a line end; `message` is the note as well.
    static HttpAnswer Text(int status, const std::string& message);
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // GET and HEAD (a HEAD's body is left out by the server). Called on a loop: opening a file
    // is fine, waiting on something slow is not.
    virtual HttpAnswer Get(const HttpRequest& request) = 0;
    // A POST before its body is read: an answer refuses it (the body is not read and the
    // connection closes); nullopt lets the body be read. Called on a loop.
    virtual std::optional<HttpAnswer> CheckPost(const HttpRequest& request) = 0;
    // A POST with its whole body. Called on a worker.
    virtual HttpAnswer Post(HttpRequest& request) = 0;
};

struct HttpServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;        // 0: any free port
    size_t loops = 0;    // event loops; 0: one per processor, at most 8
    size_t workers = 0;  // worker threads; 0: one per processor
    size_t maxConnections = 10000;
    size_t maxBodyBytes = size_t(16) << 20;
    // The request bodies of all connections together, by their Content-Length, from the
    // moment a body is accepted until its answer is ready: a POST beyond it is answered 503
    // (try again shortly), so that many large bodies at once cannot exhaust memory.
    size_t maxBodiesBytes = size_t(256) << 20;
    HeadLimits head;
    int keepAliveSeconds = 5;       // idle time between requests
    int headerTimeoutSeconds = 10;  // a head not complete this long after it began is dropped
    int ioTimeoutSeconds = 120;     // a body or an answer that makes no progress this long
    size_t keepAliveRequests = 100000;
    // One Combined Log Format line per request, from the loops; may be empty.
    std::function<void(const std::string& line)> log;
};

class HttpServer {
public:
    HttpServer(HttpServerOptions options, HttpHandler& handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds (SO_REUSEADDR only: a port another program serves is refused, never shared),
    // listens with the system's largest backlog and starts the threads.
    Status Start();
    int Port() const;
    // Stops accepting, closes connections that wait for a request, lets answers and bodies in
    // progress end (or time out) and joins every thread. Idempotent.
    void Stop();

    // The connections open now, for tests and diagnostics.
    size_t OpenConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Bytes outside printable ASCII, the quote and the backslash as \xHH, so that no request can
// end a log line or a quoted field early.
std::string LogEscaped(std::string_view text);
