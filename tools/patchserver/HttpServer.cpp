/*
 * Serves HTTP/1.x over epoll with several loop threads, each keeping its own epoll set of
 * connections while all of them wait on one listening socket. Each connection moves through kHead,
 * kBody, kWorking and kWriting, and through kLinger when it must close. Advance cuts heads out of
 * the received bytes with ScanRequestHead, and Dispatch routes them: GET and HEAD are answered on
 * the loop thread, while a POST's body is read first and then handed to the worker pool, whose
 * answer comes back through the loop's `done` list and eventfd. Answer builds the head and Write
 * sends it along with a text body, a file through sendfile, or a stream in chunks; Finish then
 * logs one line and resets the connection for the next request. Sweep enforces the timeouts, and
 * Stop raises `stopping`, wakes every loop and waits until each loop has no connections left.
 */
#include "patchserver/HttpServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBytes = 64 * 1024;        // one recv
// Reading stops after kReadBudget bytes and writing after kWriteBudget (4 MiB) per wake-up, so one
// busy client cannot hold its loop; level-triggered epoll reports the rest on the next wait.
constexpr size_t kReadBudget = 256 * 1024;      // bytes read for one connection per wake-up
constexpr size_t kWriteBudget = 4 << 20;        // bytes written for one connection per wake-up
constexpr size_t kSendfileBytes = 1 << 20;      // one sendfile
constexpr size_t kChunkBytes = 64 * 1024;       // one chunk of a streamed answer
constexpr size_t kKeptBufferBytes = 64 * 1024;  // buffers larger than this are freed when idle
constexpr size_t kAcceptsPerWake = 64;
constexpr size_t kLogLineMax = 1024;  // of a request line that could not be read
// A lingering connection is closed once it has discarded more than 1 MiB, or after 2 s in kLinger,
// whichever comes first.
constexpr uint64_t kLingerBytes = size_t(1) << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
// How often Sweep checks the timeouts; epoll_wait's 100 ms timeout keeps the loop turning when no
// events come.
constexpr auto kSweepInterval = std::chrono::milliseconds(200);

// Tags of the two descriptors in every loop's epoll set that are not connections.
char listenerTag;
// Only their addresses matter: they tell those events apart from a Connection* in epoll's data.
char wakeTag;

// Codes not listed still get a status line, with "Unknown" as the reason.
const char* Reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

// An IMF-fixdate of the current second, made once a second per thread.
const std::string& DateNow() {
    thread_local time_t second = 0;
    thread_local std::string date;
    const time_t now = std::time(nullptr);
    // thread_local means each loop formats the date at most once a second without locking; other
    // calls return the cached text.
    if (now != second) {
        second = now;
        char text[64];
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
        date = text;
    }
    return date;
}

// The Combined Log Format's time: "[10/Oct/2000:13:55:36 -0700]".
std::string LogTime() {
    char when[64];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_gmtoff is in seconds east of UTC: -25200 becomes -420 minutes, printed as "-0700".
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    std::snprintf(when, sizeof(when), "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", local.tm_mday,
                  kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, sign, offset / 60, offset % 60);
    return when;
}

std::string QuotedField(const std::string& value) {
    // An empty value is logged as "-", as the Combined Log Format writes it; any other value is
    // escaped, so its quotes cannot end the field.
    return "\"" + (value.empty() ? std::string("-") : LogEscaped(value)) + "\"";
}

std::string PeerAddress(const sockaddr_storage& address) {
    // Stays "-" for an address family other than IPv4 or IPv6.
    char text[INET6_ADDRSTRLEN] = "-";
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                    sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                    sizeof(text));
    }
    return text;
}

// A Content-Length: digits only; repeated fields ("5, 5") must agree.
bool ParseContentLength(const std::string& text, uint64_t& length) {
    std::string_view rest = text;
    bool first = true;
    while (true) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // Only the spaces at an item's start, after a comma, are skipped; any other byte fails the
        // parse.
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        // At most 18 digits keeps the value below 10^18, so stoull cannot overflow. An empty item,
        // as in "5,,5" or a trailing comma, fails.
        if (item.empty() || item.size() > 18 ||
            item.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        const uint64_t value = std::stoull(std::string(item));
        // Example: "5, 5" gives 5, while "5, 6" fails.
        if (!first && value != length) {
            return false;
        }
        length = value;
        first = false;
        if (comma == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(comma + 1);
    }
}

// Methods listed here get 405 with an Allow field; any other unserved method gets 501.
bool IsKnownMethod(std::string_view method) {
    for (const char* known : {"PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"}) {
        if (method == known) {
            return true;
        }
    }
    return false;
}

// Runs posted jobs on a fixed set of threads, taking them in the order they were posted.
class WorkerPool {
public:
    void Start(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            threads_.emplace_back([this] { Run(); });
        }
    }
    void Post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }
    // Runs the jobs posted so far, then joins the threads.
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
        // Cleared after the join, so the pool can be started again.
        stopping_ = false;
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                // Wakes for a job or for Stop. With stopping_ set it still takes jobs while any
                // remain and returns only once the queue is empty.
                wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// One client socket with the request and the answer in progress, owned through its Loop's map.
struct Connection {
    enum State {
        kHead,     // waiting for (the rest of) a request head; idle when `in` is empty
        kBody,     // reading a POST's body
        kWorking,  // a worker has the request
        kWriting,  // sending an answer
        kLinger,   // answered and shut for writing: what the client still sends is discarded
    };
    int fd = -1;
    State state = kHead;
    uint32_t interest = 0;  // the epoll events asked for; 0 while not in the set
    std::string peer;
    Clock::time_point since;  // idle since, head begun, or last progress of a body or answer
    // Heads dispatched on this connection, compared with keepAliveRequests.
    size_t requests = 0;

    std::string in;         // received, not consumed yet
    HeadProgress progress;  // of the head at the start of `in`
    HttpRequest request;
    bool headRead = false;  // `request` holds the head being answered (for the log)
    // The start of a refused head, up to its first line end and at most kLogLineMax bytes, logged
    // as the request line.
    std::string refusedLine;
    // bodyWanted is the POST's Content-Length; the body is complete when request.body reaches it.
    uint64_t bodyWanted = 0;
    uint64_t bodyCounted = 0;  // what this connection's body counts in the server's bodies

    // The answer being sent.
    HttpAnswer answer;
    bool headOnly = false;
    bool chunked = false;
    bool closeAfter = false;
    std::string out;  // the head, then chunks; `outBody` of its last bytes are body bytes
    size_t outSent = 0;
    // outBody: how many of `out`'s last bytes are body bytes; they are added to bodyBytes once
    // `out` has been sent in full.
    size_t outBody = 0;
    // fileSent: bytes of the file range sent so far, counted from answer.fileOffset.
    uint64_t fileSent = 0;
    bool streamEnded = false;
    uint64_t bodyBytes = 0;  // body bytes sent
    // Bytes discarded while in kLinger.
    uint64_t lingered = 0;
};

}  // namespace

// Each byte outside printable ASCII, and the quote and backslash that delimit log fields, becomes
// "\xHH", so a request's bytes can neither split a log line nor end a quoted field. Example: a tab
// becomes "\x09".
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

// The message is kept as the note, logged after the request; the body gets a trailing newline.
HttpAnswer HttpAnswer::Text(int status, const std::string& message) {
    HttpAnswer answer;
    answer.status = status;
    answer.fields.emplace_back("Content-Type", "text/plain");
    answer.text = message + "\n";
    answer.note = message;
    return answer;
}

struct Loop;

// What the loops share.
struct ServerCore {
    HttpServerOptions options;
    HttpHandler& handler;
    int listener = -1;
    int port = 0;
    size_t connectionCap = 0;
    std::vector<std::unique_ptr<Loop>> loops;
    WorkerPool workers;
    // open: connections across all loops, compared with connectionCap on each accept.
    std::atomic<size_t> open{0};
    std::atomic<uint64_t> bodies{0};  // Content-Length of the bodies accepted and not answered
    std::atomic<bool> stopping{false};
    bool started = false;

    ServerCore(HttpServerOptions o, HttpHandler& h) : options(std::move(o)), handler(h) {}
};

struct HttpServer::Impl : ServerCore {
    using ServerCore::ServerCore;
};

// One event loop: the connections it accepted, in its own epoll set. Only its thread touches
// them, except the request a worker holds while the connection is kWorking.
struct Loop {
    explicit Loop(ServerCore& s) : server(s), options(s.options) {}
    ~Loop() {
        if (epoll >= 0) {
            ::close(epoll);
        }
        if (wake >= 0) {
            ::close(wake);
        }
    }

    ServerCore& server;
    const HttpServerOptions& options;
    int epoll = -1;
    int wake = -1;
    std::thread thread;
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    std::vector<std::unique_ptr<Connection>> closed;  // freed after the events of one wait
    bool listening = false;
    bool acceptPaused = false;
    std::vector<char> readBuffer = std::vector<char>(kReadBytes);

    std::mutex doneLock;
    // Answers from workers, paired with their connections; worker threads fill it under doneLock,
    // and TakeDone empties it on the loop thread.
    std::vector<std::pair<Connection*, HttpAnswer>> done;

    Status Open();
    void Run();
    void Accept();
    void Listen(bool on);
    void SetInterest(Connection& c, uint32_t events);
    void OnEvent(Connection& c, uint32_t events);
    void Read(Connection& c);
    void Advance(Connection& c);
    void Dispatch(Connection& c);
    void StartWork(Connection& c);
    void Answer(Connection& c, HttpAnswer answer);
    void Write(Connection& c);
    // Ends the answer: logged, then the connection waits for the next request or closes.
    // `failed`: the answer was cut off (`why` says how), and the connection is dropped.
    void Finish(Connection& c, bool failed = false, const std::string& why = {});
    void Linger(Connection& c);
    void Close(Connection& c);
    // Gives back what the connection's body counted in the server's bodies.
    void ReleaseBody(Connection& c);
    void TakeDone();
    void Sweep(Clock::time_point now);
    void BeginStop();
    void Log(Connection& c, int status, bool failed, const std::string& why);
    // Sends a short answer at once, as far as the socket takes it, and closes: for a client
    // that is being dropped.
    void AnswerAndClose(Connection& c, int status, const std::string& message);
};

// The eventfd lets other threads, workers and Stop, end this loop's epoll_wait; it is registered
// with wakeTag so Run can tell its events apart.
Status Loop::Open() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll < 0 || wake < 0) {
        return Status::FromErrno(errno, {}, "cannot make an event loop");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &wakeTag;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
        return Status::FromErrno(errno, {}, "cannot make an event loop");
    }
    Listen(true);
    return {};
}

// Every loop waits on the listening socket; EPOLLEXCLUSIVE wakes one of them per connection.
void Loop::Listen(bool on) {
    // Repeated calls leave the epoll set unchanged, which matters because BeginStop calls
    // Listen(false) on every turn while stopping.
    if (on == listening) {
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &listenerTag;
    ::epoll_ctl(epoll, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, server.listener, &event);
    listening = on;
}

void Loop::Run() {
    // sendfile to a connection the client closed raises SIGPIPE (send has MSG_NOSIGNAL);
    // blocked here, it stays pending on this thread and harms nothing.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    epoll_event events[128];
    Clock::time_point nextSweep = Clock::now() + kSweepInterval;
    for (;;) {
        // The 100 ms timeout bounds how late a sweep or a stop is noticed when no event arrives.
        const int n = ::epoll_wait(epoll, events, 128, 100);
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &listenerTag) {
                Accept();
            } else if (tag == &wakeTag) {
                uint64_t count;
                // Reading the eventfd resets its counter so it stops waking the loop; one read
                // covers any number of writes.
                ssize_t ignored = ::read(wake, &count, sizeof(count));
                (void)ignored;
                TakeDone();
            } else {
                auto* c = static_cast<Connection*>(tag);
                // A connection closed by an earlier event in the same wait is still allocated
                // (held in `closed`) with fd -1, and is skipped here.
                if (c->fd >= 0) {
                    OnEvent(*c, events[i].events);
                }
            }
        }
        // Freed only now, after every event of this wait that could point at them has been
        // handled.
        closed.clear();
        const Clock::time_point now = Clock::now();
        if (now >= nextSweep) {
            Sweep(now);
            closed.clear();
            nextSweep = now + kSweepInterval;
        }
        // BeginStop runs on every turn while stopping and closes connections that have become idle
        // since the last turn; the thread ends once none are left.
        if (server.stopping) {
            BeginStop();
            closed.clear();
            if (connections.empty()) {
                return;
            }
        }
    }
}

void Loop::Accept() {
    // At most kAcceptsPerWake per wake-up, so a burst of new connections cannot starve this loop's
    // existing ones.
    for (size_t i = 0; i < kAcceptsPerWake && !server.stopping; ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        const int fd = ::accept4(server.listener, reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a connection aborted before accept, loses nothing, so the
            // next one is tried. EAGAIN returns below, either because the backlog is empty or
            // because another loop took the connection.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the listening socket would wake this loop at once again.
                // Accepting resumes at the next sweep, when connections may have closed.
                Listen(false);
                acceptPaused = true;
            }
            return;
        }
        if (server.open >= server.connectionCap) {
            ::close(fd);  // over the cap: the client sees the connection closed at once
            continue;
        }
        // Counted here and uncounted in Close, so `open` covers every connection in every loop's
        // map.
        ++server.open;
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->peer = PeerAddress(address);
        // The header timeout of a connection that has sent nothing yet runs from the accept.
        c->since = Clock::now();
        Connection& ref = *c;
        connections.emplace(fd, std::move(c));
        SetInterest(ref, EPOLLIN | EPOLLRDHUP);
    }
}

void Loop::SetInterest(Connection& c, uint32_t events) {
    if (events == c.interest) {
        return;
    }
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    // A value of 0 removes the socket from the set, a change from 0 adds it, and anything else
    // modifies it. `interest` mirrors what epoll holds, so an unchanged set costs no system call.
    const int op = events == 0 ? EPOLL_CTL_DEL : c.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    ::epoll_ctl(epoll, op, c.fd, &event);
    c.interest = events;
}

void Loop::OnEvent(Connection& c, uint32_t events) {
    switch (c.state) {
        case Connection::kWriting:
            Write(c);
            // Write may finish and return the connection to kHead. Requests the client pipelined
            // are already in `in`, and no new read event would arrive for them.
            if (c.fd >= 0 && c.state == Connection::kHead) {
                Advance(c);
            }
            break;
        case Connection::kHead:
        case Connection::kBody:
        case Connection::kLinger:
            Read(c);
            break;
        // A kWorking connection has interest 0, so no event is expected here; TakeDone resumes it.
        case Connection::kWorking:
            break;
    }
    (void)events;
}

void Loop::Read(Connection& c) {
    size_t total = 0;
    while (total < kReadBudget) {
        const ssize_t n = ::recv(c.fd, readBuffer.data(), readBuffer.size(), 0);
        if (n > 0) {
            total += static_cast<size_t>(n);
            // While lingering, bytes are only counted; more than kLingerBytes closes the
            // connection at once.
            if (c.state == Connection::kLinger) {
                c.lingered += static_cast<uint64_t>(n);
                if (c.lingered > kLingerBytes) {
                    return Close(c);
                }
                continue;
            }
            if (c.state == Connection::kHead && c.in.empty()) {
                c.since = Clock::now();  // a head begins: the header timeout runs from here
            }
            c.in.append(readBuffer.data(), static_cast<size_t>(n));
            // A short read means the socket is most likely drained, which saves a recv that would
            // only return EAGAIN; if more has arrived, level-triggered epoll reports it again.
            if (static_cast<size_t>(n) < readBuffer.size()) {
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        // The client closed (or reset) the connection. A request cut short is not answered.
        return Close(c);
    }
    if (c.state == Connection::kLinger) {
        return;
    }
    // The body timeout measures time since the last progress, so a slow but steady upload is not
    // cut off.
    if (c.state == Connection::kBody && total > 0) {
        c.since = Clock::now();
    }
    // Runs even when kReadBudget ran out; the bytes left in the socket wake the loop again.
    Advance(c);
}

// Consumes what `in` holds: heads, bodies, and further requests sent together with them.
void Loop::Advance(Connection& c) {
    while (c.fd >= 0) {
        if (c.state == Connection::kBody) {
            // Takes only what this body still lacks; bytes beyond it belong to the next request
            // and stay in `in`. Example: with 10 bytes wanted, 4 in hand and 9 in `in`, 6 are
            // taken and 3 stay.
            const size_t take = static_cast<size_t>(
                std::min<uint64_t>(c.in.size(), c.bodyWanted - c.request.body.size()));
            c.request.body.append(c.in, 0, take);
            c.in.erase(0, take);
            if (c.request.body.size() == c.bodyWanted) {
                StartWork(c);
            }
            // Returns either way: during kWorking the rest of `in` waits until the answer has been
            // sent.
            return;
        }
        if (c.state != Connection::kHead) {
            return;
        }
        if (c.in.empty()) {
            // With nothing buffered, the next head starts from an empty progress, and a buffer
            // grown by a large head is freed.
            c.progress = HeadProgress();
            if (c.in.capacity() > kKeptBufferBytes) {
                std::string().swap(c.in);
            }
            return;
        }
        const HeadScan scan = ScanRequestHead(c.in, c.progress, options.head, c.request);
        if (scan.state == HeadScan::kIncomplete) {
            return;
        }
        if (scan.state == HeadScan::kRefused) {
            c.headRead = false;
            c.headOnly = false;
            // The refused bytes are dropped whole because where the next request starts is
            // unknown; the answer closes the connection.
            c.refusedLine = c.in.substr(0, std::min(c.in.find_first_of("\r\n"), kLogLineMax));
            c.in.clear();
            c.progress = HeadProgress();
            HttpAnswer answer = HttpAnswer::Text(scan.status, scan.message);
            answer.close = true;
            Answer(c, std::move(answer));
            // Answer may already have sent everything and moved the connection on, so the loop
            // reads its state again.
            continue;
        }
        // The head's bytes leave `in`; what follows them is the body or the next request.
        c.in.erase(0, scan.headBytes);
        c.progress = HeadProgress();
        Dispatch(c);
    }
}

// A head was read: decides how its body is framed and who answers it.
void Loop::Dispatch(Connection& c) {
    HttpRequest& r = c.request;
    r.peer = c.peer;
    r.body.clear();
    r.contentLength = 0;
    c.headRead = true;
    ++c.requests;
    // HTTP/1.1 keeps the connection unless "Connection: close" is sent; HTTP/1.0 closes it unless
    // "Connection: keep-alive" is sent.
    const bool keepAlive = r.minorVersion >= 1 ? !r.FieldHasToken("Connection", "close")
                                               : r.FieldHasToken("Connection", "keep-alive");
    // The connection also closes after keepAliveRequests requests, or while the server stops.
    c.closeAfter = !keepAlive || c.requests >= options.keepAliveRequests || server.stopping;
    c.headOnly = r.method == "HEAD";

    auto refuse = [&](int status, const std::string& message) {
        HttpAnswer answer = HttpAnswer::Text(status, message);
        answer.close = true;
        Answer(c, std::move(answer));
    };
    // A handler that throws gets a 500 instead of ending the loop thread.
    try {
        if (r.HasField("Transfer-Encoding")) {
            // The body's end cannot be found without decoding it, so the connection closes.
            if (r.FieldHasToken("Transfer-Encoding", "chunked")) {
                return refuse(411,
                              "request bodies in chunks are not accepted: send Content-Length");
            }
            return refuse(501, "transfer coding not supported");
        }
        // Without a Content-Length the length stays 0, so such a POST has an empty body.
        uint64_t length = 0;
        if (r.HasField("Content-Length") &&
            !ParseContentLength(r.Field("Content-Length"), length)) {
            return refuse(400, "malformed Content-Length");
        }
        r.contentLength = length;
        const bool expectContinue = r.HasField("Expect");
        // Compared with the whole joined value, so any other expectation, or two Expect fields, is
        // refused.
        if (expectContinue && !EqualsIgnoringCase(r.Field("Expect"), "100-continue")) {
            return refuse(417, "only \"Expect: 100-continue\" is understood");
        }
        if (r.method == "GET" || r.method == "HEAD") {
            HttpAnswer answer = server.handler.Get(r);
            answer.close = answer.close || length > 0;  // its body is not read
            return Answer(c, std::move(answer));
        }
        if (r.method == "POST") {
            if (std::optional<HttpAnswer> refusal = server.handler.CheckPost(r)) {
                refusal->close = true;
                return Answer(c, std::move(*refusal));
            }
            if (length > options.maxBodyBytes) {
                return refuse(413, "request body larger than " +
                                       std::to_string(options.maxBodyBytes) + " bytes");
            }
            // fetch_add reserves the room first and gives it back on failure, so two loops
            // reserving at once cannot both pass on the same room. Example: with a 100 MB limit
            // and 90 MB held, a 20 MB body sees fetch_add return 90; 110 > 100, so the 20 goes
            // back and the client gets 503.
            if (server.bodies.fetch_add(length) + length > options.maxBodiesBytes) {
                server.bodies -= length;
                HttpAnswer answer =
                    HttpAnswer::Text(503, "too many request bodies at once: try again shortly");
                answer.fields.emplace_back("Retry-After", "2");
                answer.close = true;
                return Answer(c, std::move(answer));
            }
            // Remembered so that ReleaseBody gives back exactly this amount, whether the body ends
            // in an answer or the connection closes.
            c.bodyCounted = length;
            // Sent only when no body bytes have come yet, the body is not empty, and the client
            // speaks HTTP/1.1.
            if (expectContinue && c.in.empty() && length > 0 && r.minorVersion >= 1) {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                const ssize_t sent = ::send(c.fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL);
                if (sent != static_cast<ssize_t>(sizeof(kContinue) - 1)) {
                    return Close(c);  // a fresh socket's buffer takes 25 bytes, or it is gone
                }
            }
            c.state = Connection::kBody;
            c.bodyWanted = length;
            c.since = Clock::now();
            // Reserves at most kReadBudget, so an announced length allocates no memory before its
            // bytes arrive.
            r.body.reserve(static_cast<size_t>(std::min<uint64_t>(length, kReadBudget)));
            SetInterest(c, EPOLLIN | EPOLLRDHUP);
            return;  // Advance takes the body's bytes that came with the head
        }
        HttpAnswer answer =
            HttpAnswer::Text(IsKnownMethod(r.method) ? 405 : 501,
                             IsKnownMethod(r.method) ? "method not allowed" : "unknown method");
        if (answer.status == 405) {
            answer.fields.emplace_back("Allow", "GET, HEAD, POST");
        }
        // An unread body would be read as the next head, so the connection closes after the
        // answer.
        answer.close = length > 0;
        Answer(c, std::move(answer));
    } catch (const std::exception&) {
        refuse(500, "internal error");
    }
}

void Loop::StartWork(Connection& c) {
    c.state = Connection::kWorking;
    SetInterest(c, 0);  // a client that resets now must not wake the loop until the answer
    Connection* connection = &c;
    // The worker gets the connection's address, which stays valid because Sweep and BeginStop
    // never close a kWorking connection and it has no events that could close it. The answer goes
    // back through `done`, and the eventfd write wakes this loop to take it.
    server.workers.Post([this, connection] {
        HttpAnswer answer;
        try {
            answer = server.handler.Post(connection->request);
        } catch (const std::exception&) {
            answer = HttpAnswer::Text(500, "internal error");
        }
        {
            std::lock_guard<std::mutex> guard(doneLock);
            done.emplace_back(connection, std::move(answer));
        }
        const uint64_t one = 1;
        ssize_t ignored = ::write(wake, &one, sizeof(one));
        (void)ignored;
    });
}

void Loop::TakeDone() {
    std::vector<std::pair<Connection*, HttpAnswer>> taken;
    {
        std::lock_guard<std::mutex> guard(doneLock);
        // Swapped out under the lock, so workers wait only for the swap and not for the answers.
        taken.swap(done);
    }
    for (auto& [c, answer] : taken) {
        // Frees the body's memory, not only its contents, and gives back its count before
        // answering.
        std::string().swap(c->request.body);
        ReleaseBody(*c);
        Answer(*c, std::move(answer));
        // Requests pipelined while the worker ran are already in `in`.
        if (c->fd >= 0 && c->state == Connection::kHead) {
            Advance(*c);
        }
    }
}

void Loop::Answer(Connection& c, HttpAnswer answer) {
    c.answer = std::move(answer);
    HttpAnswer& a = c.answer;
    // A refused head was never parsed, so its version is unknown and it is answered as HTTP/1.1.
    const bool http10 = c.headRead && c.request.minorVersion == 0;
    // An HTTP/1.0 client cannot read chunks, so a streamed body to it ends with the connection's
    // close.
    c.closeAfter = c.closeAfter || a.close || (a.stream && http10 && !c.headOnly);
    c.chunked = a.stream && !http10;
    // HEAD gets the head GET would get, Content-Length included, but no body.
    if (c.headOnly) {
        a.stream.reset();
    }

    std::string& out = c.out;
    out.clear();
    out += "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
    out += "Date: " + DateNow() + "\r\n";
    for (const auto& [name, value] : a.fields) {
        out += name + ": " + value + "\r\n";
    }
    if (c.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (!a.noBody && !a.stream) {
        out += "Content-Length: " + std::to_string(a.file.IsOpen() ? a.fileLength : a.text.size()) +
               "\r\n";
    }
    if (c.closeAfter) {
        out += "Connection: close\r\n";
    } else if (http10) {
        out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    c.outBody = 0;
    // A text body goes out in the same buffer as the head; a file follows through sendfile.
    if (!c.headOnly && !a.noBody && !a.file.IsOpen()) {
        out += a.text;
        c.outBody = a.text.size();
    }
    c.outSent = 0;
    c.fileSent = 0;
    c.streamEnded = false;
    c.bodyBytes = 0;
    c.state = Connection::kWriting;
    c.since = Clock::now();
    // Sends at once whatever the socket takes; the rest waits for EPOLLOUT.
    Write(c);
}

void Loop::Write(Connection& c) {
    HttpAnswer& a = c.answer;
    size_t budget = kWriteBudget;
    // Three phases in order: `out` (the head, the text, or a chunk), then the file range, then the
    // stream's next chunk; when none has more to send, Finish.
    while (budget > 0) {
        if (c.outSent < c.out.size()) {
            // MSG_MORE tells the kernel that body bytes follow, so the head can share a packet
            // with the first file or chunk bytes.
            const bool more = (a.file.IsOpen() && !c.headOnly && a.fileLength > 0) ||
                              (a.stream && !c.streamEnded);
            const ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent,
                                     MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (n < 0) {
                // Counts only the body part of `out` that was sent before the failure.
                const size_t headBytes = c.out.size() - c.outBody;
                c.bodyBytes += c.outSent > headBytes ? c.outSent - headBytes : 0;
                return Finish(c, true, "connection lost");
            }
            c.outSent += static_cast<size_t>(n);
            budget -= std::min(budget, static_cast<size_t>(n));
            c.since = Clock::now();
            // A text answer's body bytes are counted once all of `out` has been sent.
            if (c.outSent == c.out.size()) {
                c.bodyBytes += c.outBody;
                c.outBody = 0;
            }
            continue;
        }
        if (a.file.IsOpen() && !c.headOnly && c.fileSent < a.fileLength) {
            // sendfile advances this local offset, not the file's own position; the place in the
            // range comes from fileSent.
            off_t offset = static_cast<off_t>(a.fileOffset + c.fileSent);
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>({a.fileLength - c.fileSent, budget, kSendfileBytes}));
            const ssize_t n = ::sendfile(c.fd, a.file.Fd(), &offset, want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (n <= 0) {
                // A file that shrank since it was opened cannot fill the announced length.
                return Finish(c, true,
                              n == 0 ? "the file shrank while it was sent" : "connection lost");
            }
            c.fileSent += static_cast<uint64_t>(n);
            c.bodyBytes += static_cast<uint64_t>(n);
            budget -= std::min(budget, static_cast<size_t>(n));
            c.since = Clock::now();
            continue;
        }
        if (a.stream && !c.streamEnded) {
            // The next chunk: its size line, the data, CRLF (the data alone without chunking).
            constexpr size_t kSizeLine = 16;
            c.out.resize(kSizeLine + kChunkBytes + 2);
            const long n = a.stream->Fill(c.out.data() + kSizeLine, kChunkBytes);
            // A stream that fails partway cannot be ended properly, so the connection is dropped.
            if (n < 0) {
                c.out.clear();
                c.outSent = 0;
                return Finish(c, true);
            }
            if (n == 0) {
                c.streamEnded = true;
                // A last chunk of size 0 with an empty trailer ends a chunked body; without
                // chunking the close ends it.
                c.out = c.chunked ? "0\r\n\r\n" : "";
                c.outSent = 0;
                c.outBody = 0;
                continue;
            }
            size_t begin = kSizeLine;
            if (c.chunked) {
                char line[kSizeLine + 1];
                const int length = std::snprintf(line, sizeof(line), "%lx\r\n", n);
                begin = kSizeLine - static_cast<size_t>(length);
                std::memcpy(c.out.data() + begin, line, static_cast<size_t>(length));
                std::memcpy(c.out.data() + kSizeLine + n, "\r\n", 2);
                c.out.resize(kSizeLine + static_cast<size_t>(n) + 2);
            } else {
                c.out.resize(kSizeLine + static_cast<size_t>(n));
            }
            // Counted as sent when made: a chunk cut off by a lost connection counts whole.
            c.bodyBytes += static_cast<uint64_t>(n);
            c.outBody = 0;
            c.outSent = begin;
            continue;
        }
        return Finish(c);
    }
    // Reached when the socket is full or the budget has run out; EPOLLOUT brings the connection
    // back in either case.
    SetInterest(c, EPOLLOUT);
}

void Loop::Finish(Connection& c, bool failed, const std::string& why) {
    Log(c, c.answer.status, failed, why);
    // Releases the file and stream the answer held.
    c.answer = HttpAnswer();
    c.headRead = false;
    c.headOnly = false;
    c.chunked = false;
    if (c.out.capacity() > kKeptBufferBytes) {
        std::string().swap(c.out);
    } else {
        c.out.clear();
    }
    c.outSent = 0;
    if (failed) {
        return Close(c);  // the answer is cut: the client must see the connection end
    }
    if (c.closeAfter) {
        return Linger(c);
    }
    c.state = Connection::kHead;
    // The keep-alive timeout runs from here.
    c.since = Clock::now();
    SetInterest(c, EPOLLIN | EPOLLRDHUP);
}

// Closing a socket that still has unread bytes from the client resets the connection, and a
// reset can destroy the answer before the client read it (a 413 for a body that was not
// read). So the server shuts its side, which the client reads as the answer's end, and
// discards what still comes for a while.
void Loop::Linger(Connection& c) {
    // If shutdown fails, or the server is stopping, there is no lingering: the connection closes.
    if (::shutdown(c.fd, SHUT_WR) != 0 || server.stopping) {
        return Close(c);
    }
    c.state = Connection::kLinger;
    c.since = Clock::now();
    c.lingered = 0;
    // Whatever was buffered is no longer read.
    std::string().swap(c.in);
    SetInterest(c, EPOLLIN | EPOLLRDHUP);
}

void Loop::ReleaseBody(Connection& c) {
    server.bodies -= c.bodyCounted;
    c.bodyCounted = 0;
}

void Loop::Close(Connection& c) {
    // Gives back the body count first, so a connection dropped mid-body keeps no reservation.
    ReleaseBody(c);
    ::close(c.fd);  // leaves the epoll set as well
    auto found = connections.find(c.fd);
    c.fd = -1;
    c.interest = 0;
    --server.open;
    if (found != connections.end()) {
        // Moved to `closed` rather than destroyed, because events later in the same wait may still
        // point at it.
        closed.push_back(std::move(found->second));
        connections.erase(found);
    }
}

void Loop::AnswerAndClose(Connection& c, int status, const std::string& message) {
    const std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\nDate: " + DateNow() +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(message.size() + 1) +
        "\r\nConnection: close\r\n\r\n" + message + "\n";
    // A single non-blocking send: whatever the socket does not take at once is lost, since the
    // connection closes right after.
    ssize_t ignored = ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    // A head that was never read has no parsed request line, so the start of the buffered bytes is
    // logged in its place.
    if (!c.headRead) {
        c.refusedLine = c.in.substr(0, std::min(c.in.find_first_of("\r\n"), kLogLineMax));
    }
    c.answer.note = message;
    Log(c, status, false, {});
    Close(c);
}

void Loop::Sweep(Clock::time_point now) {
    // Accepting that was paused for want of descriptors resumes here.
    if (acceptPaused && !server.stopping) {
        acceptPaused = false;
        Listen(true);
    }
    const auto keepAlive = std::chrono::seconds(options.keepAliveSeconds);
    const auto headTimeout = std::chrono::seconds(options.headerTimeoutSeconds);
    const auto ioTimeout = std::chrono::seconds(options.ioTimeoutSeconds);
    // Collected first and closed afterwards, because closing erases from the map being walked.
    std::vector<Connection*> expired;
    for (auto& [fd, c] : connections) {
        const auto waited = now - c->since;
        switch (c->state) {
            case Connection::kHead:
                // Before the first request a connection has the header timeout to begin one.
                if (waited >= (c->in.empty() && c->requests > 0 ? keepAlive : headTimeout)) {
                    expired.push_back(c.get());
                }
                break;
            case Connection::kBody:
            case Connection::kWriting:
                if (waited >= ioTimeout) {
                    expired.push_back(c.get());
                }
                break;
            case Connection::kLinger:
                if (waited >= kLingerTime) {
                    expired.push_back(c.get());
                }
                break;
            case Connection::kWorking:
                break;
        }
    }
    for (Connection* c : expired) {
        switch (c->state) {
            case Connection::kHead:
                if (c->in.empty()) {
                    Close(*c);  // idle: nothing to answer
                } else {
                    AnswerAndClose(*c, 408, "the request head did not arrive in time");
                }
                break;
            case Connection::kBody:
                AnswerAndClose(*c, 408, "the request body did not arrive in time");
                break;
            case Connection::kWriting:
                // A client that stops reading is dropped, and the cut answer is logged.
                Finish(*c, true, "the client stopped reading");
                break;
            default:
                Close(*c);
                break;
        }
    }
}

// Stops accepting and closes what waits for a request; answers in progress go on, and their
// connections close when they end.
void Loop::BeginStop() {
    Listen(false);
    acceptPaused = false;
    std::vector<Connection*> waiting;
    for (auto& [fd, c] : connections) {
        // Idle and lingering connections close now; the rest get closeAfter and close once their
        // answer ends.
        if (c->state == Connection::kHead || c->state == Connection::kLinger) {
            waiting.push_back(c.get());
        } else {
            c->closeAfter = true;
        }
    }
    for (Connection* c : waiting) {
        Close(*c);
    }
}

void Loop::Log(Connection& c, int status, bool failed, const std::string& why) {
    if (!options.log) {
        return;
    }
    const HttpRequest& r = c.request;
    const std::string requestLine =
        c.headRead ? r.method + " " + r.target + " " + r.version : c.refusedLine;
    // A stream writes its own note and is told whether it was cut off.
    std::string note = c.answer.stream ? c.answer.stream->Note(failed) : c.answer.note;
    if (!why.empty()) {
        note += (note.empty() ? "" : ", ") + why;
    }
    // Combined Log Format: peer, two dashes for identity and user, time, request line, status,
    // body bytes ("-" for none), Referer and User-Agent, then the note when there is one.
    std::string line = LogEscaped(c.peer) + " - - " + LogTime() + " \"" + LogEscaped(requestLine) +
                       "\" " + std::to_string(status) + " " +
                       (c.bodyBytes == 0 ? std::string("-") : std::to_string(c.bodyBytes)) + " " +
                       QuotedField(c.headRead ? r.Field("Referer") : std::string()) + " " +
                       QuotedField(c.headRead ? r.Field("User-Agent") : std::string());
    if (!note.empty()) {
        line += " " + QuotedField(note);
    }
    options.log(line);
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {}

HttpServer::~HttpServer() {
    Stop();
}

Status HttpServer::Start() {
    Impl& s = *impl_;
    // Start is refused while running; Stop clears `started` so that it can run again.
    if (s.started) {
        return Status::Failed("already started");
    }
    const HttpServerOptions& o = s.options;
    // An IPv6 literal is bracketed in messages, as in "[::1]:8080".
    const std::string where =
        (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host) + ":" +
        std::to_string(o.port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int failure =
            ::getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &found)) {
        return Status::Failed("cannot listen on " + where + ": " + ::gai_strerror(failure));
    }
    int why = 0;
    // Tries each address getaddrinfo returns until one binds and listens; `why` keeps the last
    // failure for the message.
    for (addrinfo* a = found; a != nullptr && s.listener < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = errno;
            continue;
        }
        // SO_REUSEADDR lets a restart bind at once while old connections wait out TIME_WAIT;
        // without SO_REUSEPORT a port that another program serves stays taken.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            why = errno;
            ::close(fd);
            continue;
        }
        s.listener = fd;
    }
    ::freeaddrinfo(found);
    if (s.listener < 0) {
        return Status::FromErrno(why, {}, "cannot listen on " + where);
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&bound), &length);
    s.port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(bound).sin_port);

    const size_t processors = std::max(1u, std::thread::hardware_concurrency());
    // Defaults to one loop per processor, at most 8.
    const size_t loopCount = o.loops ? o.loops : std::min<size_t>(processors, 8);
    // A connection takes a descriptor, and one more while a file goes out; the cap keeps
    // both within the limit, so that no file fails to open for want of descriptors.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const size_t reserve = 64 + 4 * loopCount;
    // Example: a limit of 1024 descriptors with 8 loops reserves 96; since 1024 > 192, the cap is
    // (1024 - 96) / 2 = 464 connections.
    const size_t byDescriptors = files.rlim_cur == RLIM_INFINITY ? o.maxConnections
                                 : files.rlim_cur > reserve * 2  ? (files.rlim_cur - reserve) / 2
                                                                 : files.rlim_cur / 2;
    // At least 1, and never above maxConnections.
    s.connectionCap = std::max<size_t>(1, std::min(o.maxConnections, byDescriptors));
    s.stopping = false;
    s.workers.Start(o.workers ? o.workers : processors);
    for (size_t i = 0; i < loopCount; ++i) {
        s.loops.push_back(std::make_unique<Loop>(s));
        // A loop that fails to open makes Start fail; `started` is set so that Stop releases the
        // workers, loops and listener made so far.
        if (Status status = s.loops.back()->Open(); !status.ok()) {
            s.started = true;
            Stop();
            return status;
        }
    }
    for (auto& loop : s.loops) {
        // Threads start only after every loop has opened. Each lambda holds a reference into
        // `loops`, which stays unchanged until Stop clears it after the joins.
        loop->thread = std::thread([&loop] { loop->Run(); });
    }
    s.started = true;
    return {};
}

int HttpServer::Port() const {
    // The port bound, valid after a successful Start.
    return impl_->port;
}

size_t HttpServer::OpenConnections() const {
    return impl_->open;
}

void HttpServer::Stop() {
    Impl& s = *impl_;
    if (!s.started) {
        return;
    }
    s.stopping = true;
    for (auto& loop : s.loops) {
        const uint64_t one = 1;
        // Each loop's eventfd ends its epoll_wait, so it sees `stopping` at once.
        ssize_t ignored = ::write(loop->wake, &one, sizeof(one));
        (void)ignored;
    }
    for (auto& loop : s.loops) {
        if (loop->thread.joinable()) {
            // Each loop returns once it has no connections left, answers in progress included.
            loop->thread.join();
        }
    }
    // Stopped after the loops: a loop returns only when none of its connections waits on a worker,
    // so no job remains that could post to a loop's `done`.
    s.workers.Stop();
    // Destroying the loops closes their epoll sets and eventfds.
    s.loops.clear();
    ::close(s.listener);
    s.listener = -1;
    s.started = false;
}
