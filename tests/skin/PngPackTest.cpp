/*
 * Checks TPngPack and the pack codec through module resources: each test builds a pack with
 * EncodePngPack or ScramblePngPack, wraps it as RCDATA 1 of a PackFile, loads it, and then reads
 * the index and the decoded images. The helpers write the raw layout the damaged cases rely on: a
 * 20-byte digest plus 12-byte little-endian records of id, aux and offset next to the PNG bytes.
 * Loads that must fail run under an ExitHookCatcher, so the process exit they request comes back
 * as an exit code.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "platform/Exception.h"
#include "platform/ResourceEditor.h"
#include "platform/Resources.h"
#include "skin/PngPack.h"
#include "support/TestSupport.h"

namespace {

// Encodes a solid width×height ARGB32 image as PNG file bytes; EXPECT_TRUE rather than ASSERT,
// since gtest's fatal assertions can only return from void functions.
std::string Png(int width, int height, QRgb colour) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return bytes.toStdString();
}

// Appends the low byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void PutU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// One 12-byte index record; a negative offset such as -5 is stored as the pattern 0xFFFFFFFB,
// which the negative-offset case expects to be rejected as outside the images.
std::string Record(int32_t id, uint32_t aux, int32_t offset) {
    std::string out;
    PutU32(out, static_cast<uint32_t>(id));
    PutU32(out, aux);
    PutU32(out, static_cast<uint32_t>(offset));
    return out;
}

// A module file whose RCDATA 1 holds `resource` (or none).
class PackFile : public ResourceFile {
public:
    explicit PackFile(std::optional<std::string> resource) : ResourceFile(Contents(resource)) {}

private:
    // RCDATA 2 is always present, so a missing RCDATA 1 is tested on a module that still holds
    // other resources.
    static std::vector<std::pair<int, std::string>> Contents(std::optional<std::string> resource) {
        std::vector<std::pair<int, std::string>> rcdata = {{2, "other"}};
        if (resource) {
            rcdata.emplace_back(1, *resource);
        }
        return rcdata;
    }
};

// Decodes image `id` and returns its top-left pixel; the test images are solid, so that pixel
// stands for the whole image.
QRgb PixelOf(const TPngPack& pack, int32_t id) {
    QImage image;
    pack.GetImage(id, image);
    return image.pixel(0, 0);
}

TEST(PngPackTest, LoadsImagesById) {
    const std::string background = Png(7, 5, 0x80102030);
    PackFile file(EncodePngPack(
        {{-1, background}, {50, Png(3, 2, 0xFF00FF00)}, {150, Png(2, 2, 0xFF0000FF)}}));
    TPngPack pack;
    pack.Load(file.module(), 1);
    ASSERT_EQ(pack.index().size(), 3u);
    // Read from the last record backwards.
    EXPECT_EQ(pack.index()[0].id, 150);
    EXPECT_EQ(pack.index()[2].id, -1);
    // The first image sits at offset 0, and its aux equals that PNG's byte count.
    EXPECT_EQ(pack.index()[2].offset, 0);
    EXPECT_EQ(pack.index()[2].aux, background.size());

    QImage image;
    pack.GetImage(-1, image);
    EXPECT_EQ(image.size(), QSize(7, 5));
    // The bottom-right pixel keeps alpha 0x80 unchanged, so the straight ARGB value survives
    // decoding.
    EXPECT_EQ(image.pixel(6, 4), 0x80102030u);
    EXPECT_EQ(PixelOf(pack, 50), 0xFF00FF00u);
    EXPECT_EQ(PixelOf(pack, 150), 0xFF0000FFu);

    // A null name keeps the pack; loading again gives the same index and images.
    pack.Load(file.module(), std::nullopt);
    EXPECT_EQ(pack.index().size(), 3u);
    pack.Load(file.module(), 1);
    EXPECT_EQ(pack.index().size(), 3u);
    EXPECT_EQ(PixelOf(pack, 50), 0xFF00FF00u);
}

TEST(PngPackTest, OneImageAndRepeatedIds) {
    PackFile single(EncodePngPack({{7, Png(1, 1, 0xFF111111)}}));
    TPngPack pack;
    pack.Load(single.module(), 1);
    ASSERT_EQ(pack.index().size(), 1u);
    // A lone record must also be the record of offset 0.
    EXPECT_EQ(pack.index()[0].offset, 0);

    // Id 50 appears twice; the lookup has to give the record stored later.
    PackFile twice(EncodePngPack(
        {{50, Png(1, 1, 0xFF000001)}, {51, Png(1, 1, 0xFF000002)}, {50, Png(1, 1, 0xFF000003)}}));
    pack.Load(twice.module(), 1);
    EXPECT_EQ(PixelOf(pack, 50), 0xFF000003u);  // the record stored later
}

TEST(PngPackTest, MissingIdOrUndecodableImageLeavesTheTargetAlone) {
    // Image 9's record points at bytes that are no PNG; the digest is still right.
    const std::string png = Png(2, 2, 0xFFABCDEF);
    // The images region is the PNG plus eight stray bytes, and record 9 points at those bytes;
    // ScramblePngPack adds a matching digest, so only decoding fails.
    std::string plain = png + "garbage!" + Record(1, 0, 0) + Record(9, 0, png.size());
    PackFile file(ScramblePngPack(plain));
    TPngPack pack;
    pack.Load(file.module(), 1);
    // A red 4×4 target that both failed lookups must leave as it was.
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    const QImage before = image;
    try {
        pack.GetImage(3, image);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "No such image!");
    }
    EXPECT_THROW(pack.GetImage(9, image), Exception);
    EXPECT_EQ(image, before);
}

// Returns the code of a process exit requested during Load, or -1 when Load returns normally; the
// pack lives inside the try, so its destruction is covered too.
int ExitCodeOfLoad(const std::optional<std::string>& resource) {
    PackFile file(resource);
    ExitHookCatcher catcher;
    try {
        TPngPack pack;
        pack.Load(file.module(), 1);
    } catch (const ProcessExitRequested& exit) {
        return exit.code;
    }
    return -1;
}

TEST(PngPackTest, MissingOrDamagedPacksEndTheProcess) {
    const std::string png = Png(2, 2, 0xFF000000);
    const struct {
        const char* name;
        std::optional<std::string> resource;
        const char* reason;  // what DecodePngPack says, for the damaged ones
    } cases[] = {
        {"no resource", std::nullopt, nullptr},
        {"empty", std::string(), "cannot hold"},
        {"digest only", std::string(20, '\0'), "cannot hold"},
        {"one byte short of a record", std::string(31, '\0'), "cannot hold"},
        {"record without images", ScramblePngPack(Record(1, 0, 0)), "outside"},
        {"offset beyond the images", ScramblePngPack(png + Record(1, 0, 0) + Record(2, 0, 999)),
         "outside"},
        {"offset into the index", ScramblePngPack(png + Record(1, 0, 0) + Record(2, 0, png.size())),
         "outside"},
        {"negative offset", ScramblePngPack(png + Record(1, 0, 0) + Record(2, 0, -5)), "outside"},
        {"no record of offset 0", ScramblePngPack(png + Record(1, 0, 4) + Record(2, 0, 8)),
         "no record of offset 0"},
    };
    // Every case must end the process with code 1; cases with a reason are also decoded directly
    // to check the message and that both outputs stay empty on failure.
    for (const auto& c : cases) {
        EXPECT_EQ(ExitCodeOfLoad(c.resource), 1) << c.name;
        if (c.reason) {
            std::string data;
            std::vector<PackEntry> index;
            Status status = DecodePngPack(*c.resource, data, index);
            EXPECT_FALSE(status.ok());
            EXPECT_NE(status.ToString().find(c.reason), std::string::npos)
                << c.name << ": " << status.ToString();
            EXPECT_TRUE(data.empty() && index.empty()) << c.name;
        }
    }
}

TEST(PngPackTest, AnyFlippedByteEndsTheProcess) {
    // A two-image pack that loads cleanly; flipping the lowest bit of any single byte, digest,
    // record or image, must make Load end the process.
    const std::string good = EncodePngPack({{-1, Png(3, 3, 0x80FFFFFF)}, {50, Png(1, 2, 0)}});
    ASSERT_EQ(ExitCodeOfLoad(good), -1);
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        bad[i] ^= 0x01;
        EXPECT_EQ(ExitCodeOfLoad(bad), 1) << "byte " << i;
    }
}

}  // namespace
