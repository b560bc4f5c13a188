/*
 * Tests an HTTP repository server end to end over loopback. The fixture writes a small tree into a
 * temporary folder: compressed files, a secret file outside the served root, mkpatch's private
 * files and symlinks. It then starts the server on a port it chooses itself. Tests talk to it
 * through httplib clients or raw sockets and check GET and HEAD, containment inside the root, name
 * and chunk batches POSTed to a download.php path, size limits, concurrency, shutdown, listen
 * errors, byte ranges, conditional requests and the request log. A test that needs other options
 * resets the fixture's server and calls Start again.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "patchserver/FileAnswer.h"
#include "patchserver/RepoServer.h"
#include "support/TestSupport.h"
#include "update/DownloadStage.h"

namespace {

// Every file that must never be served holds this text, so any answer that contains it shows a
// leak, whatever its status.
const std::string kSecret = "SECRET-OUTSIDE-THE-ROOT";

// A repository below a temporary folder, with a secret file beside it and links that lead
// out of the root, served on a loopback port.
class RepoServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The compressed bodies are kept so that answers can be compared byte for byte; big comes
        // from about a megabyte of text, so it spans many socket reads.
        small = Bzip2Compress("small file");
        big = Bzip2Compress(BigContent());
        dir.Write("repo/a.txt.bz2", small);
        dir.Write("repo/dir/big.bin.bz2", big);
        dir.Write("repo/sub/s.txt.bz2", small);
        dir.Write("repo/files.xml", "<files/>");
        // An empty file checks that zero-length content is still answered 200, and that any range
        // on it cannot be satisfied.
        dir.Write("repo/empty.bz2", "");
        dir.Write("secret.bz2", kSecret);
        // mkpatch's own files: copies not yet published, its record and its lock.
        dir.Write("repo/.mkpatch-staging/a.txt.bz2", kSecret);
        dir.Write("repo/.mkpatch-state", kSecret);
        dir.Write("repo/.mkpatch-lock", kSecret);
        // out.bz2 points at the secret one folder up, up points at the parent folder itself, and
        // in.bz2 stays inside the root; only the last may be followed.
        ASSERT_EQ(::symlink("../secret.bz2", (dir.path() + "repo/out.bz2").c_str()), 0);
        ASSERT_EQ(::symlink("..", (dir.path() + "repo/up").c_str()), 0);
        ASSERT_EQ(::symlink("a.txt.bz2", (dir.path() + "repo/in.bz2").c_str()), 0);
        Start({});
    }

    // Options come by value so root and keep-alive can be overwritten while keeping whatever else
    // the caller set; no port is chosen here, so every test reads it back from Port().
    void Start(RepoServer::Options options) {
        options.root = dir.path() + "repo";
        options.keepAliveSeconds = 1;
        server = std::make_unique<RepoServer>(options);
        // An ASSERT inside a helper only returns from the helper, not from the test, so SetUp
        // calls Start last.
        ASSERT_TRUE(Ok(server->Start()));
        ASSERT_GT(server->Port(), 0);
    }

    // Appends i*7919 mod 1000003 with a newline after every thirteenth number (i=0 gives "0\n",
    // i=1 gives "7919 ", i=2 "15838 ") until at least 1,000,000 characters.
    static std::string BigContent() {
        std::string text;
        for (int i = 0; text.size() < 1000000; ++i) {
            text += std::to_string(i * 7919 % 1000003) + (i % 13 ? " " : "\n");
        }
        return text;
    }

    // A new client per call, so each batch travels on its own connection; names are encoded by
    // BatchRequestBody and sent as a form.
    httplib::Result Post(const std::vector<std::string>& names,
                         const std::string& path = "/download.php") {
        httplib::Client client("127.0.0.1", server->Port());
        return client.Post(path.c_str(), BatchRequestBody(names),
                           "application/x-www-form-urlencoded");
    }

    TempDir dir;
    std::string small, big;
    std::unique_ptr<RepoServer> server;
};

TEST_F(RepoServerTest, GetAndHeadServeFilesWithTheirLength) {
    httplib::Client client("127.0.0.1", server->Port());
    auto got = client.Get("/dir/big.bin.bz2");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, big);
    EXPECT_EQ(got->get_header_value("Content-Length"), std::to_string(big.size()));

    auto head = client.Head("/files.xml");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    // files.xml holds the eight bytes "<files/>", so HEAD reports that length with no body.
    EXPECT_EQ(head->get_header_value("Content-Length"), "8");
    EXPECT_TRUE(head->body.empty());

    EXPECT_EQ(client.Get("/empty.bz2")->status, 200);
    EXPECT_EQ(client.Get("/in.bz2")->body, small);  // a link that stays inside is followed
    EXPECT_EQ(client.Get("/no-such.bz2")->status, 404);
    // A folder is never served, with or without a trailing slash.
    EXPECT_EQ(client.Get("/dir")->status, 404);
    EXPECT_EQ(client.Get("/dir/")->status, 404);
}

TEST_F(RepoServerTest, NoRequestReachesAFileOutsideTheRoot) {
    httplib::Client client("127.0.0.1", server->Port());
    // Plain and percent-encoded dot segments, links leading out, a doubled slash, encoded slashes,
    // an encoded NUL after a real name, and mkpatch's private files: each must be 404 and carry no
    // secret bytes.
    for (const char* path : {"/../secret.bz2", "/%2e%2e/secret.bz2", "/dir/../../secret.bz2",
                             "/out.bz2", "/up/secret.bz2", "//secret.bz2", "/%2Fetc%2Fpasswd",
                             "/a.txt.bz2%00", "/dir%2f..%2f..%2fsecret.bz2",
                             "/.mkpatch-staging/a.txt.bz2", "/.mkpatch-state", "/.mkpatch-lock"}) {
        auto got = client.Get(path);
        ASSERT_TRUE(got) << path;
        EXPECT_EQ(got->status, 404) << path;
        EXPECT_EQ(got->body.find(kSecret), std::string::npos) << path;
    }
    for (const std::string& name :
         std::vector<std::string>{"..\\secret.bz2", "../secret.bz2", "out.bz2", "up\\secret.bz2",
                                  "/etc/passwd", dir.path() + "secret.bz2", "files.xml",
                                  "dir\\..\\..\\secret.bz2", ".mkpatch-staging\\a.txt.bz2"}) {
        // Each bad name sits between two good ones. The expected body shows the first file served,
        // then "Missing " and the name, and the third never reached. files.xml, which GET serves,
        // is refused here too.
        auto got = Post({"a.txt.bz2", name, "a.txt.bz2"});
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->body, small + "Missing " + name) << name;
    }
}

TEST_F(RepoServerTest, BatchStreamsFilesBackToBackInRequestOrder) {
    // Backslash and slash separators name the same file, a link inside the root is followed, and a
    // name may repeat.
    auto got = Post({"dir\\big.bin.bz2", "a.txt.bz2", "dir/big.bin.bz2", "in.bz2"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == big + small + big + small);

    // Names are relative to the folder of the script's path.
    auto sub = Post({"s.txt.bz2"}, "/sub/download.php");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->body, small);
    // /nowhere has no s.txt.bz2, and only a path ending in download.php is a batch endpoint.
    EXPECT_EQ(Post({"s.txt.bz2"}, "/nowhere/download.php")->body, "Missing s.txt.bz2");
    EXPECT_EQ(Post({"a.txt.bz2"}, "/other.php")->status, 404);
}

TEST_F(RepoServerTest, BatchEndsAtTheFirstMissingName) {
    auto got = Post({"a.txt.bz2", "dir\\gone.bz2", "a.txt.bz2"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, small + "Missing dir\\gone.bz2");
    EXPECT_EQ(Post({"gone.bz2"})->body, "Missing gone.bz2");
}

// A chunk batch names chunks by their digests; each is served from the chunk store below the
// script's folder, and nothing else is.
TEST_F(RepoServerTest, ChunkBatchServesStoredChunksBackToBack) {
    // b ends in a digit; each chunk lives at chunks/<first two characters>/<digest>.zst below the
    // script's folder.
    const std::string a(64, 'a'), b = std::string(63, 'b') + "0";
    dir.Write("repo/chunks/aa/" + a + ".zst", "chunk a");
    dir.Write("repo/chunks/bb/" + b + ".zst", "chunk b");
    dir.Write("repo/sub/chunks/aa/" + a + ".zst", "sub chunk a");
    httplib::Client client("127.0.0.1", server->Port());
    const char* form = "application/x-www-form-urlencoded";
    const struct {
        std::string path, body, answer;
    } cases[] = {
        {"/download.php", "chunks=" + a + "*" + b + "*" + a, "chunk achunk bchunk a"},
        {"/sub/download.php", "chunks=" + a, "sub chunk a"},
        {"/download.php", "chunks=" + a + "*" + std::string(64, 'c') + "*" + b,
         "chunk aMissing " + std::string(64, 'c')},
        {"/download.php", "chunks=" + std::string(64, 'A'), "Missing " + std::string(64, 'A')},
        {"/download.php", "chunks=../secret", "Missing ../secret"},
        {"/download.php", "chunks=a.txt.bz2", "Missing a.txt.bz2"},
    };
    for (const auto& c : cases) {
        auto got = client.Post(c.path.c_str(), c.body, form);
        ASSERT_TRUE(got) << c.body;
        EXPECT_EQ(got->status, 200) << c.body;
        EXPECT_EQ(got->body, c.answer) << c.body;
    }
    // An empty chunk list is a bad request rather than an empty 200 answer.
    EXPECT_EQ(client.Post("/download.php", "chunks=", form)->status, 400);
}

TEST_F(RepoServerTest, RefusesBadAndOversizedRequests) {
    // The fixture's server is destroyed first so that one with limits can start in its place.
    server.reset();
    RepoServer::Options options;
    options.maxBodyBytes = 64 * 1024;
    options.maxListBytes = 256 * 1024;
    Start(options);
    httplib::Client client("127.0.0.1", server->Port());
    const char* form = "application/x-www-form-urlencoded";

    // substr(6) cuts the encoded body's own six-character prefix before "files=" is put back. The
    // 32 MiB run of one character is expected to encode well under maxBodyBytes, so the 413 comes
    // from maxListBytes on the decoded list.
    std::string bomb = "files=" + BatchRequestBody({std::string(size_t(32) << 20, '*')}).substr(6);
    auto got = client.Post("/download.php", bomb, form);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 413);

    // 200 KiB sent as is exceeds the 64 KiB body limit outright.
    std::string huge = "files=" + std::string(200 * 1024, 'x');
    got = client.Post("/download.php", huge, form);
    // Refused before its body was read: the server drops what still comes after its answer
    // instead of resetting the connection, so the client reads the 413.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 413);
    // A body that does not decode, and an empty body, are both 400.
    EXPECT_EQ(client.Post("/download.php", "files=notbzip2", form)->status, 400);
    EXPECT_EQ(client.Post("/download.php", "", form)->status, 400);
    // The server is still fine afterwards.
    EXPECT_EQ(Post({"a.txt.bz2"})->body, small);
}

TEST_F(RepoServerTest, ServesManyClientsAtOnceAndKeepsConnectionsAlive) {
    // Threads increment concurrently, hence atomic; only exact bodies count, so every one of the 8
    // × 25 requests must succeed.
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", server->Port());
            client.set_keep_alive(true);
            for (int i = 0; i < 25; ++i) {
                // Odd rounds GET one file and even rounds POST a two-file batch, all on one
                // kept-alive connection per thread.
                auto got = i % 2 ? client.Get("/a.txt.bz2")
                                 : client.Post("/download.php",
                                               BatchRequestBody({"dir\\big.bin.bz2", "a.txt.bz2"}),
                                               "application/x-www-form-urlencoded");
                if (got && got->body == (i % 2 ? small : big + small)) {
                    ++good;
                }
            }
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(good, 8 * 25);
}

TEST_F(RepoServerTest, StopsCleanlyAndReportsABadRoot) {
    int port = server->Port();
    auto start = std::chrono::steady_clock::now();
    // A second Stop must be harmless, and both together must finish within three seconds.
    server->Stop();
    server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    httplib::Client client("127.0.0.1", port);
    // Once stopped, nothing listens on the old port any more.
    EXPECT_FALSE(client.Get("/a.txt.bz2"));

    RepoServer::Options options;
    options.root = dir.path() + "missing";
    RepoServer bad(options);
    Status status = bad.Start();
    EXPECT_FALSE(status.ok());
    // The error names the root that could not be used.
    EXPECT_NE(status.ToString().find("missing"), std::string::npos) << status.ToString();
}

TEST_F(RepoServerTest, ASecondServerCannotShareAPort) {
    RepoServer::Options options;
    options.root = dir.path() + "repo";
    options.port = server->Port();
    RepoServer second(options);
    Status status = second.Start();
    EXPECT_FALSE(status.ok());
    // The exact text includes the system's message for a port already in use.
    EXPECT_EQ(status.ToString(), "cannot listen on 127.0.0.1:" + std::to_string(server->Port()) +
                                     ": Address already in use");
    // The .invalid top-level domain never resolves, so only the message's prefix is checked; the
    // resolver's own text may vary.
    options.host = "no-such-host.invalid";
    options.port = 0;
    RepoServer unresolvable(options);
    status = unresolvable.Start();
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.ToString().find("cannot listen on no-such-host.invalid:0: "),
              std::string::npos)
        << status.ToString();
}

// One byte range: 206 with Content-Range, 416 with "bytes */size", anything else the whole
// file; error answers are never cut.
TEST_F(RepoServerTest, RangesAreAnsweredAsHttpSays) {
    httplib::Client client("127.0.0.1", server->Port());
    const std::string size = std::to_string(big.size());
    // The ETag is fetched first so that a matching If-Range can be sent.
    const std::string etag = client.Head("/dir/big.bin.bz2")->get_header_value("ETag");
    const struct {
        httplib::Headers headers;
        int status;
        std::string contentRange;
        std::string body;
    } cases[] = {
        {{{"Range", "bytes=0-9"}}, 206, "bytes 0-9/" + size, big.substr(0, 10)},
        {{{"Range", "bytes=100-"}},
         206,
         "bytes 100-" + std::to_string(big.size() - 1) + "/" + size,
         big.substr(100)},
        {{{"Range", "bytes=-7"}},
         206,
         "bytes " + std::to_string(big.size() - 7) + "-" + std::to_string(big.size() - 1) + "/" +
             size,
         big.substr(big.size() - 7)},
        {{{"Range", "bytes=5-99999999999"}},
         206,
         "bytes 5-" + std::to_string(big.size() - 1) + "/" + size,
         big.substr(5)},
        {{{"Range", "bytes=" + size + "-"}}, 416, "bytes */" + size, "range not satisfiable\n"},
        {{{"Range", "bytes=99999999999999999999-"}},
         416,
         "bytes */" + size,
         "range not satisfiable\n"},
        {{{"Range", "bytes=-0"}}, 416, "bytes */" + size, "range not satisfiable\n"},
        // Ignored: several ranges, a malformed one, another unit, an outdated If-Range.
        {{{"Range", "bytes=0-1,5-6"}}, 200, "", big},
        {{{"Range", "bytes=5-2"}}, 200, "", big},
        {{{"Range", "bytes=abc"}}, 200, "", big},
        {{{"Range", "items=0-1"}}, 200, "", big},
        {{{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}}, 200, "", big},
        {{{"Range", "bytes=0-9"}, {"If-Range", etag}}, 206, "bytes 0-9/" + size, big.substr(0, 10)},
    };
    for (const auto& c : cases) {
        // The first header's value labels any failure.
        const std::string what = c.headers.begin()->second;
        auto got = client.Get("/dir/big.bin.bz2", c.headers);
        ASSERT_TRUE(got) << what;
        EXPECT_EQ(got->status, c.status) << what;
        EXPECT_EQ(got->get_header_value("Content-Range"), c.contentRange) << what;
        // The length must match the body actually sent, including the 416 text.
        EXPECT_EQ(got->get_header_value("Content-Length"), std::to_string(c.body.size())) << what;
        EXPECT_TRUE(got->body == c.body) << what;
    }
    // A range never cuts an error answer.
    auto missing = client.Get("/gone.bz2", {{"Range", "bytes=0-1"}});
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "not found\n");
    // HEAD ignores Range and reports the full length.
    auto head = client.Head("/dir/big.bin.bz2", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), size);
    // An empty file has no byte 0, so even "bytes=0-" cannot be satisfied.
    EXPECT_EQ(client.Get("/empty.bz2", {{"Range", "bytes=0-"}})->status, 416);
}

// Validators from size and modification time, conditional requests answered 304 (no body, no
// Content-Length), Cache-Control by kind of file, and the Date.
TEST_F(RepoServerTest, ConditionalRequestsAreAnswered304) {
    // httplib's client reads a 304 without a length up to the end of the connection, so each
    // request asks for the connection to be closed after the answer.
    httplib::Client client("127.0.0.1", server->Port());
    auto full = client.Get("/files.xml");
    ASSERT_TRUE(full);
    const std::string etag = full->get_header_value("ETag");
    const std::string modified = full->get_header_value("Last-Modified");
    EXPECT_EQ(etag.front(), '"');
    // The list file must be revalidated each time, while .bz2 copies may be cached for a minute.
    EXPECT_EQ(full->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(client.Get("/a.txt.bz2")->get_header_value("Cache-Control"), "public, max-age=60");
    // The chunk store's files, named by their digest, may be kept for good; a game file of the
    // same folder is a copy like any other.
    const std::string digest(64, 'c');
    const struct {
        std::string path;
        const char* cacheControl;
    } stored[] = {
        {"chunks/cc/" + digest + ".zst", "public, max-age=31536000, immutable"},
        {"chunks/" + digest + ".idx", "public, max-age=31536000, immutable"},
        {"chunks/ab/" + digest + ".zst", "public, max-age=60"},
        {"chunks/cc/" + digest + ".zst.bz2", "public, max-age=60"},
        {"chunks/" + digest + ".idx.bz2", "public, max-age=60"},
    };
    for (const auto& file : stored) {
        dir.Write("repo/" + file.path, "bytes");
        EXPECT_EQ(client.Get("/" + file.path)->get_header_value("Cache-Control"), file.cacheControl)
            << file.path;
    }
    EXPECT_TRUE(ParseHttpDate(full->get_header_value("Date")));
    EXPECT_TRUE(ParseHttpDate(modified));

    // past is ten seconds before Last-Modified; future is an hour ahead of now.
    const std::string past = HttpDate(*ParseHttpDate(modified) - 10);
    const std::string future = HttpDate(std::time(nullptr) + 3600);
    const struct {
        httplib::Headers headers;
        int status;
    } cases[] = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "\"other\", W/" + etag}}, 304},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"other\""}}, 200},
        {{{"If-Modified-Since", modified}}, 304},
        {{{"If-Modified-Since", past}}, 200},
        {{{"If-Modified-Since", future}}, 200},
        {{{"If-Modified-Since", "yesterday"}}, 200},
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
        {{{"If-Match", etag}}, 200},
        {{{"If-Match", "\"other\""}}, 412},
        {{{"If-Match", "W/" + etag}}, 412},
        {{{"If-Unmodified-Since", past}}, 412},
        {{{"If-Unmodified-Since", modified}}, 200},
    };
    for (const auto& c : cases) {
        const std::string what = c.headers.begin()->first + ": " + c.headers.begin()->second;
        auto got = client.Get("/files.xml", c.headers);
        ASSERT_TRUE(got) << what;
        EXPECT_EQ(got->status, c.status) << what;
        // A 304 still carries the validator and Cache-Control, but no length.
        if (c.status == 304) {
            EXPECT_EQ(got->body, "") << what;
            EXPECT_FALSE(got->has_header("Content-Length")) << what;
            EXPECT_EQ(got->get_header_value("ETag"), etag) << what;
            EXPECT_EQ(got->get_header_value("Cache-Control"), "no-cache") << what;
        } else if (c.status == 200) {
            EXPECT_EQ(got->body, "<files/>") << what;
        }
    }
    // A new publish changes the tag, also at the same size.
    dir.Write("repo/files.xml", "<Files/>");
    // The rewrite may land in the same second, so the modification time is pushed five seconds
    // ahead while UTIME_OMIT leaves the access time alone.
    timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "repo/files.xml").c_str(), later, 0), 0);
    auto changed = client.Get("/files.xml", {{"If-None-Match", etag}});
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(changed->body, "<Files/>");
}

// What an HTTP client sends and receives on one connection, byte for byte.
std::string RawExchange(int port, const std::string& request) {
    // Raw bytes reach the server as written, with no client rewriting of malformed lines or
    // headers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // Reads until the peer closes; each request sends Connection: close, so recv returns 0
        // after the answer. A failed connect or short send leaves the answer empty.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// The request log is the Combined Log Format with every byte outside printable ASCII escaped,
// so that no request can write a line of its own.
TEST_F(RepoServerTest, TheRequestLogCannotBeForged) {
    server.reset();
    std::mutex lock;
    std::vector<std::string> lines;
    RepoServer::Options options;
    // The callback may run on the server's threads, so appends are locked.
    options.log = [&](const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
    };
    Start(options);
    const std::string forged =
        "127.0.0.1 - - [01/Jan/2030:00:00:00 +0000] \"GET /x HTTP/1.1\" 200 1";
    // An encoded newline plus control, DEL and non-ASCII bytes in the path; a quote, backslash,
    // escape sequence and high byte in User-Agent.
    RawExchange(server->Port(), "GET /a.txt.bz2%0A" + std::string("\x01\x7f\xc3\xa9") +
                                    " HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\"\\\x1b[31m\xff\r\n"
                                    "Referer: http://r/\r\nConnection: close\r\n\r\n");
    // A bare LF in User-Agent followed by a whole log line; it must never reach the log verbatim.
    RawExchange(server->Port(), "GET /a.txt.bz2 HTTP/1.1\r\nHost: h\r\nUser-Agent: x\n" + forged +
                                    "\r\nConnection: close\r\n\r\n");
    // A ranged request to check the logged status and the number of bytes sent.
    RawExchange(server->Port(),
                "GET /dir/big.bin.bz2 HTTP/1.1\r\nHost: h\r\nRange: bytes=0-99\r\n"
                "Connection: close\r\n\r\n");
    // The lines are read only after Stop.
    server->Stop();
    ASSERT_GE(lines.size(), 2u);
    // Every quoted field may hold only printable ASCII; the size is digits or "-", and a fourth
    // quoted field is optional.
    const std::regex combined(
        R"(^127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "[ -~]*" \d{3} (\d+|-) "[ -~]*" "[ -~]*"( "[ -~]*")?$)");
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, combined)) << line;
        EXPECT_EQ(line.find(forged), std::string::npos) << line;
    }
    // Bytes are escaped as uppercase \xHH, quote and backslash included, while the %0A stays as
    // sent; the 404 sent ten bytes and ends with a "not found" field.
    EXPECT_NE(lines[0].find("\"GET /a.txt.bz2%0A\\x01\\x7F\\xC3\\xA9 HTTP/1.1\" 404 10 "
                            "\"http://r/\" \"ua\\x22\\x5C\\x1B[31m\\xFF\" \"not found\""),
              std::string::npos)
        << lines[0];
    // The ranged answer logs 206 and 100 bytes, and a missing Referer or User-Agent shows as "-".
    EXPECT_NE(lines.back().find("\"GET /dir/big.bin.bz2 HTTP/1.1\" 206 100 \"-\" \"-\""),
              std::string::npos)
        << lines.back();
}

}  // namespace
