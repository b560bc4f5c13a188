// kitforge as operators run it; what it writes is read back with the launcher's own readers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <filesystem>

#include "platform/ResourceEditor.h"
#include "platform/Resources.h"
#include "platform/Text.h"
#include "skin/FrameStrip.h"
#include "skin/PngPack.h"
#include "support/RunProgram.h"
#include "support/TestSupport.h"
#include "update/Settings.h"

namespace {

using ::testing::HasSubstr;

class KitforgeTest : public ::testing::Test {
protected:
    KitforgeTest() : exe(dir.path() + "launcher") {
        std::filesystem::copy_file(LAUNCHER_CLI, exe);
        ::chmod(exe.c_str(), 0750);
    }

    static ProgramResult Kitforge(const std::vector<std::string>& args) {
        return RunProgram(KITFORGE, args);
    }

    ResourceModule Resources() const {
        ResourceModule module;
        std::string error;
        EXPECT_TRUE(module.Open(exe, error)) << error;
        return module;
    }

    Settings ReadSettings() const { return Settings(Resources(), kSettingsResourceId, 0.0); }

    std::string WritePng(const std::string& name, int width, int height, QRgb colour,
                         QImage::Format format = QImage::Format_ARGB32) const {
        QImage image(width, height, format);
        image.fill(colour);
        std::string path = dir.path() + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
        return path;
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
    EXPECT_THAT(show.out, HasSubstr("shop address     \"\" (build default)\n"));

    // Fields not given keep their value; the executable part and the other resources stay.
    ASSERT_EQ(Kitforge({"set", exe, "--no-shortcut", "1", "--discord-url", "d"}).exitCode, 0);
    s = ReadSettings();
    EXPECT_EQ(s.baseAddress, u"http://updates.example.org/g/");
    EXPECT_EQ(s.shortcutName, u"Play \u0639");
    EXPECT_TRUE(s.noShortcut);
    EXPECT_EQ(s.websiteAddress, u"http://w/");
    EXPECT_EQ(s.discordAddress, u"d");
    ResourceModule module = Resources();
    EXPECT_EQ(LoadStringResource(module, 0), "Cambria|Caladea");
    EXPECT_TRUE(module.Find(ResourceType::RCData, "CAMBRIA"));
    struct stat st;
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    show = Kitforge({"show", exe});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("base address     \"http://updates.example.org/g/\"\n"));
    EXPECT_THAT(show.out, HasSubstr("game path        \"system\\game.bin\"\n"));
    EXPECT_THAT(show.out, HasSubstr("discord address  \"d\"\n"));
    EXPECT_THAT(show.out, HasSubstr("RCDATA CAMBRIA"));
    EXPECT_THAT(show.out, HasSubstr("Image pack: none"));
}

TEST_F(KitforgeTest, SetWarnsAboutABaseAddressWithoutSlash) {
    ProgramResult set =
        Kitforge({"set", exe, "--base-address", "http://h/x", "--game-path", "game"});
    EXPECT_EQ(set.exitCode, 0);
    EXPECT_THAT(set.err, HasSubstr("warning: the base address does not end with \"/\""));
    EXPECT_EQ(ReadSettings().baseAddress, u"http://h/x");
}

TEST_F(KitforgeTest, RefusedWritesLeaveTheFileAlone) {
    const std::string before = ReadFileOrEmpty(exe);
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* err;
    } cases[] = {
        {{"set", exe, "--shortcut-name", "x"}, 1, "give at least --base-address and --game-path"},
        {{"set", exe, "--base-address", "a/", "--game-path", "g", "--no-shortcut", "2"}, 2, ""},
        {{"set", exe, "--base-address", "a/\xff", "--game-path", "g"}, 1, "not valid UTF-8"},
        {{"set", exe, "--base-address", "a/", "--game-path", std::string(70000, 'g')},
         1,
         "longer than 65535"},
        {{"set", dir.path() + "absent", "--base-address", "a/", "--game-path", "g"},
         1,
         "absent: No such file"},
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
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0] << " " << c.args.back();
        EXPECT_THAT(result.err, HasSubstr(c.err)) << c.args.back();
    }
    EXPECT_EQ(ReadFileOrEmpty(exe), before);

    // A damaged container is refused, not rewritten.
    std::string damaged = before;
    damaged[damaged.size() - 40] ^= 1;
    WriteFileOrDie(exe, damaged);
    ProgramResult set = Kitforge({"set", exe, "--base-address", "a/", "--game-path", "g"});
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_THAT(set.err, HasSubstr("damaged resource container"));
    EXPECT_EQ(Kitforge({"show", exe}).exitCode, 1);
    EXPECT_EQ(ReadFileOrEmpty(exe), damaged);
}

size_t LanguageBlockSize(const ResourceModule& module) {
    size_t n = 0;
    while (!LoadStringResource(module, static_cast<int>(n)).empty()) {
        ++n;
    }
    return n;
}

QRgb PixelOf(const TPngPack& pack, int32_t id) {
    QImage image;
    pack.GetImage(id, image);
    return image.pixel(0, 0);
}

TEST_F(KitforgeTest, PackWritesAPackTheLauncherReads) {
    WritePng("skin/-1.png", 6, 4, 0x80102030);
    WritePng("skin/50.png", 3, 2, 0xFF00FF00);
    WritePng("skin/150.png", 3, 2, 0xFF0000FF, QImage::Format_RGB32);
    ProgramResult pack = Kitforge({"pack", exe, dir.path() + "skin"});
    ASSERT_EQ(pack.exitCode, 0) << pack.err;
    TPngPack reader;
    reader.Load(Resources(), 1);
    ASSERT_EQ(reader.index().size(), 3u);
    EXPECT_EQ(PixelOf(reader, -1), 0x80102030u);
    EXPECT_EQ(PixelOf(reader, 50), 0xFF00FF00u);
    EXPECT_EQ(PixelOf(reader, 150), 0xFF0000FFu);

    ProgramResult show = Kitforge({"show", exe});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    EXPECT_THAT(show.out, HasSubstr("3 images"));
    EXPECT_THAT(show.out, testing::ContainsRegex("-1 +[0-9]+ +0  6x4\n"));

    // ID=FILE replaces the whole pack.
    ASSERT_EQ(Kitforge({"pack", exe, "7=" + WritePng("seven.png", 1, 1, 0xFF070707)}).exitCode, 0);
    reader.Load(Resources(), 1);
    ASSERT_EQ(reader.index().size(), 1u);
    EXPECT_EQ(PixelOf(reader, 7), 0xFF070707u);

    dir.Write("skin/notes.txt", "x");
    ProgramResult stray = Kitforge({"pack", exe, dir.path() + "skin"});
    EXPECT_EQ(stray.exitCode, 1);
    EXPECT_THAT(stray.err, HasSubstr("notes.txt: not named <id>.png"));
}

TEST_F(KitforgeTest, ShowReportsADamagedPackAndRecord) {
    ResourceEditor editor;
    std::string error;
    ASSERT_TRUE(editor.Read(exe, error)) << error;
    editor.Set(ResourceType::RCData, 1, std::string(40, 'x'));
    std::string record("\x7f\0", 2);  // a count of 127 in a 2-byte record
    ScrambleSettings(record);
    editor.Set(ResourceType::RCData, kSettingsResourceId, record);
    ASSERT_TRUE(editor.Write(exe, error)) << error;
    ProgramResult show = Kitforge({"show", exe});
    EXPECT_EQ(show.exitCode, 1);
    EXPECT_THAT(show.out, HasSubstr("Settings record: damaged"));
    EXPECT_THAT(show.out, HasSubstr("Image pack: damaged: digest mismatch"));
    EXPECT_THAT(show.err, HasSubstr("the settings record and the image pack are damaged"));

    // set replaces a damaged record when given what a new one needs.
    ProgramResult set = Kitforge({"set", exe, "--base-address", "a/", "--game-path", "g"});
    EXPECT_EQ(set.exitCode, 0);
    EXPECT_THAT(set.err, HasSubstr("replacing a damaged settings record"));
    EXPECT_EQ(ReadSettings().gamePath, u"g");
}

// The build's step: strings, font and form pictures into a bundle, the bundle onto a program.
TEST_F(KitforgeTest, TheBuildStepBundlesAndAttachesTheDefaults) {
    const std::string strings = dir.Write("strings.txt", "0 \"Cambria|Caladea\"\n1 \"one\"\n");
    const std::string font = dir.Write("font.ttf", "font bytes");
    WritePng("form/CloseBtn.Picture.png", 9, 9, 0xFF123456);
    dir.Write("form/readme.txt", "ignored");
    const std::string bundle = dir.path() + "bundle";
    auto bundleWith = [&](const std::string& pictures) {
        return RunProgram(KIT_EMBED_RESOURCES,
                          {"bundle", "-o", bundle, "--strings", strings, "--font",
                           "CAMBRIA=" + font, "--pictures", pictures});
    };
    ProgramResult made = bundleWith(dir.path() + "form");
    ASSERT_EQ(made.exitCode, 0) << made.err;

    ASSERT_EQ(Kitforge({"set", exe, "--base-address", "a/", "--game-path", "g"}).exitCode, 0);
    ProgramResult attached = RunProgram(KIT_EMBED_RESOURCES, {"attach", exe, bundle});
    ASSERT_EQ(attached.exitCode, 0) << attached.err;
    ResourceModule module = Resources();
    EXPECT_EQ(module.entries().size(), 4u);  // the record is gone with the old resources
    EXPECT_EQ(LanguageBlockSize(module), 2u);
    LoadedResource res;
    std::string error;
    ASSERT_TRUE(LoadResource(module, ResourceType::RCData, "cambria", res, error)) << error;
    EXPECT_EQ(res.bytes(), "font bytes");
    ASSERT_TRUE(LoadResource(module, ResourceType::RCData, "CloseBtn.Picture", res, error));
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
    ASSERT_EQ(stripImage.size(), QSize(5, 12));
    std::vector<QImage> decoded = DecodeFrameStrip(stripImage, 3, nullptr);
    ASSERT_EQ(decoded.size(), 3u);
    ProgramResult split =
        Kitforge({"strip", "decode", strip, "--frames", "3", "-o", dir.path() + "out"});
    ASSERT_EQ(split.exitCode, 0) << split.err;
    for (int k = 0; k < 3; ++k) {
        QImage expected = frames[k].convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(decoded[k].convertToFormat(QImage::Format_ARGB32), expected) << k;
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
    EXPECT_FALSE(dir.Exists("strip.png"));
    EXPECT_FALSE(dir.Exists("d"));
    EXPECT_EQ(Kitforge({"strip", "decode", tall, "--frames", "0", "-o", dir.path() + "d"}).exitCode,
              2);
}

}  // namespace
