/*
 * Checks TALProgressBar by rendering it through its paint event and comparing every pixel with
 * what a fill rectangle and a peak rectangle predict. The tests give the bar a solid background, a
 * bar image whose pixels all differ, and a solid peak, then set the direction and limits.
 * ShowsFillAndPeak rebuilds the same bar image to predict the fill pixels, so any shift or scaling
 * of the fill is caught. Other tests cover the defaults, the decoration drawn on top, alpha
 * handling, drawing without a background, and skipping composition when a new value draws the same
 * picture.
 */
#include <gtest/gtest.h>

#include <limits>

#include "skin/ALProgressBar.h"
#include "skin/SkinTestSupport.h"

namespace {

// All three solid colours have a blue other than 200, the blue of every bar pixel, so a
// background, peak or decoration pixel can never pass for fill.
const QRgb kBackground = qRgb(0, 0, 64);
const QRgb kPeak = qRgb(255, 0, 0);
const QRgb kDecoration = qRgb(255, 255, 0);

// Every pixel of the bar image differs from its neighbours, so a shifted or scaled fill shows.
QImage BarImage(QSize size) {
    QImage bar(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // Red holds the low eight bits of x, and green holds 64 per block of 256 columns plus
            // y. Pixel (300, 5) is qRgb(44, 69, 200) and (44, 5) is qRgb(44, 5, 200), so even a
            // 256-column shift changes the colour; at the tested sizes green stays at most 145.
            bar.setPixel(x, y, qRgb(x & 0xFF, (x >> 8) * 64 + y, 200));
        }
    }
    return bar;
}

// What the control shows, through its paint event.
QImage Shown(TALProgressBar& bar) {
    // Converting to RGB32 gives every pixel alpha 255, so it compares equal to the qRgb values
    // below whatever format grab returns.
    return bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Each pixel is the peak's inside `peak`, else the bar's inside `fill`, else the background's.
::testing::AssertionResult ShowsFillAndPeak(const QImage& shown, QRect fill, QRect peak) {
    const QImage bar = BarImage(shown.size());
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            // The peak wins over the fill and the fill over the background; an empty QRect
            // contains no pixel, so QRect() expects no fill or no peak.
            const QRgb expected = peak.contains(x, y)   ? kPeak
                                  : fill.contains(x, y) ? bar.pixel(x, y)
                                                        : kBackground;
            // Stops at the first wrong pixel, so a failing case reports one pixel rather than
            // thousands.
            if (shown.pixel(x, y) != expected) {
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << Hex(shown.pixel(x, y))
                       << ", expected " << Hex(expected);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Rectangle from its edges, right and bottom exclusive.
QRect Edges(int left, int top, int right, int bottom) {
    // Edges(322, 0, 336, 18) is QRect(322, 0, 14, 18); a negative left edge gives a rectangle that
    // starts off the control.
    return QRect(left, top, right - left, bottom - top);
}

TEST(ALProgressBarTest, StartsWithTheDocumentedDefaults) {
    TALProgressBar bar;
    EXPECT_EQ(bar.size(), QSize(200, 20));
    EXPECT_EQ(bar.Min(), 0);
    EXPECT_EQ(bar.Max(), 100);
    EXPECT_EQ(bar.Position(), 0);
    EXPECT_EQ(bar.Direction(), pdLeftToRight);
    EXPECT_TRUE(bar.Background().isNull() && bar.Bar().isNull() && bar.Peak().isNull() &&
                bar.Decoration().isNull());
}

TEST(ALProgressBarTest, FillsAndPlacesThePeakForEachDirectionAndLimit) {
    // With these limits, max minus min is 2^64 - 1, more than int64_t holds, yet the whole-range
    // case still expects the middle value 0 to fill 330 of 661 pixels.
    constexpr int64_t kLow = std::numeric_limits<int64_t>::min();
    constexpr int64_t kHigh = std::numeric_limits<int64_t>::max();
    const QSize wide(661, 18);  // the launcher window's bars
    const QSize tall(20, 101);
    // The fill length n is (position - min) / (max - min) of the bar's length, rounded down: 50 of
    // 100 over 661 gives 330, 25 % gives 165, and 1 of 1000 gives 0. Each expected peak starts 7
    // pixels before the fill edge, plus its offset, and is 14 long: 330 - 7 - 1 = 322 to 336, and
    // bottom to top the edge at 101 - 75 = 26 gives rows 26 - 7 + 2 = 21 to 35.
    struct Case {
        const char* name;
        QSize size;
        TProgressDirection direction;
        int64_t min, max, position;
        // Pixels expected to show the bar image; a position at or above max fills everything, and
        // one at or below min, or a max not above min, fills nothing.
        QRect fill;
        // Pixels expected to show the peak; QRect() wherever the fill is empty or full.
        QRect peak;
    };
    // Horizontal cases use a 15 x 18 peak shifted by -1; vertical ones a 20 x 15 peak shifted
    // by (-1, 2). Expected rectangles are worked out by hand.
    const Case cases[] = {
        {"window bar at 50 %: n = 330, peak n-8..n+6", wide, pdLeftToRight, 0, 100, 50,
         Edges(0, 0, 330, 18), Edges(322, 0, 336, 18)},
        {"right to left at 25 %: n = 165", wide, pdRightToLeft, 0, 100, 25, Edges(496, 0, 661, 18),
         Edges(488, 0, 502, 18)},
        {"top to bottom at 10 %: n = 10", tall, pdTopToBottom, 0, 100, 10, Edges(0, 0, 20, 10),
         Edges(-1, 5, 19, 19)},
        {"bottom to top at 75 %: n = 75", tall, pdBottomToTop, 0, 100, 75, Edges(0, 26, 20, 101),
         Edges(-1, 21, 19, 35)},
        {"a sliver: no fill yet, the peak at the start", wide, pdLeftToRight, 0, 1000, 1, QRect(),
         Edges(-8, 0, 6, 18)},
        {"beyond 32 bits: 5 GB of 10 GB", wide, pdLeftToRight, 0, 10'000'000'000, 5'000'000'000,
         Edges(0, 0, 330, 18), Edges(322, 0, 336, 18)},
        {"whole 64-bit range at its middle", wide, pdLeftToRight, kLow, kHigh, 0,
         Edges(0, 0, 330, 18), Edges(322, 0, 336, 18)},
        {"position at min", wide, pdLeftToRight, 0, 100, 0, QRect(), QRect()},
        {"position below min", wide, pdLeftToRight, 10, 100, 5, QRect(), QRect()},
        {"max equal to min", wide, pdLeftToRight, 50, 50, 60, QRect(), QRect()},
        {"max below min", wide, pdLeftToRight, 50, 10, 60, QRect(), QRect()},
        {"position at max: full, no peak", wide, pdLeftToRight, 0, 100, 100, Edges(0, 0, 661, 18),
         QRect()},
        {"position above max: full, no peak", wide, pdLeftToRight, 0, 100, 250,
         Edges(0, 0, 661, 18), QRect()},
        {"extreme values above max", tall, pdBottomToTop, kLow, 0, kHigh, Edges(0, 0, 20, 101),
         QRect()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wide cases are 661 x 18 and tall ones 20 x 101, so the shape picks the peak's size and
        // offset.
        const bool horizontal = c.size.width() > c.size.height();
        TALProgressBar bar;
        bar.SetBackground(SolidImage(c.size, kBackground));
        bar.SetBar(BarImage(c.size));
        bar.SetPeak(SolidImage(horizontal ? QSize(15, 18) : QSize(20, 15), kPeak));
        // The offset moves the peak one pixel left, which for vertical bars puts its left column
        // at -1; vertical bars also move it 2 down.
        bar.SetPeakX(-1);
        bar.SetPeakY(horizontal ? 0 : 2);
        bar.SetProgressDirection(c.direction);
        bar.SetMin(c.min);
        bar.SetMax(c.max);
        bar.SetPosition(c.position);
        EXPECT_TRUE(ShowsFillAndPeak(Shown(bar), c.fill, c.peak));
    }
}

TEST(ALProgressBarTest, DecorationIsDrawnLastWhateverThePosition) {
    TALProgressBar bar;
    bar.SetBackground(SolidImage({661, 18}, kBackground));
    bar.SetBar(BarImage({661, 18}));
    bar.SetPeak(SolidImage({15, 18}, kPeak));
    bar.SetDecoration(SolidImage({6, 4}, kDecoration));
    bar.SetDecorX(325);
    bar.SetDecorY(7);
    const QRect decoration(325, 7, 6, 4);
    // At 50 the fill edge (330) and the peak (322 to 336) both lie under the decoration; at 0
    // neither is drawn, and at 100 the fill covers it, so the decoration must stay on top in every
    // case.
    for (int64_t position : {0, 50, 100}) {
        bar.SetPosition(position);
        const QImage shown = Shown(bar);
        EXPECT_EQ(shown.pixel(325, 7), kDecoration) << position;
        // (330, 10) is the decoration's last column and row, since 325 + 6 = 331 and 7 + 4 = 11;
        // (331, 10) is the first column past it.
        EXPECT_EQ(shown.pixel(330, 10), kDecoration) << position;
        EXPECT_NE(shown.pixel(331, 10), kDecoration) << position;
        EXPECT_TRUE(decoration.contains(330, 10));
    }
}

TEST(ALProgressBarTest, BackgroundAndBarAreMadeOpaqueAndTheBackgroundSizesTheControl) {
    TALProgressBar bar;
    QImage background = SolidImage({300, 40}, qRgba(10, 20, 30, 0));
    bar.SetBackground(background);
    // Setting the background resizes the control and its back buffer to the image's size.
    EXPECT_EQ(bar.size(), QSize(300, 40));
    EXPECT_EQ(bar.BackBuffer().size(), QSize(300, 40));
    // The alpha is dropped, not composed away: the colour bytes stay as they were.
    EXPECT_EQ(bar.Background().pixel(5, 5), qRgb(10, 20, 30));
    EXPECT_EQ(bar.BackBuffer().pixel(299, 39), qRgb(10, 20, 30));

    bar.SetBar(SolidImage({300, 40}, qRgba(200, 100, 50, 10)));
    // 50 of the default 100 fills 150 of 300 columns, so column 160 still shows the background.
    bar.SetPosition(50);
    EXPECT_EQ(bar.BackBuffer().pixel(0, 0), qRgb(200, 100, 50));
    EXPECT_EQ(bar.BackBuffer().pixel(160, 0), qRgb(10, 20, 30));

    // Peak and decoration keep their alpha.
    bar.SetPeak(SolidImage({4, 4}, qRgba(1, 2, 3, 128)));
    EXPECT_EQ(qAlpha(bar.Peak().pixel(0, 0)), 128);
}

TEST(ALProgressBarTest, EmptyBarDrawsNoFillAndOldPixelsStayWhereNothingIsDrawn) {
    TALProgressBar bar;
    // Without a background, this resize is what gives the control its 100 x 10 size.
    bar.resize(100, 10);
    bar.SetBar(BarImage({100, 10}));
    // Position 80 draws bar columns 0 to 79; going back to 20 draws only the shorter fill and
    // leaves the old columns as they were.
    bar.SetPosition(80);
    bar.SetPosition(20);
    // Without a background nothing covers the part the fill has left.
    const QImage shown = Shown(bar);
    const QImage expected = BarImage({100, 10});
    EXPECT_EQ(shown.pixel(79, 5), expected.pixel(79, 5));
    // Column 80 was never drawn and reads black.
    EXPECT_EQ(shown.pixel(80, 5), qRgb(0, 0, 0));

    TALProgressBar empty;
    empty.SetBackground(SolidImage({100, 10}, kBackground));
    // Without a bar image a position draws no fill, and without a peak image no peak, so every
    // pixel is background.
    empty.SetPosition(60);
    EXPECT_TRUE(ShowsFillAndPeak(Shown(empty), QRect(), QRect()));
}

TEST(ALProgressBarTest, AValueChangeThatDrawsTheSameComposesNothing) {
    TALProgressBar bar;
    bar.SetBackground(SolidImage({661, 18}, kBackground));
    bar.SetBar(BarImage({661, 18}));
    bar.SetMax(1 << 20);
    const uint64_t before = bar.Compositions();
    // 1 MiB over 661 pixels: every 1587th value moves the fill by one pixel.
    for (int64_t position = 1; position <= 4000; ++position) {
        bar.SetPosition(position);
    }
    // From 1 to 4000 the fill width changes only at 1587 and 3173, so only a handful of
    // compositions may happen.
    EXPECT_LE(bar.Compositions() - before, 4u);
    EXPECT_EQ(bar.Position(), 4000);
    // 4000 * 661 / 1048576 is 2 in integer division, so the fill is two columns wide.
    EXPECT_TRUE(ShowsFillAndPeak(Shown(bar), QRect(0, 0, 4000 * 661 / (1 << 20), 18), QRect()));
    bar.SetPosition(1 << 20);  // full: the bar reaches the end
    EXPECT_TRUE(ShowsFillAndPeak(Shown(bar), QRect(0, 0, 661, 18), QRect()));
}

}  // namespace
