// launcher-cli against nginx speaking https with a certificate made here by a CA of the
// test's own: refused while the CA is unknown, accepted with the CA given by --ca-file, and
// refused again when the address's host name is not the certificate's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using ::testing::HasSubstr;

// Runs the openssl command line; the test stops when it fails.
void OpenSsl(const std::vector<std::string>& args) {
    ProgramResult result = RunProgram("/usr/bin/openssl", args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
}

TEST(TlsTest, OnlyTheRightCaAndHostNameAreAccepted) {
    TempDir dir;
    const std::string d = dir.path();
    dir.Write("game/system/game.bin", "game executable");
    dir.Write("game/data/a.txt", "a file");
    ProgramResult published = RunProgram(MKPATCH, {d + "game", d + "repo"});
    ASSERT_EQ(published.exitCode, 0) << published.err;

    // A CA, and a certificate for "localhost" that it signs.
    OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
             d + "ca.pem", "-days", "2", "-subj", "/CN=Test CA"});
    OpenSsl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "server.key", "-out",
             d + "server.csr", "-subj", "/CN=localhost"});
    dir.Write("ext", "subjectAltName=DNS:localhost\n");
    OpenSsl({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
             "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "ext"});

    const TlsFiles tls{d + "server.pem", d + "server.key"};
    auto server = MakeNginxPhpProcess(std::string(SERVER_DIR) + "/nginx-site.conf",
                                      std::string(SERVER_DIR) + "/download.php", &tls);
    std::string error;
    ASSERT_TRUE(server->Start(d + "repo", error)) << error;
    const std::string base = server->BaseAddress();  // https://localhost:PORT/
    ASSERT_EQ(base.rfind("https://localhost:", 0), 0u) << base;
    const std::string byAddress = "https://127.0.0.1:" + base.substr(18);

    auto cli = [&](const std::string& address, const std::string& folder,
                   std::vector<std::string> extra) {
        std::vector<std::string> args = {"--base-address",   address, "--game-path",
                                         "system\\game.bin", "--dir", d + folder};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(LAUNCHER_CLI, args);
    };
    const struct {
        const char* what;
        std::string address;
        std::vector<std::string> extra;
        const char* cause;  // curl's words after the address; "" when accepted
    } cases[] = {
        {"an unknown CA",
         base,
         {},
         "SSL certificate problem: unable to get local issuer certificate"},
        {"the CA through --ca-file", base, {"--ca-file", d + "ca.pem"}, ""},
        {"another host name",
         byAddress,
         {"--ca-file", d + "ca.pem"},
         "no alternative certificate subject name matches target host name '127.0.0.1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "install" + std::to_string(&c - cases);
        ProgramResult result = cli(c.address, folder, c.extra);
        if (*c.cause == '\0') {
            EXPECT_EQ(result.exitCode, 0) << result.err << server->Logs();
            EXPECT_EQ(dir.Read(folder + "/data/a.txt"), "a file");
            continue;
        }
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.out, HasSubstr("Could not update files"));
        EXPECT_THAT(result.err, HasSubstr("Unable to download...: " + c.address + "files.xml"));
        EXPECT_THAT(result.err, HasSubstr(c.cause));
        EXPECT_FALSE(dir.Exists(folder + "/data/a.txt"));
    }

    // A CA file that is not there is a usage error, not a pass against the system's CAs.
    ProgramResult missing = cli(base, "install9", {"--ca-file", d + "none.pem"});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_THAT(missing.err, HasSubstr("none.pem"));
}

}  // namespace
