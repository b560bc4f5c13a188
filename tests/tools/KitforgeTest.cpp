// kitforge as operators run it; what it writes is read back with the launcher's own readers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <filesystem>
#include <thread>

#include "platform/ResourceEditor.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "skin/FrameStrip.h"
#include "skin/PngPack.h"
#include "support/RepoFixture.h"
#include "support/RunProgram.h"
#include "support/TestSupport.h"
#include "update/Minisign.h"
#include "update/Settings.h"

namespace {

using ::testing::HasSubstr;

// Each test gets a fresh TempDir holding its own copy of the launcher, which kitforge rewrites in
// place and the launcher's own readers then check.
class KitforgeTest : public ::testing::Test {
protected:
    // exe's initializer uses dir.path(), which works only because dir is declared before exe.
    KitforgeTest() : exe(dir.path() + "launcher") {
        // The copy is made readable and executable by the owner and group only (0750), so the test
        // of set can check that a rewrite keeps the mode.
        std::filesystem::copy_file(LAUNCHER_CLI, exe);
        ::chmod(exe.c_str(), 0750);
    }

    static ProgramResult Kitforge(const std::vector<std::string>& args) {
        return RunProgram(KITFORGE, args);
    }

    // The module is reopened on every call, so it always reflects what kitforge last wrote.
    ResourceModule Resources() const {
        ResourceModule module;
        EXPECT_TRUE(Ok(module.Open(exe)));
        return module;
    }

    Settings ReadSettings() const { return Settings(Resources(), kSettingsResourceId, 0.0); }

    // The whole image is filled with one colour, so pixel (0,0) alone identifies which file ended
    // up in the pack.
    std::string WritePng(const std::string& name, int width, int height, QRgb colour,
                         QImage::Format format = QImage::Format_ARGB32) const {
        QImage image(width, height, format);
        image.fill(colour);
        std::string path = dir.path() + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
        return path;
    }

    // A folder of every image the launcher needs, the start button's as strips of 48 frames.
    std::string WriteSkin(const std::string& folder = "skin") const {
        // Image -1 is translucent (alpha 0x80), so the pack has to keep the alpha channel.
        WritePng(folder + "/-1.png", 6, 4, 0x80102030);
        // Bases 0 and 100 give ids 50 to 55 and 150 to 155: twelve images, plus -1, make the 13
        // the tests expect.
        for (int base : {0, 100}) {
            for (int id = 50; id <= 52; ++id) {
                WritePng(folder + "/" + std::to_string(base + id) + ".png", 3, 2,
                         0xFF000000u | (base + id));
            }
            for (int id = 53; id <= 55; ++id) {
                // A start-button strip is 158 pixels wide and 36 × 48 = 1728 pixels high.
                WritePng(folder + "/" + std::to_string(base + id) + ".png", 158, 36 * 48,
                         0xFF000000u | (base + id));
            }
        }
        return dir.path() + folder;
    }

    // Sets the two fields that set requires before it will make a record (see
    // RefusedWritesLeaveTheFileAlone).
    std::string Branded(const std::string& base = "http://updates.example.org/g/") {
        EXPECT_EQ(Kitforge({"set", exe, "--base-address", base, "--game-path", "g"}).exitCode, 0);
        return exe;
    }

    TempDir dir;
    const std::string exe;
};

TEST_F(KitforgeTest, EveryCommandHasHelp) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"show", "--help"},
                                                 {"set", "--help"},
                                                 {"pack", "--help"},
                                                 {"strip", "--help"},
                                                 {"strip", "encode", "--help"},
                                                 {"strip", "decode", "--help"}}) {
        ProgramResult help = Kitforge(args);
        EXPECT_EQ(help.exitCode, 0) << args[0];
        EXPECT_THAT(help.out, HasSubstr("Usage:")) << args[0];
    }
    // Exit status 2 means bad arguments: no command at all, or one kitforge does not know.
    EXPECT_EQ(Kitforge({}).exitCode, 2);
    EXPECT_EQ(Kitforge({"frobnicate"}).exitCode, 2);
}

TEST_F(KitforgeTest, SetWritesARecordTheLauncherReads) {
    ProgramResult set =
        Kitforge({"set", exe, "--base-address", "http://updates.example.org/g/", "--game-path",
                  "system\\game.bin", "--shortcut-name", "Play \xd8\xb9", "--no-shortcut", "0",
                  "--spare-flag", "1", "--reserved", "r", "--website-url", "http://w/"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.err, "");
    Settings s = ReadSettings();
    EXPECT_EQ(s.baseAddress, u"http://updates.example.org/g/");
    EXPECT_EQ(s.gamePath, u"system\\game.bin");
    EXPECT_EQ(s.shortcutName, u"Play \u0639");
    EXPECT_EQ(s.reservedText, u"r");
    EXPECT_FALSE(s.noShortcut);
    EXPECT_TRUE(s.spareFlag);
    EXPECT_EQ(s.websiteAddress, u"http://w/");
    EXPECT_EQ(s.extraFieldCount, 4);
    ProgramResult show = Kitforge({"show", exe});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("website address  \"http://w/\"\n"));
    // A field that was never given shows as "" with "(build default)".
    EXPECT_THAT(show.out, HasSubstr("shop address     \"\" (build default)\n"));

    // Fields not given keep their value; the executable part and the other resources stay.
    ASSERT_EQ(Kitforge({"set", exe, "--no-shortcut", "1", "--discord-url", "d", "--news-rect",
                        "10,20,300,200"})
                  .exitCode,
              0);
    // The second set gave no base address or game path and still succeeded, because a record
    // already existed. Every field it did not name keeps its earlier value.
    s = ReadSettings();
    EXPECT_EQ(s.baseAddress, u"http://updates.example.org/g/");
    EXPECT_EQ(s.shortcutName, u"Play \u0639");
    EXPECT_TRUE(s.noShortcut);
    EXPECT_EQ(s.websiteAddress, u"http://w/");
    EXPECT_EQ(s.discordAddress, u"d");
    EXPECT_EQ(s.newsRect, u"10,20,300,200");
    ResourceModule module = Resources();
    // String 0 and the CAMBRIA data come with the copied launcher, so they show that rewriting the
    // record leaves the other resources in place.
    EXPECT_EQ(LoadStringResource(module, 0), "Cambria|Caladea");
    EXPECT_TRUE(module.Find(ResourceType::RCData, "CAMBRIA"));
    struct stat st;
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // 0750 is the mode set in the fixture's constructor.
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    show = Kitforge({"show", exe});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("base address     \"http://updates.example.org/g/\"\n"));
    EXPECT_THAT(show.out, HasSubstr("game path        \"system\\game.bin\"\n"));
    EXPECT_THAT(show.out, HasSubstr("discord address  \"d\"\n"));
    EXPECT_THAT(show.out, HasSubstr("news rectangle   \"10,20,300,200\"\n"));
    EXPECT_THAT(show.out, HasSubstr("RCDATA CAMBRIA"));
    EXPECT_THAT(show.out, HasSubstr("Image pack: none"));
}

// The manifest key goes into the record from a key file or its line; a launcher branded with
// it acts only on signed lists.
TEST_F(KitforgeTest, SetManifestKeyMakesTheLauncherDemandSignedLists) {
    Branded();
    const MinisignPublicKey key = PublicKeyOf(GenerateSecretKey());
    const std::string keyFile = dir.Write("k.pub", FormatPublicKeyFile(key));
    ProgramResult set = Kitforge({"set", exe, "--manifest-key", keyFile});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(ReadSettings().manifestKey, Utf8ToUtf16(PublicKeyLine(key)));
    EXPECT_EQ(ReadSettings().baseAddress, u"http://updates.example.org/g/");
    ProgramResult show = Kitforge({"show", exe});
    EXPECT_THAT(show.out, HasSubstr("manifest key     \"" + PublicKeyLine(key) + "\" (key id " +
                                    KeyIdText(key.id) + ")"));

    // A snapshot of the file, used to show that the rejected key changed nothing.
    const std::string before = ReadFileOrEmpty(exe);
    ProgramResult bad = Kitforge({"set", exe, "--manifest-key", "RWQnot-a-key"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_THAT(bad.err, HasSubstr("--manifest-key: not a minisign public key"));
    EXPECT_EQ(ReadFileOrEmpty(exe), before);

    // The branded launcher-cli refuses an unsigned repository before it fetches a file.
    TempDir repoDir;
    // The repository lives in its own TempDir, so dir.Exists("g") sees only what the launcher
    // itself wrote next to its executable.
    TestRepository repo(repoDir.path() + "repo");
    repo.Set("g", {"game"});
    repo.Publish();
    TestServer server(repo.root());
    ASSERT_EQ(Kitforge({"set", exe, "--base-address", server.BaseAddress()}).exitCode, 0);
    ProgramResult refused = RunProgram(exe, {});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("This launcher acts only on signed update lists"));
    // No POST reached the server, so the refusal came before any download request.
    EXPECT_EQ(server.PostCount(), 0);
    EXPECT_FALSE(dir.Exists("g"));

    // An empty key removes the key, with a warning. The same launcher then updates and writes g
    // next to itself.
    ProgramResult removed = Kitforge({"set", exe, "--manifest-key", ""});
    ASSERT_EQ(removed.exitCode, 0);
    EXPECT_THAT(removed.err, HasSubstr("the launcher will take update lists unsigned"));
    EXPECT_EQ(ReadSettings().manifestKey, u"");
    EXPECT_EQ(RunProgram(exe, {}).exitCode, 0);
    EXPECT_EQ(dir.Read("g"), "game");
}

TEST_F(KitforgeTest, SetWarnsAboutAGamePathLeavingTheFolder) {
    const struct {
        const char* gamePath;
        const char* warning;
    } cases[] = {
        {"system\\game.bin", nullptr},
        {"game", nullptr},
        {"..\\game.bin", "has a \"..\" component"},
        {"system/../../game.bin", "has a \"..\" component"},
        {"/usr/games/game", "is absolute"},
        {"C:\\Games\\game.exe", "drive letter"},
    };
    // Every game path, including the warned ones, is accepted with exit 0 and stored exactly as
    // given. Only stderr differs.
    for (const auto& c : cases) {
        ProgramResult set =
            Kitforge({"set", exe, "--base-address", "http://h/", "--game-path", c.gamePath});
        EXPECT_EQ(set.exitCode, 0) << c.gamePath;
        if (c.warning) {
            EXPECT_THAT(set.err, HasSubstr("does not stay inside the launcher's folder"))
                << c.gamePath;
            EXPECT_THAT(set.err, HasSubstr(c.warning));
        } else {
            EXPECT_EQ(set.err, "") << c.gamePath;
        }
        EXPECT_EQ(ReadSettings().gamePath, Utf8ToUtf16(c.gamePath));
    }
}

TEST_F(KitforgeTest, RefusedWritesLeaveTheFileAlone) {
    const std::string before = ReadFileOrEmpty(exe);
    const std::string plainProgram = dir.path() + "true";
    std::filesystem::copy_file("/bin/true", plainProgram);
    const std::string text = dir.Write("notes.txt", "not a program");
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* err;
    } cases[] = {
        {{"set", exe, "--shortcut-name", "x"}, 1, "give at least --base-address and --game-path"},
        {{"set", exe, "--base-address", "http://h/", "--game-path", "g", "--no-shortcut", "2"},
         2,
         ""},
        {{"set", exe, "--base-address", "http://h/\xff", "--game-path", "g"}, 1, "not valid UTF-8"},
        {{"set", exe, "--base-address", "http://h/", "--game-path", "g", "--news-rect", "1,2,0,4"},
         1,
         "is not X,Y,W,H"},
        {{"set", exe, "--base-address", "http://h/", "--game-path", std::string(70000, 'g')},
         1,
         "longer than 65535"},
        {{"set", exe, "--base-address", "http://h/x", "--game-path", "g"},
         1,
         "does not end with \"/\"; the launcher would refuse it"},
        {{"set", exe, "--base-address", "ftp://h/", "--game-path", "g"},
         1,
         "is not an http:// or https:// address"},
        {{"set", exe, "--base-address", "updates.example.org/", "--game-path", "g"},
         1,
         "is not an http:// or https:// address"},
        {{"set", exe, "--base-address", "https:///", "--game-path", "g"},
         1,
         "is not an http:// or https:// address"},
        {{"set", dir.path() + "absent", "--base-address", "http://h/", "--game-path", "g"},
         1,
         "absent: No such file"},
        {{"set", plainProgram, "--base-address", "http://h/", "--game-path", "g"},
         1,
         "is not a launcher: it carries no resources"},
        {{"set", text, "--base-address", "http://h/", "--game-path", "g"},
         1,
         "is not a launcher: not a 64-bit ELF executable"},
        {{"set", dir.path(), "--base-address", "http://h/", "--game-path", "g"},
         1,
         "is a folder, not a regular file"},
        {{"set", "/dev/null", "--base-address", "http://h/", "--game-path", "g"},
         1,
         "is a device, not a regular file"},
        {{"pack", plainProgram, WriteSkin()}, 1, "is not a launcher"},
        {{"pack", exe, "50"}, 1, "expected ID=FILE.png"},
        {{"pack", exe, "x=a.png"}, 1, "expected ID=FILE.png"},
        {{"pack", exe, "50=" + dir.path() + "absent.png"}, 1, "absent.png: No such file"},
        {{"pack", exe, "50=" + dir.Write("text.png", "not a png")}, 1, "text.png: not a PNG"},
        {{"pack", exe, "50=" + WritePng("a.png", 1, 1, 0), "50=" + WritePng("b.png", 1, 1, 0)},
         1,
         "image 50 is given twice"},
    };
    for (const auto& c : cases) {
        ProgramResult result = Kitforge(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0] << " " << c.args[2];
        EXPECT_THAT(result.err, HasSubstr(c.err)) << c.args[2];
    }
    // Byte-for-byte comparisons show that no refused case touched either file.
    EXPECT_EQ(ReadFileOrEmpty(exe), before);
    EXPECT_EQ(ReadFileOrEmpty(plainProgram), ReadFileOrEmpty("/bin/true"));

    // A damaged container is refused, not rewritten.
    std::string damaged = before;
    // The index works out to 32 bytes before the start of the last "LKITRES1", and XOR 1 flips
    // that byte's lowest bit.
    damaged[damaged.rfind("LKITRES1") + 8 - 32 - 8] ^= 1;  // inside the directory
    WriteFileOrDie(exe, damaged);
    ProgramResult set = Kitforge({"set", exe, "--base-address", "http://h/", "--game-path", "g"});
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_THAT(set.err, HasSubstr("damaged resource container"));
    // show refuses the damaged container too, and the file is left exactly as damaged.
    EXPECT_EQ(Kitforge({"show", exe}).exitCode, 1);
    EXPECT_EQ(ReadFileOrEmpty(exe), damaged);
}

// Writes go to the file: a link is followed and stays a link, a hard link is not split, and
// two kitforge runs at once both get their change in.
TEST_F(KitforgeTest, WritesGoToTheFileNotThePath) {
    const std::string link = dir.path() + "Play";
    ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
    // set is given the symlink. Checking with lstat afterwards shows the link was not replaced by
    // a regular file, and reading exe shows the change reached the target.
    ProgramResult set = Kitforge({"set", link, "--base-address", "http://h/", "--game-path", "g"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadSettings().baseAddress, u"http://h/");

    const std::string hard = dir.path() + "hard";
    ASSERT_EQ(::link(exe.c_str(), hard.c_str()), 0);
    const std::string before = ReadFileOrEmpty(exe);
    // A file with a second hard link is refused with exit 1, and the other name still reads as
    // before.
    ProgramResult split = Kitforge({"set", exe, "--shortcut-name", "x"});
    EXPECT_EQ(split.exitCode, 1);
    EXPECT_THAT(split.err, HasSubstr("has 2 hard links"));
    EXPECT_EQ(ReadFileOrEmpty(hard), before);
    ::unlink(hard.c_str());

    WriteSkin();
    ProgramResult setResult, packResult;
    // set and pack run at the same time on the same file. Both changes must survive, the shortcut
    // name "Both" and all 13 images, so neither run may overwrite the other's result.
    std::thread setter([&] { setResult = Kitforge({"set", exe, "--shortcut-name", "Both"}); });
    std::thread packer([&] { packResult = Kitforge({"pack", exe, dir.path() + "skin"}); });
    setter.join();
    packer.join();
    ASSERT_EQ(setResult.exitCode, 0) << setResult.err;
    ASSERT_EQ(packResult.exitCode, 0) << packResult.err;
    EXPECT_EQ(ReadSettings().shortcutName, u"Both");
    TPngPack reader;
    reader.Load(Resources(), 1);
    EXPECT_EQ(reader.index().size(), 13u);
}

// Fields a later kitforge wrote after the six addresses survive; a malformed extension is
// dropped with a warning.
TEST_F(KitforgeTest, SetKeepsFieldsItDoesNotKnow) {
    // Writes a hand-built record straight into the resources with ResourceEditor, without
    // kitforge. It is scrambled first, as ReadSettings expects.
    auto writeRecord = [&](const std::string& plain) {
        std::string record = plain;
        ScrambleSettings(record);
        ResourceEditor editor;
        ASSERT_TRUE(Ok(editor.Read(exe)));
        editor.Set(ResourceType::RCData, kSettingsResourceId, record);
        ASSERT_TRUE(Ok(editor.Write(exe)));
    };
    Settings settings;
    settings.baseAddress = u"http://h/";
    settings.gamePath = u"g";
    settings.extraFieldCount = 8;
    // Eight bytes are appended after the encoded record. After a set that adds a forum address,
    // they must come back unchanged as laterFields.
    const std::string later("\x03\0a\0b\0c\0", 8);
    writeRecord(EncodeSettingsRecord(settings) + later);
    ProgramResult set = Kitforge({"set", exe, "--forum-url", "http://forum/"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    Settings read = ReadSettings();
    EXPECT_EQ(read.forumAddress, u"http://forum/");
    EXPECT_EQ(read.laterFields, later);

    settings.extraFieldCount = 0;
    // Here the record declares no extra fields but is followed by "EXT1" and two bytes. set still
    // succeeds, warns, and drops them.
    writeRecord(EncodeSettingsRecord(settings) + "EXT1" + std::string("\x09\0", 2));
    set = Kitforge({"set", exe, "--shortcut-name", "x"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_THAT(set.err, HasSubstr("extra addresses were malformed; they are dropped"));
    EXPECT_EQ(ReadSettings().shortcutName, u"x");
}

size_t LanguageBlockSize(const ResourceModule& module) {
    size_t n = 0;
    // Counts string ids from 0 up to the first empty one, so strings 0 and 1 give 2. An empty
    // string in between would end the count early.
    while (!LoadStringResource(module, static_cast<int>(n)).empty()) {
        ++n;
    }
    return n;
}

QRgb PixelOf(const TPngPack& pack, int32_t id) {
    QImage image;
    // The image is looked up by id and only its top-left pixel is returned, which is enough for
    // the one-colour images of WritePng.
    pack.GetImage(id, image);
    return image.pixel(0, 0);
}

TEST_F(KitforgeTest, PackWritesAPackTheLauncherReads) {
    ProgramResult pack = Kitforge({"pack", exe, WriteSkin()});
    ASSERT_EQ(pack.exitCode, 0) << pack.err;
    EXPECT_EQ(pack.err, "");
    TPngPack reader;
    reader.Load(Resources(), 1);
    ASSERT_EQ(reader.index().size(), 13u);
    EXPECT_EQ(PixelOf(reader, -1), 0x80102030u);
    EXPECT_EQ(PixelOf(reader, 50), 0xFF000032u);
    EXPECT_EQ(PixelOf(reader, 155), 0xFF00009Bu);

    ProgramResult show = Kitforge({"show", exe});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("13 images"));
    // The row for image -1 must report the 6x4 size that WriteSkin gave it.
    EXPECT_THAT(show.out, testing::ContainsRegex("-1 +[0-9]+ +0  6x4\n"));
    EXPECT_THAT(show.out, HasSubstr("158x1728"));

    // ID=FILE replaces that image and keeps the others.
    ASSERT_EQ(Kitforge({"pack", exe, "50=" + WritePng("fifty.png", 1, 1, 0xFF050505),
                        "7=" + WritePng("seven.png", 1, 1, 0xFF070707)})
                  .exitCode,
              0);
    reader.Load(Resources(), 1);
    // The count is 14 = 13 + the new image 7. Image 50 was replaced in place, and -1 was kept from
    // the earlier pack.
    ASSERT_EQ(reader.index().size(), 14u);
    EXPECT_EQ(PixelOf(reader, 7), 0xFF070707u);
    EXPECT_EQ(PixelOf(reader, 50), 0xFF050505u);
    EXPECT_EQ(PixelOf(reader, -1), 0x80102030u);

    dir.Write("skin/notes.txt", "x");
    // One file in the folder that is not named <id>.png makes the whole pack fail.
    ProgramResult stray = Kitforge({"pack", exe, dir.path() + "skin"});
    EXPECT_EQ(stray.exitCode, 1);
    EXPECT_THAT(stray.err, HasSubstr("notes.txt: not named <id>.png"));
}

// A pack the launcher could not use is refused, or written with warnings under --force.
TEST_F(KitforgeTest, PackRefusesWhatTheLauncherCannotUse) {
    ASSERT_EQ(Kitforge({"pack", exe, WriteSkin()}).exitCode, 0);
    const std::string packed = ReadFileOrEmpty(exe);
    // The palette image has exactly a strip's size, 158x1728, so its format is the only thing
    // wrong with it.
    QImage palette(158, 36 * 48, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(0, 0, 0), qRgb(255, 0, 0)});
    palette.fill(1);
    const std::string palettePath = dir.path() + "palette.png";
    ASSERT_TRUE(palette.save(QString::fromStdString(palettePath), "PNG"));
    const struct {
        std::vector<std::string> args;
        const char* problem;
    } cases[] = {
        {{"--replace", "50=" + WritePng("a.png", 3, 2, 0xFF000000)},
         "the pack lacks images the launcher needs: -1, 51, 52, 53, 54, 55, 150"},
        {{"53=" + WritePng("short.png", 158, 36 * 47, 0xFF000000)},
         "image 53 (a start-button strip) is 158x1692, not 48 frames of 158x36"},
        {{"154=" + WritePng("narrow.png", 150, 36 * 48, 0xFF000000)},
         "image 154 (a start-button strip) is 150x1728"},
        {{"155=" + palettePath}, "image 155 (a start-button strip) is not a truecolour PNG"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"pack", exe};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult refused = Kitforge(args);
        EXPECT_EQ(refused.exitCode, 1) << c.problem;
        EXPECT_THAT(refused.err, HasSubstr(c.problem));
        EXPECT_THAT(refused.err, HasSubstr("--force writes it anyway"));
        // Each refusal leaves the file as packed. The same arguments with --force then succeed,
        // the problem is reported with a "warning: " prefix, and the file is restored so the next
        // case starts from the same pack.
        EXPECT_TRUE(ReadFileOrEmpty(exe) == packed) << c.problem;

        args.push_back("--force");
        ProgramResult forced = Kitforge(args);
        EXPECT_EQ(forced.exitCode, 0) << c.problem;
        EXPECT_THAT(forced.err, HasSubstr("warning: " + std::string(c.problem)));
        WriteFileOrDie(exe, packed);
    }

    // A damaged pack cannot be merged into; --replace writes a new one.
    ResourceEditor editor;
    ASSERT_TRUE(Ok(editor.Read(exe)));
    // Forty bytes of 'x' in place of pack resource 1 fail the digest check, so merging is refused
    // and --replace is needed.
    editor.Set(ResourceType::RCData, 1, std::string(40, 'x'));
    ASSERT_TRUE(Ok(editor.Write(exe)));
    ProgramResult merge = Kitforge({"pack", exe, dir.path() + "skin"});
    EXPECT_EQ(merge.exitCode, 1);
    EXPECT_THAT(merge.err, HasSubstr("its image pack is damaged: digest mismatch; --replace"));
    ASSERT_EQ(Kitforge({"pack", exe, "--replace", dir.path() + "skin"}).exitCode, 0);
    TPngPack reader;
    reader.Load(Resources(), 1);
    EXPECT_EQ(reader.index().size(), 13u);
}

TEST_F(KitforgeTest, ShowReportsADamagedPackAndRecord) {
    ResourceEditor editor;
    std::string error;
    ASSERT_TRUE(Ok(editor.Read(exe)));
    editor.Set(ResourceType::RCData, 1, std::string(40, 'x'));
    // The record is damaged as well. show still prints a section for each, but exits with 1.
    std::string record("\x7f\0", 2);  // a count of 127 in a 2-byte record
    ScrambleSettings(record);
    editor.Set(ResourceType::RCData, kSettingsResourceId, record);
    ASSERT_TRUE(Ok(editor.Write(exe)));
    ProgramResult show = Kitforge({"show", exe});
    EXPECT_EQ(show.exitCode, 1);
    EXPECT_THAT(show.out, HasSubstr("Settings record: damaged"));
    EXPECT_THAT(show.out, HasSubstr("Image pack: damaged: digest mismatch"));
    EXPECT_THAT(show.err, HasSubstr("the settings record and the image pack are damaged"));

    // Output that cannot be written is an error, not an abort.
    ProgramResult full = RunProgram(
        "/bin/sh", {"-c", std::string("'") + KITFORGE + "' show '" + exe + "' > /dev/full"});
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_THAT(full.err, HasSubstr("kitforge: "));
    EXPECT_THAT(full.err, HasSubstr("No space left on device"));

    // set replaces a damaged record when given what a new one needs.
    ProgramResult set = Kitforge({"set", exe, "--base-address", "http://h/", "--game-path", "g"});
    EXPECT_EQ(set.exitCode, 0);
    EXPECT_THAT(set.err, HasSubstr("replacing a damaged settings record"));
    EXPECT_EQ(ReadSettings().gamePath, u"g");
}

// The build's step: strings, font and form pictures into a bundle, the bundle onto a program.
TEST_F(KitforgeTest, TheBuildStepBundlesAndAttachesTheDefaults) {
    // This strings file defines ids 0 and 1, which LanguageBlockSize counts as 2 after attach.
    const std::string strings = dir.Write("strings.txt", "0 \"Cambria|Caladea\"\n1 \"one\"\n");
    const std::string font = dir.Write("font.ttf", "font bytes");
    WritePng("form/CloseBtn.Picture.png", 9, 9, 0xFF123456);
    // A non-PNG file in the pictures folder is skipped, not an error.
    dir.Write("form/readme.txt", "ignored");
    const std::string bundle = dir.path() + "bundle";
    auto bundleWith = [&](const std::string& pictures) {
        return RunProgram(KIT_EMBED_RESOURCES,
                          {"bundle", "-o", bundle, "--strings", strings, "--font",
                           "CAMBRIA=" + font, "--pictures", pictures});
    };
    ProgramResult made = bundleWith(dir.path() + "form");
    ASSERT_EQ(made.exitCode, 0) << made.err;

    Branded();
    ProgramResult attached = RunProgram(KIT_EMBED_RESOURCES, {"attach", exe, bundle});
    ASSERT_EQ(attached.exitCode, 0) << attached.err;
    ResourceModule module = Resources();
    EXPECT_EQ(module.entries().size(), 4u);  // the record is gone with the old resources
    EXPECT_EQ(LanguageBlockSize(module), 2u);
    LoadedResource res;
    // The font was bundled as CAMBRIA and is found here under the lower-case name.
    ASSERT_TRUE(Ok(LoadResource(module, ResourceType::RCData, "cambria", res)));
    EXPECT_EQ(res.bytes(), "font bytes");
    ASSERT_TRUE(Ok(LoadResource(module, ResourceType::RCData, "CloseBtn.Picture", res)));
    // The bundled picture decodes back to the colour WritePng filled it with.
    EXPECT_EQ(QImage::fromData(res.data(), static_cast<int>(res.size())).pixel(0, 0), 0xFF123456u);
    EXPECT_EQ(RunProgram(exe, {"--help"}).exitCode, 0);  // still runs

    // Pictures not rendered yet: nothing to add, no failure. A picture that is no PNG: refused.
    EXPECT_EQ(bundleWith(dir.path() + "absent").exitCode, 0);
    dir.Write("form/Bad.Picture.png", "not a png");
    ProgramResult bad = bundleWith(dir.path() + "form");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_THAT(bad.err, HasSubstr("Bad.Picture.png: not a PNG file"));
}

TEST_F(KitforgeTest, StripsRoundTripThroughTheButtonsCodec) {
    std::vector<QImage> frames;
    std::vector<std::string> args = {"strip", "encode"};
    for (int k = 0; k < 3; ++k) {
        QImage frame(5, 4, QImage::Format_ARGB32);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 5; ++x) {
                // Column 0 is fully transparent and the other columns have alpha 200, so the codec
                // must keep the alpha channel. Every pixel differs with frame, column and row.
                frame.setPixel(x, y, qRgba(40 * k + x, 7 * y, 255 - k, x == 0 ? 0 : 200));
            }
        }
        frames.push_back(frame);
        args.push_back(dir.path() + "f" + std::to_string(k) + ".png");
        ASSERT_TRUE(frame.save(QString::fromStdString(args.back()), "PNG"));
    }
    const std::string strip = dir.path() + "strip.png";
    args.insert(args.end(), {"-o", strip});
    ProgramResult encoded = Kitforge(args);
    ASSERT_EQ(encoded.exitCode, 0) << encoded.err;

    // The launcher's decoder gives the frames back; so does kitforge's.
    QImage stripImage(QString::fromStdString(strip));
    // The three 5x4 frames are stacked vertically into a 5x12 strip.
    ASSERT_EQ(stripImage.size(), QSize(5, 12));
    std::vector<QImage> decoded = DecodeFrameStrip(stripImage, 3, nullptr);
    ASSERT_EQ(decoded.size(), 3u);
    ProgramResult split =
        Kitforge({"strip", "decode", strip, "--frames", "3", "-o", dir.path() + "out"});
    ASSERT_EQ(split.exitCode, 0) << split.err;
    for (int k = 0; k < 3; ++k) {
        QImage expected = frames[k].convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(decoded[k].convertToFormat(QImage::Format_ARGB32), expected) << k;
        // kitforge names the decoded frames with a leading zero, for example out/00.png for frame
        // 0.
        QImage written(QString::fromStdString(dir.path() + "out/0" + std::to_string(k) + ".png"));
        EXPECT_EQ(written.convertToFormat(QImage::Format_ARGB32), expected) << k;
    }
}

TEST_F(KitforgeTest, StripsRefuseWhatCannotBeCoded) {
    QImage palette(2, 2, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(0, 0, 0), qRgb(255, 0, 0)});
    palette.fill(1);
    ASSERT_TRUE(palette.save(QString::fromStdString(dir.path() + "palette.png"), "PNG"));
    QImage grey(2, 2, QImage::Format_Grayscale8);
    grey.fill(Qt::gray);
    ASSERT_TRUE(grey.save(QString::fromStdString(dir.path() + "grey.png"), "PNG"));
    const std::string small = WritePng("small.png", 2, 2, 0xFF000000);
    const std::string tall = WritePng("tall.png", 2, 5, 0xFF000000);
    const std::string text = dir.Write("text.png", "no png");
    const std::string out = dir.path() + "strip.png";
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"strip", "encode", dir.path() + "palette.png", "-o", out}, "not a truecolour PNG"},
        {{"strip", "encode", dir.path() + "grey.png", "-o", out}, "not a truecolour PNG"},
        {{"strip", "encode", small, tall, "-o", out}, "frame 1 is 2x5, frame 0 is 2x2"},
        {{"strip", "encode", text, "-o", out}, "text.png: not a PNG image"},
        {{"strip", "decode", tall, "--frames", "2", "-o", dir.path() + "d"}, "tall.png: "},
        {{"strip", "decode", dir.path() + "palette.png", "--frames", "1", "-o", dir.path() + "d"},
         "not a truecolour PNG"},
    };
    for (const auto& c : cases) {
        ProgramResult result = Kitforge(c.args);
        EXPECT_EQ(result.exitCode, 1) << c.err;
        EXPECT_THAT(result.err, HasSubstr(c.err));
    }
    // No refused case may leave an output file or folder behind.
    EXPECT_FALSE(dir.Exists("strip.png"));
    EXPECT_FALSE(dir.Exists("d"));
    // A frame count of 0 is a bad argument and exits with 2.
    EXPECT_EQ(Kitforge({"strip", "decode", tall, "--frames", "0", "-o", dir.path() + "d"}).exitCode,
              2);
}

// What every packaging route does to a program: strip it. The branded launcher keeps its
// resources, runs and updates a game folder; kitforge can brand the stripped file again.
TEST_F(KitforgeTest, ABrandedLauncherSurvivesStrip) {
    TempDir repoDir, game;
    TestRepository repo(repoDir.path() + "repo");
    repo.Set("system\\game.bin", {"game", false, false, 10.0});
    repo.Publish();
    TestServer server(repo.root());
    ASSERT_EQ(Kitforge({"set", exe, "--base-address", server.BaseAddress(), "--game-path",
                        "system\\game.bin"})
                  .exitCode,
              0);
    ASSERT_EQ(Kitforge({"pack", exe, WriteSkin()}).exitCode, 0);
    // The size before stripping, used to show that strip really removed something.
    const size_t unstripped = ReadFileOrEmpty(exe).size();
    ProgramResult strip = RunProgram("/usr/bin/strip", {exe});
    ASSERT_EQ(strip.exitCode, 0) << strip.err;
    ASSERT_LT(ReadFileOrEmpty(exe).size(), unstripped);

    // Running after strip shows the resources survived: the launcher updates the game folder, and
    // the backslash path lands as system/game.bin.
    ProgramResult run = RunProgram(exe, {"--dir", game.path()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(game.Read("system/game.bin"), "game");
    ProgramResult show = Kitforge({"show", exe});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("13 images"));

    // Branded again after strip, stripped again: still its own settings.
    repo.Set("bin\\other.bin", {"other", false, false, 11.0});
    repo.Publish();
    // Only the game path changes. The base address from the first set survives in the stripped
    // file.
    ASSERT_EQ(Kitforge({"set", exe, "--game-path", "bin\\other.bin"}).exitCode, 0);
    ASSERT_EQ(RunProgram("/usr/bin/strip", {exe}).exitCode, 0);
    run = RunProgram(exe, {"--dir", game.path()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(game.Read("bin/other.bin"), "other");
    EXPECT_EQ(ReadSettings().gamePath, u"bin\\other.bin");
}

}  // namespace
