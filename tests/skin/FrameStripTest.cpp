/*
 * Tests the frame strip codec. EncodeFrameStrip stacks same-sized frames top to bottom, storing
 * frame 0 as it is and later frames as colour XORs with opaque alpha; DecodeFrameStrip splits a
 * strip back by a given frame count. The tests check the coded bytes, a PNG round trip, that
 * identical frames code to zero colour, and that both functions refuse input they cannot handle by
 * returning an empty result and filling the error text.
 */
#include <gtest/gtest.h>

#include "skin/FrameStrip.h"
#include "skin/SkinTestSupport.h"

namespace {

TEST(FrameStripTest, StoresFrameZeroThenColourXorsWithOpaqueAlpha) {
    QImage first(2, 1, QImage::Format_ARGB32);
    first.setPixel(0, 0, qRgba(0x10, 0x20, 0x30, 0x00));
    first.setPixel(1, 0, qRgba(0xFF, 0x00, 0x0F, 0x80));
    QImage second = first.copy();
    // Only pixel 0 changes; pixel 1 is the same in both frames.
    second.setPixel(0, 0, qRgba(0x11, 0x20, 0xF0, 0x00));

    QString error;
    const QImage strip = EncodeFrameStrip({first, second}, &error);
    ASSERT_FALSE(strip.isNull()) << error.toStdString();
    EXPECT_EQ(strip.size(), QSize(2, 2));
    // Frame 0 keeps its colour and alpha, even alpha 0.
    EXPECT_EQ(strip.pixel(0, 0), qRgba(0x10, 0x20, 0x30, 0x00));
    EXPECT_EQ(strip.pixel(1, 0), qRgba(0xFF, 0x00, 0x0F, 0x80));
    // 0x10 ^ 0x11 = 0x01, 0x20 ^ 0x20 = 0x00 and 0x30 ^ 0xF0 = 0xC0; alpha is stored as 0xFF,
    // since later frames must share frame 0's alpha, as the refusal cases require.
    EXPECT_EQ(strip.pixel(0, 1), qRgba(0x01, 0x00, 0xC0, 0xFF));
    // An unchanged pixel codes to zero colour, and its alpha 0x80 is not kept in the coded row.
    EXPECT_EQ(strip.pixel(1, 1), qRgba(0x00, 0x00, 0x00, 0xFF));
}

TEST(FrameStripTest, RoundTripsThroughPngFrameByFrame) {
    struct Case {
        const char* name;
        QSize size;
        int count;
        bool alpha;
    };
    for (const Case& c : {Case{"start button, RGBA", {158, 36}, 48, true},
                          Case{"opaque", {9, 5}, 7, false}, Case{"one frame", {4, 3}, 1, true}}) {
        SCOPED_TRACE(c.name);
        const std::vector<QImage> frames = PatternFrames(c.size, c.count, c.alpha);
        QString error;
        const QImage strip = EncodeFrameStrip(frames, &error);
        ASSERT_FALSE(strip.isNull()) << error.toStdString();
        // Only frames with alpha give a strip with an alpha channel.
        EXPECT_EQ(strip.hasAlphaChannel(), c.alpha);

        const QImage stored = ThroughPng(strip);
        // The decoder accepts only truecolour formats, so the PNG read-back must yield one.
        ASSERT_TRUE(IsTruecolourFormat(stored.format()));
        const std::vector<QImage> decoded = DecodeFrameStrip(stored, c.count, &error);
        ASSERT_EQ(decoded.size(), frames.size()) << error.toStdString();
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(SamePixels(frames[i], decoded[i])) << "frame " << i;
        }
    }
}

TEST(FrameStripTest, IdenticalFramesStoreZeroColourBytes) {
    const QImage frame = PatternFrame({6, 4}, 3, true);
    const QImage strip = EncodeFrameStrip({frame, frame, frame}, nullptr);
    // Three 6 x 4 frames stack to 12 rows; rows 4 to 11 hold frames 1 and 2.
    ASSERT_EQ(strip.height(), 12);
    for (int y = 4; y < 12; ++y) {
        for (int x = 0; x < 6; ++x) {
            // The mask keeps the three colour bytes and ignores the coded alpha.
            EXPECT_EQ(strip.pixel(x, y) & 0x00FFFFFFu, 0u) << x << "," << y;
        }
    }
}

TEST(FrameStripTest, DecodeRefusesWhatItCannotSplitOrXor) {
    const QImage strip = EncodeFrameStrip(PatternFrames({4, 3}, 4, true), nullptr);
    struct Case {
        const char* name;
        QImage image;
        int count;
    };
    // The strip holds four 3-row frames, 12 rows in all, so 5 does not divide it; the converted
    // formats are refused even though they hold the same picture.
    const Case cases[] = {
        {"null", QImage(), 4},
        {"zero frames", strip, 0},
        {"negative frames", strip, -2},
        {"height not divisible", strip, 5},
        {"palette", strip.convertToFormat(QImage::Format_Indexed8), 4},
        {"grey-scale", strip.convertToFormat(QImage::Format_Grayscale8), 4},
        {"16-bit", strip.convertToFormat(QImage::Format_RGBA64), 4},
        {"premultiplied", strip.convertToFormat(QImage::Format_ARGB32_Premultiplied), 4},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_TRUE(DecodeFrameStrip(c.image, c.count, &error).empty()) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

TEST(FrameStripTest, EncodeRefusesFramesItCannotCodeWithoutLoss) {
    const std::vector<QImage> good = PatternFrames({4, 3}, 3, true);
    // Copies the good frames and replaces one, so each case differs from valid input in a single
    // frame.
    auto with = [&](size_t index, QImage frame) {
        std::vector<QImage> frames = good;
        frames[index] = std::move(frame);
        return frames;
    };
    QImage otherAlpha = good[2].copy();
    // Only this pixel's alpha changes, which is enough for a refusal, since every frame's alpha
    // must equal frame 0's.
    otherAlpha.setPixel(3, 2, qRgba(1, 2, 3, 77));
    struct Case {
        const char* name;
        std::vector<QImage> frames;
    };
    // The last case shows that a frame with alpha cannot follow an opaque frame 0.
    const Case cases[] = {
        {"no frames", {}},
        {"null frame", with(1, QImage())},
        {"other size", with(1, PatternFrame({4, 4}, 1, true))},
        {"palette frame", with(0, good[0].convertToFormat(QImage::Format_Indexed8))},
        {"grey-scale frame", with(2, good[2].convertToFormat(QImage::Format_Grayscale8))},
        {"alpha differs from frame 0", with(2, otherAlpha)},
        {"transparent frame after an opaque one",
         {PatternFrame({4, 3}, 0, false), PatternFrame({4, 3}, 1, true)}},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_TRUE(EncodeFrameStrip(c.frames, &error).isNull()) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

}  // namespace
