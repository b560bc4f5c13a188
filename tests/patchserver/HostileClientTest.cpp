// patchserver against clients that are malformed, slow, idle or many: every bound answered with
// its status, requests that arrive together answered in order, timeouts that free what slow
// clients hold, and a real client served while a thousand connections sit idle.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "patchserver/RepoServer.h"
#include "support/TestSupport.h"
#include "update/DownloadStage.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

// One client connection, read with a deadline so that no test can hang on a server that
// forgets to answer.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool Send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // Everything until the server closes the connection, or what came before `wait` ran out.
    std::string ReadToClose(std::chrono::milliseconds wait = 20s) {
        std::string got;
        const auto end = Clock::now() + wait;
        while (ReadSome(got, end)) {
        }
        return got;
    }

    // Reads until `got` holds `count` bytes or `marker`, the connection ends or `wait` runs out.
    std::string ReadUntil(const std::string& marker, std::chrono::milliseconds wait = 20s) {
        std::string got;
        const auto end = Clock::now() + wait;
        while (got.find(marker) == std::string::npos && ReadSome(got, end)) {
        }
        return got;
    }

    // True when the server closed the connection before `wait` ran out (bytes before the end
    // are read and dropped).
    bool ClosedWithin(std::chrono::milliseconds wait) {
        std::string ignored;
        const auto end = Clock::now() + wait;
        while (ReadSome(ignored, end)) {
        }
        return closed_;
    }

private:
    bool ReadSome(std::string& got, Clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        got.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

std::string StatusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// The repository of these tests, served on a loopback port.
class HostileClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        small = Bzip2Compress("small file");
        dir.Write("repo/a.txt.bz2", small);
        dir.Write("repo/big.bin.bz2", std::string(size_t(8) << 20, 'b'));
        dir.Write("repo/files.xml", "<files/>");
    }

    void Start(RepoServer::Options options = {}) {
        options.root = dir.path() + "repo";
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(logLock);
            log.push_back(line);
        };
        server = std::make_unique<RepoServer>(options);
        ASSERT_TRUE(Ok(server->Start()));
    }

    std::string Batch(const std::vector<std::string>& names, const std::string& extra = {}) {
        const std::string body = BatchRequestBody(names);
        return "POST /download.php HTTP/1.1\r\nHost: h\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    }

    std::string LogText() {
        std::lock_guard<std::mutex> guard(logLock);
        std::string text;
        for (const std::string& line : log) {
            text += line + "\n";
        }
        return text;
    }

    // Waits (bounded) until the server holds `count` connections; true when it did.
    bool WaitForConnections(size_t count, std::chrono::seconds wait = 20s) {
        const auto end = Clock::now() + wait;
        while (server->OpenConnections() < count && Clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return server->OpenConnections() >= count;
    }

    TempDir dir;
    std::string small;
    std::mutex logLock;
    std::vector<std::string> log;
    std::unique_ptr<RepoServer> server;  // last: stopped before the log it writes to goes
};

TEST_F(HostileClientTest, RefusesMalformedAndOversizedRequestsWithTheirStatus) {
    RepoServer::Options options;
    options.maxBodyBytes = 64 * 1024;
    Start(options);
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    std::string manyFields;
    for (int i = 0; i < 101; ++i) {
        manyFields += "X-Field-" + std::to_string(i) + ": v\r\n";
    }
    const struct {
        const char* what;
        std::string request;
        std::string status;
    } cases[] = {
        {"long request line", "GET /" + std::string(17 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
         "414 URI Too Long"},
        {"long request line, not ended", "GET /" + std::string(40 * 1024, 'a'), "414 URI Too Long"},
        {"large header field", "GET / HTTP/1.1\r\nX: " + std::string(33 * 1024, 'v') + "\r\n\r\n",
         "431 Request Header Fields Too Large"},
        {"large header, not ended", "GET / HTTP/1.1\r\nX: " + std::string(40 * 1024, 'v'),
         "431 Request Header Fields Too Large"},
        {"too many fields", "GET / HTTP/1.1\r\n" + manyFields + "\r\n",
         "431 Request Header Fields Too Large"},
        {"endless empty lines", std::string(40 * 1024, '\n'), "400 Bad Request"},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", "505 HTTP Version Not Supported"},
        {"no version", "GET /a.txt.bz2\r\n\r\n", "400 Bad Request"},
        {"space in target", "GET /a b HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"bad method", "G(T / HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"space before colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", "400 Bad Request"},
        {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", "400 Bad Request"},
        {"folded field", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "400 Bad Request"},
        {"bare CR", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "400 Bad Request"},
        {"NUL", "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, "400 Bad Request"},
        {"PUT", "PUT /a.txt.bz2 HTTP/1.1\r\nConnection: close\r\n\r\n", "405 Method Not Allowed"},
        {"unknown method", "BREW /a.txt.bz2 HTTP/1.1\r\nConnection: close\r\n\r\n",
         "501 Not Implemented"},
        {"chunked body",
         "POST /download.php HTTP/1.1\r\n" + form +
             "Transfer-Encoding: chunked\r\n\r\n5\r\nfiles\r\n0\r\n\r\n",
         "411 Length Required"},
        {"other coding",
         "POST /download.php HTTP/1.1\r\n" + form + "Transfer-Encoding: gzip\r\n\r\n",
         "501 Not Implemented"},
        {"bad length", "POST /download.php HTTP/1.1\r\n" + form + "Content-Length: 1x\r\n\r\n",
         "400 Bad Request"},
        {"lengths disagree",
         "POST /download.php HTTP/1.1\r\n" + form +
             "Content-Length: 5\r\nContent-Length: 6\r\n\r\nfiles=",
         "400 Bad Request"},
        {"unknown expectation",
         "POST /download.php HTTP/1.1\r\n" + form + "Expect: magic\r\nContent-Length: 1\r\n\r\n",
         "417 Expectation Failed"},
        {"body over the limit",
         "POST /download.php HTTP/1.1\r\n" + form + "Content-Length: 104857600\r\n\r\nfiles=",
         "413 Content Too Large"},
        {"other script", "POST /other.php HTTP/1.1\r\n" + form + "Content-Length: 6\r\n\r\nfiles=",
         "404 Not Found"},
        {"not a form",
         "POST /download.php HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\n"
         "files=",
         "415 Unsupported Media Type"},
        {"GET of the script", "GET /download.php HTTP/1.1\r\nConnection: close\r\n\r\n",
         "405 Method Not Allowed"},
    };
    for (const auto& c : cases) {
        Client client(server->Port());
        ASSERT_TRUE(client.connected()) << c.what;
        client.Send(c.request);
        const std::string answer = client.ReadToClose();
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 " + c.status) << c.what;
        // The connection ends with the answer: a refused body is never read as a request.
        EXPECT_NE(answer.find("\r\nContent-Length: "), std::string::npos) << c.what;
    }
    // Only what a launcher may ask for is allowed.
    Client put(server->Port());
    put.Send("PUT /a.txt.bz2 HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(put.ReadToClose().find("\r\nAllow: GET, HEAD, POST\r\n"), std::string::npos);
    // After all of them the server serves as before.
    Client good(server->Port());
    good.Send(Batch({"a.txt.bz2"}, "Connection: close\r\n"));
    EXPECT_NE(good.ReadToClose().find(small), std::string::npos);
}

// Requests that arrive together are answered in order on one connection; HEAD, HTTP/1.0,
// "Expect: 100-continue" and a body sent after the head in pieces.
TEST_F(HostileClientTest, AnswersRequestsSentTogetherInOrder) {
    Start();
    Client client(server->Port());
    client.Send(
        "GET /files.xml HTTP/1.1\r\nHost: h\r\n\r\n"
        "HEAD /a.txt.bz2 HTTP/1.1\r\nHost: h\r\n\r\n" +
        Batch({"a.txt.bz2", "gone.bz2"}) +
        "GET /gone.bz2 HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /a.txt.bz2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string answers = client.ReadToClose();
    std::vector<std::string> statuses;
    for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;
         at = answers.find("HTTP/1.1 ", at + 1)) {
        statuses.push_back(answers.substr(at + 9, 3));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "200", "404", "200"})) << answers;
    const size_t batch = answers.find("Transfer-Encoding: chunked");
    ASSERT_NE(batch, std::string::npos);
    EXPECT_NE(answers.find(small + "Missing gone.bz2\r\n0\r\n\r\n", batch), std::string::npos);
    EXPECT_EQ(answers.substr(answers.size() - small.size()), small);  // the last answer's body

    // 100-continue: the server asks for the body, which then comes in two pieces.
    const std::string request = Batch({"a.txt.bz2"}, "Expect: 100-continue\r\n");
    const size_t headEnd = request.find("\r\n\r\n") + 4;
    Client expecting(server->Port());
    expecting.Send(request.substr(0, headEnd));
    EXPECT_EQ(expecting.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    expecting.Send(request.substr(headEnd, 3));
    std::this_thread::sleep_for(50ms);
    expecting.Send(request.substr(headEnd + 3));
    const std::string answer = expecting.ReadUntil("0\r\n\r\n");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find(small), std::string::npos);

    // HTTP/1.0 gets no chunks: the batch answer ends with the connection.
    Client old(server->Port());
    const std::string body = BatchRequestBody({"a.txt.bz2"});
    old.Send(
        "POST /download.php HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string oldAnswer = old.ReadToClose();
    EXPECT_EQ(oldAnswer.find("chunked"), std::string::npos) << oldAnswer;
    EXPECT_EQ(oldAnswer.substr(oldAnswer.size() - small.size()), small);
}

// A slow-loris client (a head a few bytes at a time), a body that stops, an idle kept-alive
// connection and a client that stops reading are all let go after their timeouts.
TEST_F(HostileClientTest, TimeoutsFreeWhatSlowClientsHold) {
    RepoServer::Options options;
    options.keepAliveSeconds = 1;
    options.headerTimeoutSeconds = 1;
    options.ioTimeoutSeconds = 1;
    Start(options);

    Client idle(server->Port());
    idle.Send("GET /files.xml HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(idle.ReadUntil("<files/>").find("<files/>"), std::string::npos);

    Client silent(server->Port());  // connects and never sends

    Client loris(server->Port());
    loris.Send("GET /files.xml HTTP/1.1\r\n");
    std::string trickled;
    for (int i = 0; i < 30 && trickled.empty(); ++i) {  // a byte every 200 ms for 6 s at most
        loris.Send("X");
        pollfd p{loris.fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            trickled = loris.ReadToClose(5s);
        }
    }
    EXPECT_EQ(StatusLine(trickled), "HTTP/1.1 408 Request Timeout");

    Client stalledBody(server->Port());
    const std::string post = Batch({"a.txt.bz2"});
    stalledBody.Send(post.substr(0, post.find("\r\n\r\n") + 4 + 5));
    EXPECT_EQ(StatusLine(stalledBody.ReadToClose()), "HTTP/1.1 408 Request Timeout");

    Client stalledReader(server->Port());
    int tiny = 4096;
    ::setsockopt(stalledReader.fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
    stalledReader.Send("GET /big.bin.bz2 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(StatusLine(stalledReader.ReadUntil("\r\n")), "HTTP/1.1 200 OK");  // then no more

    EXPECT_TRUE(idle.ClosedWithin(10s));
    EXPECT_TRUE(silent.ClosedWithin(10s));
    // The stalled reader's connection is dropped without the rest of its 8 MiB.
    const auto end = Clock::now() + 20s;
    while (server->OpenConnections() > 0 && Clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(server->OpenConnections(), 0u);
    EXPECT_NE(LogText().find("\"the client stopped reading\""), std::string::npos) << LogText();
    EXPECT_NE(LogText().find("\" 408 "), std::string::npos) << LogText();
}

// Beyond the connection cap new connections are closed at once; those held are served, and a
// freed place is taken again.
// Request bodies of all connections together are bounded: a POST whose body would pass the
// bound while others are being read gets 503 with Retry-After, and is accepted again once
// they were answered.
TEST_F(HostileClientTest, BodiesBeyondTheirSharedBoundAreRefusedUntilOthersEnd) {
    RepoServer::Options options;
    options.maxBodiesBytes = 100 * 1024;
    Start(options);
    auto head = [](size_t length) {
        return "POST /download.php HTTP/1.1\r\nHost: h\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    Client slow(server->Port());
    ASSERT_TRUE(slow.Send(head(80 * 1024) + "files="));
    ASSERT_TRUE(WaitForConnections(1));
    std::this_thread::sleep_for(100ms);  // the head is read and its body accepted
    Client over(server->Port());
    over.Send(head(40 * 1024) + std::string(40 * 1024, 'x'));
    const std::string refused = over.ReadToClose();
    EXPECT_EQ(StatusLine(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos);
    // Other requests are served meanwhile, and a body that fits is read.
    Client fits(server->Port());
    fits.Send(Batch({"a.txt.bz2"}, "Connection: close\r\n"));
    EXPECT_NE(fits.ReadToClose().find(small), std::string::npos);

    ASSERT_TRUE(slow.Send(std::string(80 * 1024 - 6, 'x')));
    EXPECT_EQ(StatusLine(slow.ReadUntil("\r\n")), "HTTP/1.1 400 Bad Request");
    Client after(server->Port());
    after.Send(head(40 * 1024) + std::string(40 * 1024, 'x'));
    EXPECT_EQ(StatusLine(after.ReadUntil("\r\n")), "HTTP/1.1 400 Bad Request");
}

TEST_F(HostileClientTest, ConnectionsBeyondTheCapAreClosed) {
    RepoServer::Options options;
    options.maxConnections = 4;
    Start(options);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Client>(server->Port()));
    }
    ASSERT_TRUE(WaitForConnections(4));
    Client over(server->Port());
    EXPECT_TRUE(over.ClosedWithin(10s));
    held[0]->Send("GET /files.xml HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(held[0]->ReadUntil("<files/>").find("<files/>"), std::string::npos);
    held.pop_back();
    const auto end = Clock::now() + 10s;
    while (server->OpenConnections() > 3 && Clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    Client next(server->Port());
    next.Send("GET /files.xml HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(next.ReadToClose().find("<files/>"), std::string::npos);
}

// 1,000 idle kept-alive connections and 200 slow-loris clients do not keep a real client from
// being served, and Stop lets them all go at once.
TEST_F(HostileClientTest, ARealClientIsServedWhileManyConnectionsAreHeld) {
    constexpr int kIdle = 1000;
    constexpr int kSlow = 200;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * (kIdle + kSlow) + 200) {
        GTEST_SKIP() << "the descriptor limit (" << files.rlim_cur << ") is too low";
    }
    RepoServer::Options options;  // long enough that no timeout lets one go during the test
    options.keepAliveSeconds = 120;
    options.headerTimeoutSeconds = 120;
    Start(options);  // after the limit went up: the server's cap follows it

    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < kIdle; ++i) {
        held.push_back(std::make_unique<Client>(server->Port()));
        ASSERT_TRUE(held.back()->connected());
        if (i % 2 == 0) {  // half have had a request answered and are kept alive
            held.back()->Send("GET /files.xml HTTP/1.1\r\nHost: h\r\n\r\n");
        }
    }
    for (int i = 0; i < kSlow; ++i) {
        held.push_back(std::make_unique<Client>(server->Port()));
        ASSERT_TRUE(held.back()->connected());
        held.back()->Send("GET /files.xml HTTP/1.1\r\nHost: h\r\nX-Slow: ");
    }
    ASSERT_TRUE(WaitForConnections(kIdle + kSlow)) << server->OpenConnections();
    for (int round = 0; round < 3; ++round) {  // the slow ones go on, a byte at a time
        for (int i = kIdle; i < kIdle + kSlow; ++i) {
            held[i]->Send("s");
        }
        Client real(server->Port());
        real.Send(Batch({"a.txt.bz2", "a.txt.bz2"}, "Connection: close\r\n"));
        const std::string answer = real.ReadToClose(20s);
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << "round " << round;
        EXPECT_NE(answer.find(small + small), std::string::npos) << "round " << round;
    }
    EXPECT_GE(server->OpenConnections(), size_t(kIdle + kSlow));

    const auto start = Clock::now();
    server->Stop();
    EXPECT_LT(Clock::now() - start, 5s);  // none of them is waited for
    EXPECT_TRUE(held.front()->ClosedWithin(5s));
    EXPECT_TRUE(held.back()->ClosedWithin(5s));
}

}  // namespace
