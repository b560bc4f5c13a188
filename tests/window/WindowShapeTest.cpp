// The decisions behind the window's shape, on images and rectangles.

#include <gtest/gtest.h>

#include <QImage>

#include "window/WindowShape.h"

namespace {

// MulDiv255 rounds c * a / 255 to the nearest integer: 200 * 51 = 10200 gives 40 exactly, 128 *
// 128 = 16384 gives 64.25, so 64, and 254 * 254 = 64516 gives 253.004, so 253.
TEST(MulDivTest, RoundsToTheNearestWithHalvesUp) {
    struct Case {
        int c, a, expected;
    } cases[] = {
        {0, 0, 0},   {255, 255, 255}, {255, 0, 0},   {255, 128, 128}, {1, 128, 1},
        {1, 127, 0}, {128, 128, 64},  {200, 51, 40}, {51, 5, 1},      {3, 85, 1},
        {100, 1, 0}, {254, 254, 253}, {17, 15, 1},   {255, 1, 1},     {127, 255, 127},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MulDiv255(c.c, c.a), c.expected) << c.c << " * " << c.a << " / 255";
    }
    // Every product: the exact rule, c * a / 255 with .5 going up.
    for (int c = 0; c < 256; ++c) {
        for (int a = 0; a < 256; ++a) {
            const int twice = 2 * c * a;
            // Doubling keeps the half in integers: c = 1, a = 128 gives twice = 256, whose
            // remainder 256 is at least 255, so 1; a = 127 gives 254, so 0.
            const int expected = twice / 510 + (twice % 510 >= 255 ? 1 : 0);
            ASSERT_EQ(MulDiv255(c, a), expected) << c << ", " << a;
        }
    }
}

// Pixel 0: 200 * 51 / 255 = 40, 100 * 51 / 255 = 20, 51 * 51 / 255 = 10.2, so 10; alpha 0 clears
// every channel, and alpha 255 leaves them as they are.
TEST(PremultiplyPictureTest, MultipliesEachChannelByItsAlphaAndKeepsOpaqueColours) {
    QImage picture(3, 1, QImage::Format_ARGB32);
    picture.setPixel(0, 0, qRgba(200, 100, 51, 51));
    picture.setPixel(1, 0, qRgba(255, 255, 255, 0));
    picture.setPixel(2, 0, qRgba(10, 20, 30, 255));
    const QImage out = PremultiplyPicture(picture);
    ASSERT_EQ(out.format(), QImage::Format_ARGB32_Premultiplied);
    // The scan line is read directly, so the checks see the stored premultiplied words.
    const auto* raw = reinterpret_cast<const QRgb*>(out.constScanLine(0));
    EXPECT_EQ(raw[0], qRgba(40, 20, 10, 51));
    EXPECT_EQ(raw[1], 0u);
    EXPECT_EQ(raw[2], qRgba(10, 20, 30, 255));
}

// A format without alpha counts as alpha 255, so every pixel is opaque.
TEST(PremultiplyPictureTest, APictureWithoutAlphaIsOpaque) {
    QImage picture(4, 2, QImage::Format_RGB32);
    picture.fill(qRgb(9, 8, 7));
    const QImage out = PremultiplyPicture(picture);
    const auto* raw = reinterpret_cast<const QRgb*>(out.constScanLine(1));
    EXPECT_EQ(raw[3], qRgba(9, 8, 7, 255));
    EXPECT_EQ(OpaquePixels(picture), QRegion(0, 0, 4, 2));
}

// Alpha 1 already counts; fill(0) leaves every other pixel at alpha 0.
TEST(OpaquePixelsTest, KeepsEveryPixelWithAlphaAboveZero) {
    QImage picture(4, 4, QImage::Format_ARGB32);
    picture.fill(0);
    picture.setPixel(1, 1, qRgba(0, 0, 0, 1));
    picture.setPixel(2, 1, qRgba(0, 0, 0, 255));
    picture.setPixel(3, 3, qRgba(255, 255, 255, 128));
    QRegion expected;
    expected += QRect(1, 1, 2, 1);
    expected += QRect(3, 3, 1, 1);
    EXPECT_EQ(OpaquePixels(picture), expected);
    // An empty image gives an empty region.
    EXPECT_TRUE(OpaquePixels(QImage()).isEmpty());
}

// A 10 x 10 button picture whose top-left 2 x 2 corner has alpha 0 and whose pixel (5, 5) is
// half transparent.
QImage CornerCutPicture() {
    QImage picture(10, 10, QImage::Format_ARGB32);
    picture.fill(qRgba(50, 60, 70, 255));
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            picture.setPixel(x, y, qRgba(50, 60, 70, 0));
        }
    }
    picture.setPixel(5, 5, qRgba(50, 60, 70, 128));
    return picture;
}

// Field order as the cases use it: rectangle, visible, button, background, tag, picture; only
// buttons carry pictures.
std::vector<ShapeControl> SampleLayout() {
    ShapeControl background{{0, 0, 200, 100}, true, false, true, 0, {}};
    ShapeControl label{{10, 10, 50, 12}, true, false, false, 1, {}};
    ShapeControl hiddenButton{{100, 10, 10, 10}, false, true, false, 0, CornerCutPicture()};
    ShapeControl cutButton{{100, 50, 10, 10}, true, true, false, 0, CornerCutPicture()};
    QImage opaque(10, 10, QImage::Format_RGB32);
    opaque.fill(Qt::gray);
    ShapeControl opaqueButton{{150, 50, 10, 10}, true, true, false, 0, opaque};
    ShapeControl hiddenLabel{{10, 80, 50, 12}, false, false, false, 1, {}};
    ShapeControl untaggedLabel{{10, 60, 50, 12}, true, false, false, 0, {}};
    // A button over the label: its cut corner takes those pixels out of the label's area too.
    ShapeControl overLabel{{50, 12, 10, 10}, true, true, false, 0, CornerCutPicture()};
    return {background,   label,       hiddenButton,  cutButton,
            opaqueButton, hiddenLabel, untaggedLabel, overLabel};
}

TEST(ControlRegionTest, VisibleControlsMinusTheTransparentPixelsOfButtonsAndTheNewsRectangle) {
    const QRect news(180, 0, 100, 5);
    // The region is the visible controls, background excluded, plus the news rectangle, less the
    // alpha-0 pixels of buttons, later buttons cutting earlier controls too.
    const QRegion region = ControlRegion(news, SampleLayout());
    struct Case {
        QPoint p;
        bool inside;
        const char* why;
    } cases[] = {
        {{185, 2}, true, "the news rectangle is always part of it"},
        {{15, 15}, true, "a visible label"},
        {{105, 15}, false, "an invisible button"},
        {{100, 50}, false, "an alpha-0 pixel of a button"},
        {{101, 51}, false, "an alpha-0 pixel of a button"},
        {{102, 50}, true, "an opaque pixel of a button"},
        {{105, 55}, true, "a half-transparent pixel stays"},
        {{150, 50}, true, "a button without alpha keeps its rectangle"},
        {{15, 85}, false, "an invisible label"},
        {{15, 65}, true, "a visible label without a tag is there, but no drag area"},
        {{50, 12}, false, "a later button's alpha-0 pixel over a label"},
        {{52, 14}, true, "a later button's opaque pixel"},
        {{5, 5}, false, "the background is no control"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(region.contains(c.p), c.inside) << c.why;
    }
}

// Only visible controls with a nonzero tag that are not buttons are painted 0xFF; the label at
// 10,10 with size 50 x 12 covers x 10 to 59 and y 10 to 21, hence the checks at 59 and 60.
TEST(HitMaskTest, MarksVisibleTaggedControlsThatAreNotButtons) {
    const QImage mask = HitMask({200, 100}, SampleLayout());
    ASSERT_EQ(mask.format(), QImage::Format_Grayscale8);
    ASSERT_EQ(mask.size(), QSize(200, 100));
    auto white = [&](int x, int y) { return mask.constScanLine(y)[x] == 0xFF; };
    EXPECT_TRUE(white(10, 10));
    EXPECT_TRUE(white(59, 21));
    EXPECT_FALSE(white(60, 21));
    EXPECT_FALSE(white(15, 85)) << "invisible";
    EXPECT_FALSE(white(15, 65)) << "tag 0";
    EXPECT_FALSE(white(102, 52)) << "a button";
    EXPECT_FALSE(white(5, 5)) << "the background has tag 0";
}

// For a press that reaches the window: a press on a visible button never does (the button takes
// it), which the window's own test shows.
TEST(IsDragAreaTest, DragsFromMarkedAreasAndFromThePictureOutsideTheControls) {
    // A press drags where the mask is white or where the point lies outside the region: (50, 12)
    // is cut from the region but white in the mask, while the news rectangle and an untagged label
    // are in the region and not white.
    const std::vector<ShapeControl> layout = SampleLayout();
    const QRegion region = ControlRegion(QRect(180, 0, 100, 5), layout);
    const QImage mask = HitMask({200, 100}, layout);
    struct Case {
        QPoint p;
        bool drag;
        const char* why;
    } cases[] = {
        {{15, 15}, true, "a label"},
        {{50, 12}, true, "the label under that button's alpha-0 corner"},
        {{102, 52}, false, "a button"},
        {{100, 50}, true, "an alpha-0 pixel of a button: the picture beneath"},
        {{185, 2}, false, "the news rectangle"},
        {{15, 65}, false, "a control without a tag"},
        {{5, 95}, true, "the picture"},
        {{105, 15}, true, "where an invisible button would be"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsDragArea(mask, region, c.p), c.drag) << c.why;
    }
}

}  // namespace
