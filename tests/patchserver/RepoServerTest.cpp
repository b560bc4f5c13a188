#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "RepoServer.h"
#include "support/TestSupport.h"

namespace {

const std::string kSecret = "SECRET-OUTSIDE-THE-ROOT";

// A repository below a temporary folder, with a secret file beside it and links that lead
// out of the root, served on a loopback port.
class RepoServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        small = Bzip2("small file");
        big = Bzip2(BigContent());
        dir.Write("repo/a.txt.bz2", small);
        dir.Write("repo/dir/big.bin.bz2", big);
        dir.Write("repo/sub/s.txt.bz2", small);
        dir.Write("repo/files.xml", "<files/>");
        dir.Write("repo/empty.bz2", "");
        dir.Write("secret.bz2", kSecret);
        // mkpatch's own files: copies not yet published, its record and its lock.
        dir.Write("repo/.mkpatch-staging/a.txt.bz2", kSecret);
        dir.Write("repo/.mkpatch-state", kSecret);
        dir.Write("repo/.mkpatch-lock", kSecret);
        ASSERT_EQ(::symlink("../secret.bz2", (dir.path() + "repo/out.bz2").c_str()), 0);
        ASSERT_EQ(::symlink("..", (dir.path() + "repo/up").c_str()), 0);
        ASSERT_EQ(::symlink("a.txt.bz2", (dir.path() + "repo/in.bz2").c_str()), 0);
        Start({});
    }

    void Start(RepoServer::Options options) {
        options.root = dir.path() + "repo";
        options.keepAliveSeconds = 1;
        server = std::make_unique<RepoServer>(options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
        ASSERT_GT(server->Port(), 0);
    }

    static std::string BigContent() {
        std::string text;
        for (int i = 0; text.size() < 1000000; ++i) {
            text += std::to_string(i * 7919 % 1000003) + (i % 13 ? " " : "\n");
        }
        return text;
    }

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
    EXPECT_EQ(head->get_header_value("Content-Length"), "8");
    EXPECT_TRUE(head->body.empty());

    EXPECT_EQ(client.Get("/empty.bz2")->status, 200);
    EXPECT_EQ(client.Get("/in.bz2")->body, small);  // a link that stays inside is followed
    EXPECT_EQ(client.Get("/no-such.bz2")->status, 404);
    EXPECT_EQ(client.Get("/dir")->status, 404);
    EXPECT_EQ(client.Get("/dir/")->status, 404);
}

TEST_F(RepoServerTest, NoRequestReachesAFileOutsideTheRoot) {
    httplib::Client client("127.0.0.1", server->Port());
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
        auto got = Post({"a.txt.bz2", name, "a.txt.bz2"});
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->body, small + "Missing " + name) << name;
    }
}

TEST_F(RepoServerTest, BatchStreamsFilesBackToBackInRequestOrder) {
    auto got = Post({"dir\\big.bin.bz2", "a.txt.bz2", "dir/big.bin.bz2", "in.bz2"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == big + small + big + small);

    // Names are relative to the folder of the script's path.
    auto sub = Post({"s.txt.bz2"}, "/sub/download.php");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->body, small);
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

TEST_F(RepoServerTest, RefusesBadAndOversizedRequests) {
    server.reset();
    RepoServer::Options options;
    options.maxBodyBytes = 64 * 1024;
    options.maxListBytes = 256 * 1024;
    Start(options);
    httplib::Client client("127.0.0.1", server->Port());
    const char* form = "application/x-www-form-urlencoded";

    std::string bomb = "files=" + BatchRequestBody({std::string(size_t(32) << 20, '*')}).substr(6);
    auto got = client.Post("/download.php", bomb, form);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 413);

    std::string huge = "files=" + std::string(200 * 1024, 'x');
    got = client.Post("/download.php", huge, form);
    if (got) {  // the server may drop the connection before the whole body went out
        EXPECT_EQ(got->status, 413);
    }
    EXPECT_EQ(client.Post("/download.php", "files=notbzip2", form)->status, 400);
    EXPECT_EQ(client.Post("/download.php", "", form)->status, 400);
    // The server is still fine afterwards.
    EXPECT_EQ(Post({"a.txt.bz2"})->body, small);
}

TEST_F(RepoServerTest, ServesManyClientsAtOnceAndKeepsConnectionsAlive) {
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", server->Port());
            client.set_keep_alive(true);
            for (int i = 0; i < 25; ++i) {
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
    server->Stop();
    server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    httplib::Client client("127.0.0.1", port);
    EXPECT_FALSE(client.Get("/a.txt.bz2"));

    RepoServer::Options options;
    options.root = dir.path() + "missing";
    RepoServer bad(options);
    std::string error;
    EXPECT_FALSE(bad.Start(error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

}  // namespace
