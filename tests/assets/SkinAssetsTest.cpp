// The rendered default skin: every picture the window and the image pack expect, with the size
// and colour type the controls take as they are, and the properties the window relies on.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kSkinDir = SKIN_DIR;
constexpr int kFrames = 48;
constexpr int kRgb = 2;   // PNG colour type: truecolour
constexpr int kRgba = 6;  // PNG colour type: truecolour with alpha
constexpr int kVisibleAlpha = 16;

struct PngHeader {
    bool valid = false;
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 0;
    int colourType = -1;
};

// Width, height, bit depth and colour type from the IHDR chunk, which a PNG must start with.
PngHeader ReadPngHeader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char b[26] = {};
    PngHeader header;
    if (!in.read(reinterpret_cast<char*>(b), sizeof b)) {
        return header;
    }
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!std::equal(kSignature, kSignature + 8, b) || std::string(b + 12, b + 16) != "IHDR") {
        return header;
    }
    auto be32 = [&](int at) {
        return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
               uint32_t(b[at + 3]);
    };
    header.valid = true;
    header.width = be32(16);
    header.height = be32(20);
    header.bitDepth = b[24];
    header.colourType = b[25];
    return header;
}

QImage Load(const std::string& relative) {
    return QImage(QString::fromStdString(kSkinDir + "/" + relative))
        .convertToFormat(QImage::Format_ARGB32);
}

std::string FramePath(int id, int frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frames/%d/%02d.png", id, frame);
    return name;
}

struct Expected {
    std::string path;
    uint32_t width;
    uint32_t height;
    int colourType;
};

const int kStartIds[] = {53, 54, 55, 153, 154, 155};

std::vector<Expected> AllPictures() {
    std::vector<Expected> all = {
        {"pack/-1.png", 849, 645, kRgba},
    };
    for (std::string bar : {"file_progress", "total_progress"}) {
        all.push_back({"form/" + bar + ".Background.png", 661, 18, kRgb});
        all.push_back({"form/" + bar + ".Bar.png", 661, 18, kRgb});
        all.push_back({"form/" + bar + ".Peak.png", 15, 18, kRgba});
    }
    const std::vector<std::string> linkStates = {"Picture", "OverPict", "DownPict", "UpPict"};
    struct Button {
        std::string name;
        uint32_t width, height;
        int colourType;
        std::vector<std::string> states;
    };
    const std::vector<Button> buttons = {
        {"CloseBtn", 9, 9, kRgba, linkStates},
        {"MinBtn", 9, 9, kRgba, linkStates},
        {"WebsiteBtn", 19, 18, kRgba, linkStates},
        {"DiscordBtn", 18, 18, kRgba, linkStates},
        {"FbBtn", 15, 16, kRgb, {"OverPict", "DownPict", "UpPict"}},
        {"AccountBtn", 18, 18, kRgba, {"OverPict", "DownPict", "UpPict"}},
        {"engBtn", 19, 12, kRgba, {"Picture", "OverPict", "DownPict", "UpPict", "DisPict"}},
        {"secondlangBtn", 19, 12, kRgba, {"Picture", "OverPict", "DownPict", "UpPict", "DisPict"}},
    };
    for (const Button& b : buttons) {
        for (const std::string& state : b.states) {
            all.push_back(
                {"form/" + b.name + "." + state + ".png", b.width, b.height, b.colourType});
        }
    }
    for (int id : {50, 51, 52, 150, 151, 152}) {
        all.push_back({"pack/" + std::to_string(id) + ".png", 121, 16, kRgba});
    }
    for (int id : kStartIds) {
        for (int k = 0; k < kFrames; ++k) {
            all.push_back({FramePath(id, k), 158, 36, kRgba});
        }
#ifdef SKIN_HAS_STRIPS
        all.push_back({"pack/" + std::to_string(id) + ".png", 158, 36 * kFrames, kRgba});
#endif
    }
    return all;
}

TEST(SkinAssets, EveryPictureHasTheSizeAndColourTypeItsControlTakes) {
    for (const Expected& e : AllPictures()) {
        SCOPED_TRACE(e.path);
        PngHeader h = ReadPngHeader(kSkinDir + "/" + e.path);
        ASSERT_TRUE(h.valid) << "missing or not a PNG";
        EXPECT_EQ(h.width, e.width);
        EXPECT_EQ(h.height, e.height);
        EXPECT_EQ(h.bitDepth, 8);
        EXPECT_EQ(h.colourType, e.colourType);
    }
}

// The foreground window shows pure white as see-through, so a white pixel in any picture would
// punch a hole into the launcher. Fringe pixels with next to no alpha are left out: their colour
// is a rounding artefact of un-premultiplying and cannot be seen. (Strips are XOR-coded, so only
// their frames hold real colours.)
TEST(SkinAssets, NoPictureHasAVisiblePureWhitePixel) {
    for (const Expected& e : AllPictures()) {
        if (e.path.rfind("pack/", 0) == 0 && e.height == 36u * kFrames) {
            continue;
        }
        SCOPED_TRACE(e.path);
        QImage image = Load(e.path);
        ASSERT_FALSE(image.isNull());
        int whites = 0;
        for (int y = 0; y < image.height(); ++y) {
            const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(row[x]) >= kVisibleAlpha && (row[x] & 0xffffff) == 0xffffff) {
                    ++whites;
                }
            }
        }
        EXPECT_EQ(whites, 0);
    }
}

// The background's alpha shapes the window: clear outside the panel, soft at its edge, and
// opaque under every visible control, whose texts and pictures are drawn over it.
TEST(SkinAssets, BackgroundIsOpaqueUnderTheControlsAndClearOutside) {
    QImage bg = Load("pack/-1.png");
    ASSERT_EQ(bg.size(), QSize(849, 645));
    for (QPoint corner : {QPoint(0, 0), QPoint(848, 0), QPoint(0, 644), QPoint(848, 644)}) {
        EXPECT_EQ(qAlpha(bg.pixel(corner)), 0) << corner.x() << "," << corner.y();
    }
    bool soft = false;
    for (int y = 600; y < 645 && !soft; ++y) {
        int a = qAlpha(bg.pixel(424, y));
        soft = a > 0 && a < 255;
    }
    EXPECT_TRUE(soft) << "no shadow below the panel";

    const struct {
        const char* name;
        QRect rect;
    } controls[] = {
        {"file_progress", {94, 468, 661, 18}},   {"total_progress", {94, 500, 661, 18}},
        {"CloseBtn", {778, 150, 9, 9}},          {"MinBtn", {760, 149, 9, 9}},
        {"downloadStatus", {601, 487, 155, 12}}, {"StartBtn", {346, 549, 158, 36}},
        {"FullCheckBtn", {634, 518, 121, 16}},   {"lblStatus", {94, 515, 542, 17}},
        {"speedStatus", {631, 455, 125, 12}},    {"fileProgress", {94, 451, 120, 17}},
        {"totalProgress", {94, 483, 120, 17}},   {"WebsiteBtn", {699, 543, 19, 18}},
        {"DiscordBtn", {737, 543, 18, 18}},
    };
    for (const auto& c : controls) {
        int translucent = 0;
        for (int y = c.rect.top(); y <= c.rect.bottom(); ++y) {
            for (int x = c.rect.left(); x <= c.rect.right(); ++x) {
                translucent += qAlpha(bg.pixel(x, y)) != 255;
            }
        }
        EXPECT_EQ(translucent, 0) << c.name;
    }
}

// A strip keeps only its first frame's alpha, so an animation whose alpha moved would decode
// wrongly. The animations must also move at all: a frame parameter that failed to reach the
// picture would leave 48 identical frames.
TEST(SkinAssets, StartButtonFramesShareTheirAlphaAndTheLitStatesMove) {
    for (int id : kStartIds) {
        SCOPED_TRACE(id);
        QImage first = Load(FramePath(id, 0));
        ASSERT_FALSE(first.isNull());
        bool moves = false;
        for (int k = 1; k < kFrames; ++k) {
            QImage frame = Load(FramePath(id, k));
            ASSERT_EQ(frame.size(), first.size()) << "frame " << k;
            int alphaDiffers = 0;
            for (int y = 0; y < frame.height(); ++y) {
                for (int x = 0; x < frame.width(); ++x) {
                    alphaDiffers += qAlpha(frame.pixel(x, y)) != qAlpha(first.pixel(x, y));
                }
            }
            EXPECT_EQ(alphaDiffers, 0) << "frame " << k;
            moves = moves || frame != first;
        }
        EXPECT_TRUE(moves);
    }
}

}  // namespace
