// The whole chain as operators and players run it: mkpatch publishes a game folder, a server
// started here on loopback serves it (patchserver, or nginx with php-fpm running
// server/download.php), and launcher-cli installs and updates a game folder from it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "support/RunProgram.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"
#include "update/DownloadStage.h"
#include "update/Sha256.h"

namespace fs = std::filesystem;

namespace {

using ::testing::HasSubstr;

// This text is written next to the repository folder, not inside it. The path tests search every
// answer for it, so finding it would mean a file outside the served root was returned.
const std::string kSecret = "SECRET-BESIDE-THE-REPOSITORY";

enum class ServerKind { PatchServer, NginxPhp };

// Gives each parameterised instance a readable suffix instead of its index.
std::string Name(const ::testing::TestParamInfo<ServerKind>& info) {
    return info.param == ServerKind::PatchServer ? "patchserver" : "nginx_php";
}

// Each instance publishes the same game folder and starts the server kind chosen by the parameter
// over dir/repo. Tests may change the game folder and publish again while that server keeps
// running.
class EndToEndTest : public ::testing::TestWithParam<ServerKind> {
protected:
    // The files are published before the server starts, so the root already has files.xml when the
    // first request arrives. The rules mark game.bin as critical and config.ini as once; the
    // second pass in InstallsThenFetchesOnlyWhatChanged shows that a once file is not fetched
    // again after it is installed.
    void SetUp() override {
        dir.Write("secret.bz2", Bzip2Compress(kSecret));
        dir.Write("rules", "critical system/game.bin\nonce config.ini\n");
        dir.Write("game/system/game.bin", "game executable v1");
        dir.Write("game/config.ini", "volume=5");
        // i % 4 picks the folder and the content grows by 100 'x' per file. For example, i = 7
        // goes to data/3/file 7.txt with 700 extra bytes, which is the copy
        // AFileMissingOnTheServerFailsThePass removes.
        for (int i = 0; i < 30; ++i) {
            dir.Write("game/data/" + std::to_string(i % 4) + "/file " + std::to_string(i) + ".txt",
                      "content of file " + std::to_string(i) + std::string(i * 100, 'x'));
        }
        Publish();
        // Both kinds return a RepoServerProcess, so every test below works the same way against
        // either server.
        server = GetParam() == ServerKind::PatchServer
                     ? MakePatchServerProcess(PATCHSERVER)
                     : MakeNginxPhpProcess(std::string(SERVER_DIR) + "/nginx-site.conf",
                                           std::string(SERVER_DIR) + "/download.php");
        std::string error;
        // A server that cannot start is a failure, never a skipped test.
        ASSERT_TRUE(server->Start(dir.path() + "repo", error)) << error;
    }

    // Publishes into the same dir/repo every time, replacing the previous manifest; the running
    // server serves the new state. ASSERT only ends this helper, so callers that go on after a
    // failed publish will fail their own checks.
    void Publish() {
        ProgramResult result = RunProgram(
            MKPATCH, {dir.path() + "game", dir.path() + "repo", "--rules", dir.path() + "rules"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // Every repository here has the chunk store beside the copies: launchers that read
        // only the manifest format must not notice it.
        ASSERT_NE(dir.Read("repo/files.xml").find("<files chunk-index=\""), std::string::npos);
    }

    // The install folder is given relative to dir, so one server can fill several folders, for
    // example "install", "plain" or "install0".
    ProgramResult Cli(const std::string& install, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--base-address", server->BaseAddress(),
                                         "--game-path",    "system\\game.bin",
                                         "--dir",          dir.path() + install};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(LAUNCHER_CLI, args);
    }

    // The files a pass wrote, from launcher-cli's plain output ("  path" per file).
    static std::set<std::string> Fetched(const ProgramResult& result) {
        std::set<std::string> files;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("  ", 0) == 0) {
                files.insert(line.substr(2));
            }
        }
        return files;
    }

    // Every file of the game folder is in `install` with the same content.
    void ExpectSameTree(const std::string& install) {
        size_t count = 0;
        for (auto& entry : fs::recursive_directory_iterator(dir.path() + "game")) {
            if (entry.is_regular_file()) {
                std::string relative = fs::relative(entry.path(), dir.path() + "game").string();
                EXPECT_TRUE(dir.Read(install + "/" + relative) == dir.Read("game/" + relative))
                    << relative;
                ++count;
            }
        }
        EXPECT_GT(count, 0u);
    }

    httplib::Client Client() {
        std::string base = server->BaseAddress();  // "http://127.0.0.1:PORT/"
        // The trailing "/" of the base address is cut off so httplib gets a scheme, host and port
        // only.
        return httplib::Client(base.substr(0, base.size() - 1));
    }

    TempDir dir;
    std::unique_ptr<RepoServerProcess> server;
};

TEST_P(EndToEndTest, InstallsThenFetchesOnlyWhatChanged) {
    dir.Write("game/big.pak", PseudoRandomBytes(9600000, 42));  // fetched with a request of its own
    Publish();
    ProgramResult first = Cli("install");
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err << server->Logs();
    EXPECT_THAT(first.out, HasSubstr("Download complete"));
    // 30 data files plus game.bin, config.ini and big.pak make 33.
    EXPECT_EQ(Fetched(first).size(), 33u);
    ExpectSameTree("install");

    dir.Write("game/data/1/file 1.txt", "changed");
    dir.Write("game/data/new/added.txt", "added");
    dir.Write("game/config.ini", "changed, but fetched only once");
    fs::remove(dir.path() + "game/data/2/file 2.txt");
    Publish();
    ProgramResult second = Cli("install");
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err << server->Logs();
    // config.ini changed at the source but is absent from this set, and install keeps "volume=5",
    // because it is a once file. The removed file 2 is not fetched either; only the changed and
    // added files are.
    EXPECT_EQ(Fetched(second), (std::set<std::string>{"data/1/file 1.txt", "data/new/added.txt"}));
    EXPECT_EQ(dir.Read("install/data/1/file 1.txt"), "changed");
    EXPECT_EQ(dir.Read("install/config.ini"), "volume=5");

    ProgramResult third = Cli("install");
    EXPECT_EQ(third.exitCode, 0);
    EXPECT_THAT(third.out, HasSubstr("All files are up to date"));
}

// What launcher-cli --verbose says it fetched: .bz2 bytes, chunk bytes, chunk requests and
// the bytes it took from local files.
struct FetchSummary {
    // total is parsed but not kept. files counts assembled files, local counts bytes reused from
    // the install folder.
    uint64_t bz2 = 0, chunks = 0, requests = 0, files = 0, local = 0;
};
// All six numbers of the verbose summary line must parse. Otherwise a failure is added and an
// all-zero summary is returned, which makes the caller's checks fail as well instead of passing on
// garbage.
FetchSummary SummaryOf(const ProgramResult& result) {
    FetchSummary s;
    const size_t at = result.out.find("Fetched ");
    EXPECT_NE(at, std::string::npos) << result.out;
    unsigned long long total, bz2, chunks, requests, files, local;
    if (at != std::string::npos &&
        std::sscanf(result.out.c_str() + at,
                    "Fetched %llu bytes: %llu as .bz2 copies, %llu as chunks in %llu requests "
                    "(%llu files assembled, %llu bytes reused from local files)",
                    &total, &bz2, &chunks, &requests, &files, &local) == 6) {
        s = {bz2, chunks, requests, files, local};
    } else {
        ADD_FAILURE() << result.out;
    }
    return s;
}

// The chunk store through the real programs: an install is put together from chunks; a
// change of a few bytes in a large file costs its changed chunks; --no-chunks fetches the
// copies and ends with the same files.
TEST_P(EndToEndTest, AChangedLargeFileCostsOnlyItsChangedChunks) {
    std::string big = PseudoRandomBytes(9600000, 42);
    dir.Write("game/big.pak", big);
    Publish();
    ProgramResult first = Cli("install", {"--verbose"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err << server->Logs();
    FetchSummary install = SummaryOf(first);
    // The install is built entirely from chunks, none from .bz2 copies, in at most two requests.
    EXPECT_EQ(install.bz2, 0u);
    EXPECT_EQ(install.files, 33u);
    EXPECT_LE(install.requests, 2u);
    ExpectSameTree("install");

    // Inserting the 20 bytes of "a few inserted bytes" at 1,000,000 shifts everything after it,
    // and one bit flips at 5,000,000. The file grows to 9,600,020 bytes. Reusing more than
    // 9,000,000 local bytes means chunk boundaries realign after the insertion.
    big.insert(1000000, "a few inserted bytes");
    big[5000000] ^= 1;
    dir.Write("game/big.pak", big);
    Publish();
    ProgramResult second = Cli("install", {"--verbose"});
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err << server->Logs();
    FetchSummary update = SummaryOf(second);
    EXPECT_EQ(update.bz2, 0u);
    EXPECT_EQ(update.files, 1u);
    EXPECT_LT(update.chunks, 1000000u);  // the index and a few chunks of 128 KiB at most
    EXPECT_GT(update.local, 9000000u);
    EXPECT_EQ(dir.Read("install/big.pak"), big);

    // A fresh folder with --no-chunks must make no chunk requests at all. It gets big.pak through
    // its .bz2 copy and still ends with the same tree.
    ProgramResult plain = Cli("plain", {"--verbose", "--no-chunks"});
    ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    FetchSummary copies = SummaryOf(plain);
    EXPECT_EQ(copies.chunks, 0u);
    EXPECT_EQ(copies.requests, 0u);
    EXPECT_GT(copies.bz2, 9000000u);
    ExpectSameTree("plain");
}

// launcher-cli is not the program the self entry names: it fetches the launcher's file like
// any other file of the folder and never starts it.
TEST_P(EndToEndTest, TheSelfEntryIsOneMoreFileForLauncherCli) {
    // If this script ever ran, it would create "started" in its working folder, and the checks
    // below would see it in the install folder.
    const std::string launcher = dir.Write("publish/launcher", "#!/bin/sh\ntouch started\n");
    ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);  // mkpatch takes only an executable file
    ProgramResult published =
        RunProgram(MKPATCH, {dir.path() + "game", dir.path() + "repo", "--rules",
                             dir.path() + "rules", "--self", launcher});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    ProgramResult first = Cli("install");
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err << server->Logs();
    EXPECT_EQ(Fetched(first).count("launcher"), 1u);
    EXPECT_EQ(dir.Read("install/launcher"), dir.Read("publish/launcher"));
    // Neither a side-by-side .new file nor an update script is left behind, so the launcher file
    // was written in place like any other file.
    EXPECT_FALSE(dir.Exists("install/launcher.new"));
    EXPECT_FALSE(dir.Exists("install/update.sh"));
    EXPECT_FALSE(dir.Exists("install/started"));

    ProgramResult second = Cli("install");
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_THAT(second.out, HasSubstr("All files are up to date"));
}

TEST_P(EndToEndTest, AFileMissingOnTheServerFailsThePass) {
    // data/3/file 7.txt comes from i = 7 in SetUp. Only its .bz2 copy is removed, and --no-chunks
    // makes the launcher need that copy, so the pass must fail. The half-fetched file must not
    // appear in the install folder.
    fs::remove(dir.path() + "repo/data/3/file 7.txt.bz2");
    ProgramResult result = Cli("install", {"--no-chunks"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err,
                HasSubstr("Unable to download...: data/3/file 7.txt Path is case-sensitive"));
    EXPECT_FALSE(dir.Exists("install/data/3/file 7.txt"));
}

// The symlink inside the root points at kSecret's file outside it. The GET paths try dot segments,
// percent-encoded dots and slashes, and absolute paths. A request that gets no answer at all is
// accepted; any answer must not be 200 and must hold neither kSecret's text nor passwd content.
TEST_P(EndToEndTest, NoRequestReachesAFileOutsideTheRoot) {
    ASSERT_EQ(::symlink("../secret.bz2", (dir.path() + "repo/link.bz2").c_str()), 0);
    httplib::Client client = Client();
    for (const char* path : {"/../secret.bz2", "/%2e%2e/secret.bz2", "/data/..%2f..%2fsecret.bz2",
                             "/link.bz2", "/%2Fetc%2Fpasswd", "//etc/passwd"}) {
        auto got = client.Get(path);
        if (got) {
            EXPECT_NE(got->status, 200) << path;
            EXPECT_EQ(got->body.find(kSecret), std::string::npos) << path;
            EXPECT_EQ(got->body.find("root:"), std::string::npos) << path;
        }
    }
    for (const std::string& name : std::vector<std::string>{
             "..\\secret.bz2", "../secret.bz2", "data\\..\\..\\secret.bz2", "link.bz2",
             "/etc/passwd", dir.path() + "secret.bz2", "files.xml", "download.php"}) {
        // Each name follows a valid copy, so the batch answer is the copy's bytes followed by
        // "Missing " and the name. Every refused name must therefore be reported as missing and
        // never served, including files.xml and download.php themselves.
        auto got = client.Post("/download.php", BatchRequestBody({"config.ini.bz2", name}),
                               "application/x-www-form-urlencoded");
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->body, dir.Read("repo/config.ini.bz2") + "Missing " + name) << name;
    }
}

TEST_P(EndToEndTest, ABzip2BombIsRefusedAndTheServerGoesOn) {
    // 64 MiB of "*" packs into a few hundred bytes; both servers stop unpacking at 16 MiB.
    std::string bomb = BatchRequestBody({std::string(size_t(64) << 20, '*')});
    // The packed request stays under 4 KiB although it unpacks to 64 MiB of names.
    ASSERT_LT(bomb.size(), 4096u);
    httplib::Client client = Client();
    auto got = client.Post("/download.php", bomb, "application/x-www-form-urlencoded");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 413) << got->body;
    // A full install right after the refused bomb shows that the server still serves normally.
    ProgramResult result = Cli("install");
    EXPECT_EQ(result.exitCode, 0) << result.err << server->Logs();
}

TEST_P(EndToEndTest, ServesConcurrentClients) {
    std::vector<ProgramResult> results(4);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < results.size(); ++i) {
        // Each thread writes only its own results[i] and installs into its own folder, so the four
        // runs share just the server.
        clients.emplace_back([&, i] { results[i] = Cli("install" + std::to_string(i)); });
    }
    for (auto& t : clients) {
        t.join();
    }
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].exitCode, 0) << results[i].err;
        ExpectSameTree("install" + std::to_string(i));
    }
}

// The two servers answer every request alike: the same table of requests, including odd and
// hostile ones, goes to both, and each answer's status and bytes must agree.
TEST(ServersAnswerAlikeTest, TheSameRequestsGetTheSameAnswers) {
    // Publishes without rules, then puts a copy into mkpatch's staging folder that no manifest
    // lists. The case table checks that neither server serves that copy.
    TempDir dir;
    dir.Write("game/system/game.bin", "game executable");
    dir.Write("game/config.ini", "volume=5");
    ProgramResult published = RunProgram(MKPATCH, {dir.path() + "game", dir.path() + "repo"});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    dir.Write("repo/.mkpatch-staging/config.ini.bz2", Bzip2Compress("not published yet"));

    std::unique_ptr<RepoServerProcess> servers[] = {
        MakePatchServerProcess(PATCHSERVER),
        MakeNginxPhpProcess(std::string(SERVER_DIR) + "/nginx-site.conf",
                            std::string(SERVER_DIR) + "/download.php")};
    // Both servers run at the same time over the same repository, so any difference in an answer
    // comes from the server and not from the data.
    for (auto& server : servers) {
        std::string error;
        ASSERT_TRUE(server->Start(dir.path() + "repo", error)) << error;
    }

    const std::string form = "application/x-www-form-urlencoded";
    const std::string game = "system\\game.bin.bz2";
    const std::string list = BatchRequestBody({"config.ini.bz2", game});
    // packed is the raw bzip2 stream of the list; the cut, padded and multipart cases below are
    // built from it.
    const std::string packed = Bzip2Compress("config.ini.bz2*" + game);
    // "files=" and the percent-encoding of every byte of `bytes`.
    auto formOf = [](const std::string& bytes) {
        std::string body = "files=";
        for (unsigned char c : bytes) {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            body += escaped;
        }
        return body;
    };
    // Chunk batches name chunks of the store mkpatch published: each small file is one chunk.
    const std::string gameChunk = Sha256Hex(Sha256Of("game executable"));
    const std::string configChunk = Sha256Hex(Sha256Of("volume=5"));
    // gameChunk appears twice, so the batch also covers a repeated chunk name.
    const std::string chunks = "chunks=" + gameChunk + "*" + configChunk + "*" + gameChunk;
    // Every case names its method, Content-Type (empty means no header is sent), body and the
    // status both servers must give.
    struct Case {
        const char* what;
        std::string method, contentType, body;
        int status;
    } cases[] = {
        {"a batch", "POST", form, list, 200},
        {"a chunk batch", "POST", form, chunks, 200},
        {"a missing chunk", "POST", form,
         "chunks=" + configChunk + "*" + std::string(64, '0') + "*" + gameChunk, 200},
        {"chunk names that are no digests", "POST", form,
         "chunks=" + configChunk + "*" + "../files.xml", 200},
        {"a digest in capitals", "POST", form,
         "chunks=" + configChunk + "%2A" + "ABCDEF" + gameChunk.substr(6), 200},
        {"a copy's name as a chunk", "POST", form, "chunks=config.ini.bz2", 200},
        {"files wins over chunks", "POST", form, chunks + "&" + list, 200},
        {"an empty chunk list", "POST", form, "chunks=", 400},
        {"2 Mi chunk names", "POST", form, "chunks=" + std::string(size_t(2) << 20, '*'), 413},
        {"a missing name", "POST", form, BatchRequestBody({"config.ini.bz2", "gone.bz2", game}),
         200},
        {"empty names", "POST", form, BatchRequestBody({"config.ini.bz2", "", game}), 200},
        {"names that are not copies", "POST", form,
         BatchRequestBody({"config.ini.bz2", "files.xml"}), 200},
        {"mkpatch's staging folder", "POST", form,
         BatchRequestBody({".mkpatch-staging\\config.ini.bz2"}), 200},
        {"two fields: the first wins", "POST", form,
         BatchRequestBody({game}) + "&" + BatchRequestBody({"config.ini.bz2"}), 200},
        {"an encoded field name", "POST", form, "%66iles" + list.substr(5), 200},
        {"files[] is another field", "POST", form,
         "files[]" + BatchRequestBody({game}).substr(5) + "&" + list, 200},
        {"only files[]", "POST", form, "files[]" + list.substr(5), 400},
        {"the form type in other letters, with a charset", "POST",
         "Application/X-WWW-Form-URLencoded; charset=UTF-8", list, 200},
        {"no Content-Type", "POST", "", list, 415},
        {"another Content-Type", "POST", "text/plain", list, 415},
        {"a multipart form", "POST", "multipart/form-data; boundary=xyz",
         "--xyz\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\n" + packed +
             "\r\n--xyz--\r\n",
         415},
        {"no body and no Content-Type", "POST", "", "", 415},
        {"an empty body", "POST", form, "", 400},
        {"no field files", "POST", form, "other=1", 400},
        {"an empty field", "POST", form, "files=", 400},
        {"not bzip2", "POST", form, "files=hello", 400},
        {"a cut list", "POST", form, formOf(packed.substr(0, packed.size() - 12)), 400},
        {"a cut end marker", "POST", form, formOf(packed.substr(0, packed.size() - 1)), 400},
        {"bytes after the list", "POST", form, formOf(packed + "xyz"), 400},
        {"two streams back to back", "POST", form,
         formOf(Bzip2Compress("config.ini.bz2*") + Bzip2Compress(game)), 200},
        {"a list over 16 MiB", "POST", form,
         formOf(Bzip2Compress(std::string(size_t(17) << 20, 'a'))), 413},
        // 113 bytes that unpack to 16 Mi empty names.
        {"16 Mi names", "POST", form, formOf(Bzip2Compress(std::string(size_t(16) << 20, '*'))),
         413},
        {"a GET of download.php", "GET", "", "", 405},
    };
    // answers[0] is patchserver and answers[1] is nginx with php, in the order of `servers`. Each
    // status is checked against the table, and then the two bodies must be byte for byte equal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<httplib::Result> answers;
        for (auto& server : servers) {
            std::string base = server->BaseAddress();
            httplib::Client client(base.substr(0, base.size() - 1));
            httplib::Request request;
            request.method = c.method;
            request.path = "/download.php";
            request.body = c.body;
            if (!c.contentType.empty()) {
                request.set_header("Content-Type", c.contentType);
            }
            answers.push_back(client.send(request));
            ASSERT_TRUE(answers.back()) << server->Logs();
            EXPECT_EQ(answers.back()->status, c.status) << answers.back()->body;
        }
        // The bodies are compared with == inside EXPECT_TRUE, and only their first 200 bytes are
        // printed, so a mismatch on a large body does not flood the log.
        EXPECT_TRUE(answers[0]->body == answers[1]->body)
            << "patchserver: " << answers[0]->body.substr(0, 200)
            << "\nnginx+php: " << answers[1]->body.substr(0, 200);
    }
}

// What a cache in front of the origin relies on, the same from both servers: validators,
// 304 for a revalidation, one byte range as 206, an unsatisfiable one as 416.
TEST_P(EndToEndTest, CachesGetValidatorsRangesAndRevalidations) {
    httplib::Client client = Client();
    const std::string copy = dir.Read("repo/config.ini.bz2");
    const std::string size = std::to_string(copy.size());
    auto full = client.Get("/config.ini.bz2");
    ASSERT_TRUE(full);
    const std::string etag = full->get_header_value("ETag");
    const std::string modified = full->get_header_value("Last-Modified");
    EXPECT_FALSE(etag.empty());
    EXPECT_FALSE(modified.empty());
    EXPECT_FALSE(full->get_header_value("Date").empty());
    // files.xml changes with every publish, so it must always be revalidated.
    EXPECT_EQ(client.Get("/files.xml")->get_header_value("Cache-Control"), "no-cache");
    // The chunk store's files, named by their digest, may be kept for good.
    const std::string chunk = Sha256Hex(Sha256Of("game executable v1"));
    const std::string xml = dir.Read("repo/files.xml");
    // find returns where `chunk-index="` starts, and +13 is its length. substr(index, 64) is
    // therefore the 64-character digest that names the index file.
    const size_t index = xml.find("chunk-index=\"") + 13;
    // A chunk sits under /chunks/, a subfolder named by the first two hex digits of its digest,
    // and its own name: the digest with ".zst".
    for (const std::string& path : {"/chunks/" + chunk.substr(0, 2) + "/" + chunk + ".zst",
                                    "/chunks/" + xml.substr(index, 64) + ".idx"}) {
        auto stored = client.Get(path);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, 200) << path;
        EXPECT_EQ(stored->get_header_value("Cache-Control"), "public, max-age=31536000, immutable")
            << path;
    }

    const struct {
        httplib::Headers headers;
        int status;
        std::string contentRange, body;
    } cases[] = {
        {{{"If-None-Match", etag}}, 304, "", ""},
        {{{"If-Modified-Since", modified}}, 304, "", ""},
        {{{"If-None-Match", "\"other\""}}, 200, "", copy},
        {{{"Range", "bytes=0-3"}}, 206, "bytes 0-3/" + size, copy.substr(0, 4)},
        {{{"Range", "bytes=-2"}},
         206,
         "bytes " + std::to_string(copy.size() - 2) + "-" + std::to_string(copy.size() - 1) + "/" +
             size,
         copy.substr(copy.size() - 2)},
        {{{"Range", "bytes=" + size + "-"}}, 416, "bytes */" + size, ""},
    };
    for (const auto& c : cases) {
        // Labels each case by its single header for the failure messages.
        const std::string what = c.headers.begin()->first + ": " + c.headers.begin()->second;
        auto got = client.Get("/config.ini.bz2", c.headers);
        ASSERT_TRUE(got) << what;
        EXPECT_EQ(got->status, c.status) << what;
        EXPECT_EQ(got->get_header_value("Content-Range"), c.contentRange) << what;
        if (c.status != 416) {  // the page of a 416 is each server's own
            EXPECT_TRUE(got->body == c.body) << what;
        }
    }
}

// patchserver as a service runs it: a port that is taken is an error, a root without a
// manifest is warned about, the request log goes to a file that SIGHUP reopens.
TEST(PatchServerTest, RunsAsAServiceExpects) {
    // The root has a copy but no files.xml, which is what triggers the warning checked at the end.
    TempDir dir;
    dir.Write("repo/a.bz2", "copy");
    const std::string log = dir.path() + "access.log";
    BackgroundProgram first;
    std::string error;
    const int port = FreeLoopbackPort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(first.Start(
        PATCHSERVER, {"--root", dir.path() + "repo", "--listen", listen, "--log", log}, error))
        << error;
    // The first line of output and an open port together mean the server is listening before the
    // second instance tries the same address.
    ASSERT_NE(first.WaitForFirstLine(30), "") << first.Output();
    ASSERT_TRUE(WaitForPort(port, 30));

    ProgramResult second =
        RunProgram(PATCHSERVER, {"--root", dir.path() + "repo", "--listen", listen}, {}, 30);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "patchserver: cannot listen on " + listen + ": Address already in use\n");

    // A log line is written once its answer went out: wait for what should follow (30 s at most).
    auto waitFor = [](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    httplib::Client client("127.0.0.1", port);
    EXPECT_EQ(client.Get("/a.bz2")->body, "copy");
    waitFor([&] { return !dir.Read("access.log").empty(); });
    // The log is renamed and the process signalled only after the first request is logged, so that
    // line lands in access.log.1. SIGHUP then makes the server create a new access.log for the 404
    // that follows.
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);  // as logrotate does
    first.Signal(SIGHUP);
    waitFor([&] { return dir.Exists("access.log"); });
    EXPECT_EQ(client.Get("/missing.bz2")->status, 404);
    EXPECT_EQ(first.Stop(), 0);

    // The numbers after the status are the body sizes: the 4 bytes of "copy", then a 10-byte 404
    // page.
    EXPECT_THAT(dir.Read("access.log.1"), HasSubstr("\"GET /a.bz2 HTTP/1.1\" 200 4 "));
    EXPECT_THAT(dir.Read("access.log"), HasSubstr("\"GET /missing.bz2 HTTP/1.1\" 404 10 "));
    EXPECT_THAT(first.Output(),
                HasSubstr("patchserver: warning: " + dir.path() + "repo has no files.xml"));
    EXPECT_THAT(first.Output(), testing::Not(HasSubstr("GET")));  // not on stderr as well
}

// A signed repository from mkpatch: a launcher with the key installs from it and refuses it
// once files.xml is changed; one without the key installs as before; and an unsigned run
// cannot leave a signature behind that no longer matches.
TEST_P(EndToEndTest, ASignedRepositoryIsVerifiedByLaunchersWithItsKey) {
    // --unencrypted writes the secret key without a password, and mkpatch warns about that on
    // stderr.
    ProgramResult keygen = RunProgram(MKPATCH, {"keygen", "--unencrypted", "-p",
                                                dir.path() + "k.pub", "-s", dir.path() + "k.key"});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    EXPECT_THAT(keygen.err, HasSubstr("is NOT encrypted"));
    ProgramResult publish =
        RunProgram(MKPATCH, {dir.path() + "game", dir.path() + "repo", "--rules",
                             dir.path() + "rules", "--sign", dir.path() + "k.key"});
    ASSERT_EQ(publish.exitCode, 0) << publish.err;
    EXPECT_THAT(publish.out, HasSubstr("signed:    serial "));
    // The signature changes with every signed publish, so, like files.xml, it must be revalidated.
    EXPECT_EQ(Client().Get("/files.xml.minisig")->get_header_value("Cache-Control"), "no-cache");

    const std::vector<std::string> withKey = {"--manifest-key", dir.path() + "k.pub"};
    ProgramResult install = Cli("install", withKey);
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err << server->Logs();
    ExpectSameTree("install");
    // Only a launcher given the key writes serial.dat, as the plain install below shows.
    EXPECT_TRUE(dir.Exists("install/system/serial.dat"));
    ProgramResult plain = Cli("plain");
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    ExpectSameTree("plain");
    EXPECT_FALSE(dir.Exists("plain/system/serial.dat"));

    // Appending a comment leaves valid XML but breaks the signature. The refused pass must exit
    // with 1 and leave its folder empty.
    dir.Write("repo/files.xml", dir.Read("repo/files.xml") + "<!-- -->\n");
    ProgramResult refused = Cli("refused", withKey);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err,
                HasSubstr("Error in XML file!: files.xml does not match its signature"));
    EXPECT_TRUE(fs::is_empty(dir.path() + "refused"));

    // Once the repository is signed, publishing without --sign is refused, so a stale signature
    // cannot stay next to a new files.xml.
    ProgramResult unsignedRun = RunProgram(
        MKPATCH, {dir.path() + "game", dir.path() + "repo", "--rules", dir.path() + "rules"});
    EXPECT_EQ(unsignedRun.exitCode, 1);
    EXPECT_THAT(unsignedRun.err, HasSubstr("the repository is signed: publish with --sign"));
}

// Round trips with the stock minisign tool, both ways: its keys sign through mkpatch and its
// signatures verify in launcher-cli; mkpatch's keys and signatures verify in minisign.
TEST(SignedRepositoryTest, KeysAndSignaturesAreTheStockMinisignTool) {
    const std::string minisign = MINISIGN;
    // An empty MINISIGN fails the test instead of skipping it.
    ASSERT_FALSE(minisign.empty()) << "minisign is needed (scripts/setup-deps installs it)";
    TempDir dir;
    dir.Write("game/system/game.bin", "game executable");
    dir.Write("game/data/a.txt", "a");
    dir.Write("password", "correct horse\n");
    auto sh = [](const std::string& command) { return RunProgram("/bin/sh", {"-c", command}); };
    const std::string d = dir.path();

    // An encrypted key made by minisign -G signs through mkpatch; minisign -V verifies it.
    ProgramResult generated = sh("printf 'correct horse\\ncorrect horse\\n' | " + minisign +
                                 " -G -p " + d + "m.pub -s " + d + "m.key");
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    ProgramResult publish = RunProgram(MKPATCH, {d + "game", d + "repo", "--sign", d + "m.key",
                                                 "--password-file", d + "password"});
    ASSERT_EQ(publish.exitCode, 0) << publish.err;
    ProgramResult verified =
        RunProgram(minisign, {"-V", "-p", d + "m.pub", "-m", d + "repo/files.xml"});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_THAT(verified.out, HasSubstr("Signature and comment signature verified"));
    EXPECT_THAT(verified.out, HasSubstr(" serial:"));

    // A signature that minisign -S makes with a trusted comment of the documented form is
    // accepted by launcher-cli.
    auto server = MakePatchServerProcess(PATCHSERVER);
    std::string error;
    ASSERT_TRUE(server->Start(d + "repo", error)) << error;
    const std::vector<std::string> cli = {"--base-address",   server->BaseAddress(), "--game-path",
                                          "system\\game.bin", "--manifest-key",      d + "m.pub"};
    auto install = [&](const std::string& folder) {
        std::vector<std::string> args = cli;
        args.insert(args.end(), {"--dir", d + folder});
        return RunProgram(LAUNCHER_CLI, args);
    };
    // The serial is set 100 seconds ahead of the current time and the expiry one hour ahead, so a
    // signature made now is still valid when launcher-cli checks it.
    const std::string comment =
        "timestamp:1797500000 serial:" + std::to_string(std::time(nullptr) + 100) +
        " expires:" + std::to_string(std::time(nullptr) + 3600);
    ProgramResult resigned = sh("printf 'correct horse\\n' | " + minisign + " -S -s " + d +
                                "m.key -m " + d + "repo/files.xml -t '" + comment + "'");
    ASSERT_EQ(resigned.exitCode, 0) << resigned.err;
    ProgramResult accepted = install("one");
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
    EXPECT_EQ(dir.Read("one/system/game.bin"), "game executable");

    // A key pair made by mkpatch keygen (encrypted) works in minisign.
    ProgramResult keygen = RunProgram(MKPATCH, {"keygen", "-p", d + "k.pub", "-s", d + "k.key",
                                                "--password-file", d + "password"});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
    // Only the owner's read and write bits may be set on the secret key.
    EXPECT_EQ(fs::status(d + "k.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    dir.Write("note.txt", "signed by minisign with mkpatch's key");
    ProgramResult signedNote = sh("printf 'correct horse\\n' | " + minisign + " -S -s " + d +
                                  "k.key -m " + d + "note.txt");
    ASSERT_EQ(signedNote.exitCode, 0) << signedNote.err;
    ProgramResult note = RunProgram(minisign, {"-V", "-p", d + "k.pub", "-m", d + "note.txt"});
    EXPECT_EQ(note.exitCode, 0) << note.err;
    ProgramResult again =
        RunProgram(MKPATCH, {"keygen", "--unencrypted", "-p", d + "k.pub", "-s", d + "k.key"});
    // The key files from the keygen above already exist, so this second keygen must stop with
    // status 1.
    EXPECT_EQ(again.exitCode, 1);  // never overwritten without --force
    EXPECT_THAT(again.err, HasSubstr("exists already"));
}

// Each TEST_P runs once against patchserver and once against nginx with php, and Name labels the
// two runs.
INSTANTIATE_TEST_SUITE_P(Servers, EndToEndTest,
                         ::testing::Values(ServerKind::PatchServer, ServerKind::NginxPhp), Name);

}  // namespace
