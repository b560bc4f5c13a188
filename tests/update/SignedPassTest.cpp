// Whole passes of a launcher that carries a manifest key, against a repository whose files.xml
// is signed (and against one that is tampered with).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "platform/FileIo.h"
#include "support/FakeControls.h"
#include "support/RepoFixture.h"
#include "support/TestSupport.h"
#include "update/DownloaderThread.h"
#include "update/ManifestSignature.h"
#include "update/Md5.h"
#include "update/Minisign.h"

namespace fs = std::filesystem;

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string Sha256Hex(const std::string& content) {
    Sha256 sha;
    sha.Init();
    sha.Update(content.data(), content.size());
    const Sha256Digest digest = sha.Final();
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// Every file below `dir`, relative to it.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (!item.is_directory()) {
            files.push_back(fs::relative(item.path(), dir).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

class SignedPassTest : public ::testing::Test {
protected:
    SignedPassTest() : repo(repoDir.path() + "repo"), server(repo.root()) {
        repo.withSha256 = true;
        repo.Set("system\\game.bin", {"game v1", true, false, 100.0});
        repo.Set("readme.txt", {"hello", false, false, 101.0});
        repo.Set("data\\one.map", {PseudoRandomBytes(5000, 1), false, false, 102.0});
        repo.Publish();
        Sign(10, Now() + 3600);
    }

    std::string ManifestPath() const { return repo.root() + "/files.xml"; }
    std::string SignaturePath() const { return repo.root() + "/" + kSignatureName; }

    void SignWithComment(const std::string& comment, const MinisignSecretKey& key) {
        WriteFileOrDie(SignaturePath(),
                       FormatSignature(SignMessage(key, ReadFileOrEmpty(ManifestPath()), comment,
                                                   "signature from the test")));
    }
    void Sign(uint64_t serial, int64_t expires) {
        SignWithComment(FormatReleaseComment(Now(), {serial, expires}), secret);
    }

    PassResult Run(const TempDir& folder, bool withKey = true) {
        DownloadSettings settings = window.Settings(server.BaseAddress(), folder.path());
        if (withKey) {
            settings.manifestKey = keyLine;
        }
        double lastTimestamp = 0.0;
        return RunPass(window, settings, lastTimestamp);
    }

    static uint64_t StoredSerial(const TempDir& folder) {
        uint64_t serial = 0;
        EXPECT_TRUE(LoadLastSerial(folder.path() + "system/serial.dat", serial).ok());
        return serial;
    }

    TempDir repoDir;
    TempDir game;
    TestRepository repo;
    TestServer server;
    FakeWindow window;
    MessageBoxRecorder boxes;
    const MinisignSecretKey secret = GenerateSecretKey();
    std::string keyLine = PublicKeyLine(PublicKeyOf(secret));
};

TEST_F(SignedPassTest, AVerifiedListIsAppliedAndItsSerialKept) {
    PassResult first = Run(game);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(first.statusId, kStatusComplete);
    EXPECT_EQ(game.Read("system/game.bin"), "game v1");
    EXPECT_EQ(game.Read("data/one.map"), PseudoRandomBytes(5000, 1));
    EXPECT_EQ(StoredSerial(game), 10u);
    EXPECT_EQ(server.GetCount(), 2);  // the list and its signature; the files in one batch

    // The same list again, then a newer one.
    EXPECT_EQ(Run(game).statusId, kStatusUpToDate);
    repo.Set("readme.txt", {"hello again", false, false, 200.0});
    repo.Publish();
    Sign(11, Now() + 3600);
    EXPECT_EQ(Run(game).statusId, kStatusComplete);
    EXPECT_EQ(game.Read("readme.txt"), "hello again");
    EXPECT_EQ(StoredSerial(game), 11u);
    EXPECT_TRUE(boxes.boxes().empty());
}

// Each case changes the repository (or the launcher) and is refused with the box "Error in XML
// file!", status 3 and the buttons back, before a single file is fetched or written.
TEST_F(SignedPassTest, TamperingIsRefusedBeforeAnythingIsFetchedOrWritten) {
    const std::string manifest = ReadFileOrEmpty(ManifestPath());
    const std::string signature = ReadFileOrEmpty(SignaturePath());
    auto replaceInFile = [](const std::string& path, const std::string& from,
                            const std::string& to) {
        std::string text = ReadFileOrEmpty(path);
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        WriteFileOrDie(path, text.replace(at, from.size(), to));
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* text;
        int gets;  // requests the pass makes: the list and its signature, both twice on a
                   // signature of other content
        uint64_t serialBefore = 0;
    };
    const MinisignSecretKey other = GenerateSecretKey();
    const Case cases[] = {
        {"one byte of the list", [&] { replaceInFile(ManifestPath(), "game.bin", "game.bim"); },
         "files.xml does not match its signature. If the server was publishing just now", 4},
        {"one byte of the signature",
         [&] {
             // The first character after "RUQ" + the key id is the signature's.
             std::string text = signature;
             size_t line2 = text.find('\n') + 1;
             text[line2 + 20] = text[line2 + 20] == 'A' ? 'B' : 'A';
             WriteFileOrDie(SignaturePath(), text);
         },
         "its trusted comment does not verify", 2},
        {"the trusted comment", [&] { replaceInFile(SignaturePath(), "serial:10", "serial:99"); },
         "its trusted comment does not verify", 2},
        {"a signature by another key",
         [&] {
             SignWithComment(FormatReleaseComment(Now(), {10, Now() + 3600}), other);
         },
         "is signed with key", 2},
        {"no signature", [&] { fs::remove(SignaturePath()); },
         "This launcher acts only on signed update lists", 2},
        {"an older serial", [&] {}, "older than serial 11", 2, 11},
        {"an expired list", [&] { Sign(10, Now() - 60); }, "expired on", 2},
        {"a release without a serial", [&] { SignWithComment("timestamp:1", secret); },
         "cannot be dated", 2},
        {"an entry without its SHA-256",
         [&] {
             repo.withSha256 = false;
             repo.Publish();
             repo.withSha256 = true;
             Sign(10, Now() + 3600);
         },
         "carries no valid sha256 digest", 2},
        {"a launcher whose key is damaged", [&] { keyLine = "RWQnot-a-key"; },
         "The manifest key in this launcher's settings", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileOrDie(ManifestPath(), manifest);
        WriteFileOrDie(SignaturePath(), signature);
        keyLine = PublicKeyLine(PublicKeyOf(secret));
        c.change();
        TempDir folder;
        if (c.serialBefore != 0) {
            StoreLastSerial(folder.path() + "system/serial.dat", c.serialBefore);
        }
        const int getsBefore = server.GetCount();
        MessageBoxRecorder recorded;
        PassResult result = Run(folder);
        ASSERT_EQ(recorded.boxes().size(), 1u);
        EXPECT_EQ(recorded.boxes()[0].caption, "Error in XML file!");
        EXPECT_THAT(recorded.boxes()[0].text, HasSubstr(c.text));
        EXPECT_THAT(recorded.boxes()[0].text, HasSubstr("Nothing was fetched or changed."));
        EXPECT_EQ(result.statusId, kStatusFailed);
        EXPECT_TRUE(result.buttonsEnabled);
        EXPECT_EQ(server.PostCount(), 0);
        EXPECT_EQ(server.GetCount() - getsBefore, c.gets);
        if (c.serialBefore != 0) {
            EXPECT_THAT(FilesIn(folder.path()), ElementsAre("system/serial.dat"));
            EXPECT_EQ(StoredSerial(folder), c.serialBefore);
        } else {
            EXPECT_THAT(FilesIn(folder.path()), IsEmpty());
        }
    }
}

// MD5 alone lets whoever prepared two files of one MD5 swap them: a signed list's SHA-256
// decides, in the check (a local file of the right MD5 is fetched) and before a fetched file
// replaces the one on disk (it does not).
TEST_F(SignedPassTest, AFileWhoseMd5MatchesButSha256DoesNotIsNeverWritten) {
    RepoEntry swapped("hello", false, false, 101.0);
    swapped.sha256Override = Sha256Hex("the file the list was signed for");
    repo.Set("readme.txt", swapped);
    repo.Publish();
    Sign(10, Now() + 3600);
    game.Write("readme.txt", "hello");  // its MD5 is the list's

    PassResult result = Run(game, true);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Hashes mismatch!");
    EXPECT_EQ(boxes.boxes()[0].caption, "readme.txt");
    EXPECT_THAT(boxes.boxes()[0].cause, HasSubstr("SHA-256 differs"));
    EXPECT_EQ(result.statusId, kStatusFailed);
    EXPECT_THAT(server.Batches().at(0), ::testing::Contains("readme.txt.bz2"));
    EXPECT_EQ(game.Read("readme.txt"), "hello");
    EXPECT_THAT(game.PartFiles(), IsEmpty());
    EXPECT_EQ(game.Read("system/game.bin"), "game v1");  // the others arrived
    EXPECT_FALSE(game.Exists("system/data.dat"));

    // A large file, unpacked on the update thread rather than by the batch workers, alike.
    RepoEntry large(PseudoRandomBytes(10 << 20, 3), false, false, 300.0);
    large.sha256Override = Sha256Hex("other");
    repo.Set("data\\large.bin", large);
    repo.Publish();
    Sign(11, Now() + 3600);
    MessageBoxRecorder recorded;
    Run(game, true);
    EXPECT_THAT(recorded.captions(), ::testing::Contains("data\\large.bin"));
    EXPECT_FALSE(game.Exists("data/large.bin"));
    EXPECT_THAT(game.PartFiles(), IsEmpty());
}

// A launcher without a key takes the list as it always has: the signature is not asked for,
// and the sha256 attributes (even malformed ones) are passed over.
TEST_F(SignedPassTest, ALauncherWithoutAKeyTakesASignedRepositoryAsBefore) {
    RepoEntry odd("hello", false, false, 101.0);
    odd.sha256Override = "not a digest";
    repo.Set("readme.txt", odd);
    repo.Publish();
    PassResult result = Run(game, false);
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_EQ(result.statusId, kStatusComplete);
    EXPECT_EQ(game.Read("readme.txt"), "hello");
    EXPECT_EQ(server.GetCount(), 1);
    EXPECT_FALSE(game.Exists("system/serial.dat"));
}

}  // namespace
