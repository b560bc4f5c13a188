#pragma once
// An update repository served over HTTP (HttpServer.h: event loops, so an idle or slow
// connection holds no thread).
//
//   GET/HEAD /any/path       the file below the root, with Content-Length; 404 otherwise.
//                            As caches expect (FileAnswer.h): ETag (size and modification
//                            time) and Last-Modified, 304 for If-None-Match and
//                            If-Modified-Since, 412 for If-Match and If-Unmodified-Since, one
//                            byte range as 206 with Content-Range or 416 (other Range headers
//                            are ignored), Cache-Control "no-cache" for files.xml (caches keep
//                            it but ask each time) and "public, max-age=N" for the rest.
//   POST .../download.php    the batch endpoint: the form field "files" holds the bzip2 of
//                            names joined by "*" (names relative to the folder of the
//                            request's path, "\" or "/" between folders, each ending ".bz2");
//                            the answer is the named files back to back in request order,
//                            streamed from disk. At the first name that cannot be served the
//                            answer ends with "Missing", a space and that name as requested.
//
// Names that would leave the root (absolute, "..", links out of the root) are never served,
// nor are mkpatch's own files. A GET of download.php gets 405, a batch whose body is not an
// urlencoded form 415. Request bodies, the unpacked name list and its count of names are
// limited; a request over a limit gets 413. download.php answers every request alike. Request
// heads are limited too (HttpServer.h says how each bound is answered), and so are the open
// connections and the time a client may take to send a head or go on with a transfer.
//
// Routing: GET and HEAD serve files; POST endpoints are matched by path in one place
// (RepoServer.cpp, PostRoute), each with a check made before the body is read and the answer
// made from the body on a worker.
//
// Lifetime: Start listens and serves on background threads until Stop (or destruction).
// Start and Stop are called from one thread; Port may be called from any thread after Start.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/Status.h"

class RepoServer {
public:
    struct Options {
        std::string root;                // the repository folder
        std::string host = "127.0.0.1";  // address to listen on
        int port = 0;                    // 0: any free port; Port() tells which
        // Worker threads that unpack batch requests' name lists; 0: one per processor.
        // Connections are served by event loops (one per processor), not by workers.
        size_t threads = 0;
        // Open connections at most (further ones are closed at once), and never more than
        // half of the process's descriptor limit allows.
        size_t maxConnections = 10000;
        size_t maxBodyBytes = size_t(16) << 20;  // batch request body
        // All batch request bodies being read or answered at once (further ones get 503).
        size_t maxBodiesBytes = size_t(256) << 20;
        size_t maxListBytes = size_t(16) << 20;  // unpacked name list of one batch
        // Names in one batch: a launcher's batch never holds more than about 1.35 million (18 MiB
        // of copies that take at least 14 bytes each).
        size_t maxListNames = size_t(2) << 20;
        int keepAliveSeconds = 5;           // idle time before a kept-alive connection closes
        size_t keepAliveRequests = 100000;  // requests one connection may carry
        // A request head (line and fields) not complete this long after its first byte is
        // answered 408 and the connection closed; a new connection that sends nothing this
        // long is closed.
        int headerTimeoutSeconds = 10;
        size_t maxRequestLineBytes = 16 * 1024;  // 414 beyond
        size_t maxHeaderBytes = 32 * 1024;       // of the header fields; 431 beyond
        size_t maxHeaderFields = 100;            // 431 beyond
        // A client that stops reading or sending for this long is dropped. Generous, because a
        // launcher keeps its transfer open while it shows a message box.
        int ioTimeoutSeconds = 120;
        // How long caches may serve a file other than files.xml without asking again; 0 makes
        // them ask each time. A changed file keeps its address, so a long time keeps players
        // on stale copies (docs/deploy.md).
        int maxAgeSeconds = 60;
        // Receives one line per request in the Combined Log Format, no line end, every byte
        // outside printable ASCII escaped; from the event loops' threads; may be empty.
        std::function<void(const std::string& line)> log;
    };

    explicit RepoServer(Options options);
    ~RepoServer();
    RepoServer(const RepoServer&) = delete;
    RepoServer& operator=(const RepoServer&) = delete;

    // Opens the root, binds and starts serving. Fails when the root is not a readable folder or
    // the address cannot be bound ("cannot listen on 127.0.0.1:81: Permission denied"); a port
    // that another program serves is refused, never shared.
    Status Start();

    // The port being listened on (0 before a successful Start).
    int Port() const;

    // Stops accepting, closes connections that wait for a request, lets requests in progress
    // end and joins every thread. Idempotent.
    void Stop();

    // Connections open now.
    size_t OpenConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
