/*
 * Tests TImgBtn, a button that shows one of four frame-strip pictures, one per ButtonState, and
 * steps through their frames on timer ticks. Helpers encode frames into a PNG strip and load it as
 * a TPicture, build buttons with the timer stopped so the tests call OnTimer themselves, and send
 * synthetic mouse, enter and leave events. The tests cover splitting strips into ready frames, the
 * state table driven by mouse events and ticks, message boxes for size mismatches, which picture
 * formats are split, that strips never resize the button, frame count changes, the real timer, and
 * refusal of change notifications from foreign pictures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>

#include <functional>
#include <memory>

#include "platform/Exception.h"
#include "skin/FrameStrip.h"
#include "skin/ImgBtn.h"
#include "skin/SkinTestSupport.h"
#include "support/TestSupport.h"

namespace {

const QSize kStartFrame(158, 36);

// The PNG file a pack would hold for these frames, read back as the window reads it.
TPicture StripPicture(const std::vector<QImage>& frames) {
    QString error;
    const QImage strip = EncodeFrameStrip(frames, &error);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_FALSE(strip.isNull()) << error.toStdString();
    return TPicture::FromData(FileBytes(strip, "PNG"));
}

// A button set up as the window sets up its buttons; ticks are driven by the test.
std::unique_ptr<TImgBtn> Button(const char* name, QSize size, uint32_t framesCount) {
    auto button = std::make_unique<TImgBtn>();
    button->setObjectName(name);
    button->SetAutoSize(true);
    button->resize(size);
    // The count splits each strip against the button's current size, so a 36-row button with 48
    // frames expects 1728 rows.
    button->SetFramesCount(framesCount);
    // Interval 0 stops the timer, so frames advance only when a test calls OnTimer.
    button->SetInterval(0);
    return button;
}

void SendMouse(TImgBtn& button, QEvent::Type type, Qt::MouseButton which, QPoint at) {
    // A press reports its button as held; after a release none is.
    const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? which : Qt::NoButton;
    // The global position comes from mapToGlobal so that it agrees with the local one.
    QMouseEvent event(type, at, button.mapToGlobal(at), which, held, Qt::NoModifier);
    QApplication::sendEvent(&button, &event);
}
void Press(TImgBtn& b, Qt::MouseButton which = Qt::LeftButton) {
    SendMouse(b, QEvent::MouseButtonPress, which, {2, 2});
}
void Release(TImgBtn& b, Qt::MouseButton which = Qt::LeftButton, QPoint at = {2, 2}) {
    SendMouse(b, QEvent::MouseButtonRelease, which, at);
}
void Enter(TImgBtn& b) {
    // Local, window and screen positions, all inside the button.
    QEnterEvent event(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(&b, &event);
}
void Leave(TImgBtn& b) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&b, &event);
}

TEST(ImgBtnTest, PlaysAStripFrameByFrameFromReadyFrames) {
    const std::vector<QImage> frames = PatternFrames(kStartFrame, 48, true);
    auto button = Button("StartBtn", kStartFrame, 48);
    button->SetUpPict(StripPicture(frames));
    // A reference to the button's own vector, read again after the ticks below.
    const std::vector<QImage>& up = button->Frames(ButtonState::Up);
    ASSERT_EQ(up.size(), 48u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(SamePixels(frames[i], up[i])) << "frame " << i;
    }

    // Cache keys are taken only after this tick, because it replaces the frames checked above.
    button->OnTimer();  // the first tick splits all four pictures once more
    std::vector<qint64> ready;
    for (const QImage& frame : up) {
        ready.push_back(frame.cacheKey());
    }
    // The first tick showed frame 0, so tick t shows frame t % 48; 98 ticks wrap past frame 47
    // twice.
    for (int tick = 1; tick < 2 * 48 + 3; ++tick) {
        button->OnTimer();
        // A tick shows the ready frame itself: nothing is decoded or copied.
        ASSERT_EQ(button->Picture().cacheKey(), ready[tick % 48]) << "tick " << tick;
    }
    EXPECT_EQ(up.size(), 48u);
    EXPECT_EQ(up[47].cacheKey(), ready[47]);
    EXPECT_EQ(button->size(), kStartFrame);
}

TEST(ImgBtnTest, WalksTheStateTableWithMouseEventsAndTicks) {
    // Four three-frame strips; each frame one colour that names its state and index.
    auto colour = [](ButtonState state, int frame) {
        // Frame 2 of any state has green 30 + 2 * 80 = 190, so the first pixel alone tells which
        // state and frame are shown.
        return qRgb(40 + int(state) * 60, 30 + frame * 80, 7);
    };
    auto button = Button("FullCheckBtn", {6, 4}, 3);
    auto strip = [&](ButtonState state) {
        std::vector<QImage> frames;
        for (int i = 0; i < 3; ++i) {
            frames.push_back(SolidImage({6, 4}, colour(state, i)));
        }
        return StripPicture(frames);
    };
    button->SetOverPict(strip(ButtonState::Over));
    button->SetDownPict(strip(ButtonState::Down));
    button->SetUpPict(strip(ButtonState::Up));
    button->SetDisPict(strip(ButtonState::Disabled));
    int clicks = 0;
    // Counts clicks to check that only a left release over the button clicks.
    QObject::connect(button.get(), &TImgBtn::clicked, [&] { ++clicks; });

    using S = ButtonState;
    struct Step {
        const char* what;
        std::function<void(TImgBtn&)> act;
        S state;
        int frame;  // of `state`, shown after the step
        bool pressed;
        int clicks;
    };
    auto tick = [](TImgBtn& b) { b.OnTimer(); };
    // A tick shows the current frame and then advances it, while a state change shows the current
    // frame without advancing. The first tick shows frame 0, enter shows Over at 1, and the tick
    // while pressed shows 1 and moves on to 2, which the release shows. A release over the button
    // gives Up, not Over; a release after a leave gives Up without a click. Right-button events,
    // and any input while disabled, change nothing.
    const Step steps[] = {
        {"first tick", tick, S::Up, 0, false, 0},
        {"enter", Enter, S::Over, 1, false, 0},
        {"leave", Leave, S::Up, 1, false, 0},
        {"enter again", Enter, S::Over, 1, false, 0},
        {"left press", [](TImgBtn& b) { Press(b); }, S::Down, 1, true, 0},
        {"leave while pressed", Leave, S::Down, 1, true, 0},
        {"enter while pressed", Enter, S::Down, 1, true, 0},
        {"tick while pressed", tick, S::Down, 1, true, 0},
        {"release over the button", [](TImgBtn& b) { Release(b); }, S::Up, 2, false, 1},
        {"tick: Up although still over", tick, S::Up, 2, false, 1},
        {"right press", [](TImgBtn& b) { Press(b, Qt::RightButton); }, S::Up, 2, false, 1},
        {"right release", [](TImgBtn& b) { Release(b, Qt::RightButton); }, S::Up, 2, false, 1},
        {"left press at frame 0", [](TImgBtn& b) { Press(b); }, S::Down, 0, true, 1},
        {"leave", Leave, S::Down, 0, true, 1},
        {"release outside: no click",
         [](TImgBtn& b) {
             Release(b, Qt::LeftButton, {50, 50});
         },
         S::Up, 0, false, 1},
        {"disable", [](TImgBtn& b) { b.SetEnabled(false); }, S::Disabled, 0, false, 1},
        {"press while disabled", [](TImgBtn& b) { Press(b); }, S::Disabled, 0, false, 1},
        {"enter while disabled", Enter, S::Disabled, 0, false, 1},
        {"release while disabled", [](TImgBtn& b) { Release(b); }, S::Disabled, 0, false, 1},
        {"tick while disabled", tick, S::Disabled, 0, false, 1},
        {"next tick animates it", tick, S::Disabled, 1, false, 1},
        {"enable", [](TImgBtn& b) { b.SetEnabled(true); }, S::Up, 2, false, 1},
        {"enter after enabling", Enter, S::Over, 2, false, 1},
    };
    EXPECT_TRUE(button->Picture().isNull()) << "nothing is shown before the first tick";
    for (const Step& step : steps) {
        step.act(*button);
        EXPECT_EQ(button->State(), step.state) << step.what;
        EXPECT_EQ(button->Pressed(), step.pressed) << step.what;
        EXPECT_EQ(clicks, step.clicks) << step.what;
        EXPECT_EQ(button->Picture().size(), QSize(6, 4)) << step.what;
        EXPECT_EQ(Hex(button->Picture().pixel(0, 0)), Hex(colour(step.state, step.frame)))
            << step.what;
    }
}

TEST(ImgBtnTest, StripsThatDoNotFitShowTheSizesInABox) {
    // The caption gives the picture's size and then the size the strip needs: 48 frames of 36 rows
    // need 1728 rows, and a one-frame CloseBtn needs 9 x 9.
    struct Case {
        const char* name;
        QSize control;
        uint32_t framesCount;
        QSize picture;
        std::string caption;
    };
    const Case cases[] = {
        {"StartBtn", kStartFrame, 48, {158, 1700}, "158x1700; 158x1728"},
        {"CloseBtn", {9, 9}, 1, {10, 10}, "10x10; 9x9"},
    };
    for (const Case& c : cases) {
        MessageBoxRecorder recorder;
        auto button = Button(c.name, c.control, c.framesCount);
        // A plain image rather than a loaded PNG, yet its size mismatch is reported as soon as it
        // is set.
        button->SetUpPict(TPicture(PatternFrame(c.picture, 0, true)));
        ASSERT_EQ(recorder.boxes().size(), 1u) << c.name;
        const auto box = recorder.boxes()[0];
        // The text names the button by its object name.
        EXPECT_EQ(box.text, std::string("Wymiarowości się nie zgadzają w \"") + c.name + "\".");
        EXPECT_EQ(box.caption, c.caption);
        EXPECT_EQ(box.icon, MessageIcon::None);
        // After a mismatch, the state has no frames.
        EXPECT_TRUE(button->Frames(ButtonState::Up).empty()) << c.name;

        // The first tick splits the pictures again and meets the same mismatch once more;
        // later ticks decode nothing and stay quiet.
        button->OnTimer();
        button->OnTimer();
        // One box comes from setting the picture and one from the first tick; the second tick adds
        // none.
        EXPECT_EQ(recorder.boxes().size(), 2u) << c.name;
    }
}

TEST(ImgBtnTest, OnlyTruecolourPngStripsAreSplitAndRefusalsAreSilent) {
    const QSize frame(6, 4);
    const QImage strip = EncodeFrameStrip(PatternFrames(frame, 3, true), nullptr);
    QByteArray greyAlpha;
    // Hand-made pixel data of two bytes per pixel, grey then alpha, for the 6 x 12 pixels of a
    // three-frame strip.
    for (int i = 0; i < 6 * 12; ++i) {
        greyAlpha += char(i * 3);
        greyAlpha += char(255 - i);
    }
    struct Case {
        const char* name;
        TPicture picture;
        size_t frames;
    };
    const Case cases[] = {
        {"truecolour PNG", TPicture::FromData(FileBytes(strip, "PNG")), 3},
        {"truecolour without alpha",
         TPicture::FromData(FileBytes(strip.convertToFormat(QImage::Format_RGB32), "PNG")), 3},
        {"palette PNG",
         TPicture::FromData(FileBytes(strip.convertToFormat(QImage::Format_Indexed8), "PNG")), 0},
        {"grey-scale PNG",
         TPicture::FromData(FileBytes(strip.convertToFormat(QImage::Format_Grayscale8), "PNG")), 0},
        {"grey-scale PNG with alpha", TPicture::FromData(HandMadePng({6, 12}, 4, greyAlpha)), 0},
        {"16-bit PNG",
         TPicture::FromData(FileBytes(strip.convertToFormat(QImage::Format_RGBA64), "PNG")), 0},
        {"not a PNG", TPicture::FromData(FileBytes(strip, "BMP")), 0},
        {"a single frame of the control's size", TPicture(PatternFrame(frame, 0, true)), 0},
    };
    MessageBoxRecorder recorder;
    for (const Case& c : cases) {
        // Each picture holds data, so zero frames means the button refused it, not that nothing
        // was given.
        ASSERT_FALSE(c.picture.IsEmpty()) << c.name;
        auto button = Button("StartBtn", frame, 3);
        // Setting the picture splits it at once, before any tick.
        button->SetDownPict(c.picture);
        EXPECT_EQ(button->Frames(ButtonState::Down).size(), c.frames) << c.name;
    }
    // Unlike a size mismatch, none of these refusals opens a message box.
    EXPECT_TRUE(recorder.boxes().empty());
}

TEST(ImgBtnTest, AStripNeverResizesTheButtonItAnimates) {
    const std::vector<QImage> frames = PatternFrames(kStartFrame, 48, true);
    const TPicture strip = StripPicture(frames);
    auto button = Button("StartBtn", kStartFrame, 48);
    button->SetDisPict(strip);
    // SetPicture with a strip shows its frame 0 and keeps the 158 x 36 size instead of the strip's
    // 158 x 1728.
    button->SetPicture(strip);  // the window shows the language's picture at once
    EXPECT_EQ(button->size(), kStartFrame);
    EXPECT_TRUE(SamePixels(frames[0], button->Picture()));

    for (int i = 0; i < 5; ++i) {
        button->OnTimer();
    }
    // Five ticks showed frames 0 to 4, so disabling shows frame 5 of the disabled strip.
    button->SetEnabled(false);
    EXPECT_EQ(button->size(), kStartFrame);
    EXPECT_TRUE(SamePixels(frames[5], button->Picture()));

    MessageBoxRecorder recorder;
    // The same strip set as Up splits into all 48 frames without a box.
    button->SetUpPict(strip);
    EXPECT_EQ(button->Frames(ButtonState::Up).size(), 48u);
    EXPECT_TRUE(recorder.boxes().empty());

    // A picture that is not a strip of its frames sizes an AutoSize button as usual.
    auto close = Button("CloseBtn", {105, 105}, 1);
    close->SetPicture(TPicture(PatternFrame({9, 9}, 0, true)));
    // The 9 x 9 picture replaces the 105 x 105 size.
    EXPECT_EQ(close->size(), QSize(9, 9));
}

TEST(ImgBtnTest, FramesCountRestartsTheAnimationAndRebuildsAtTheNextTick) {
    const QImage strip = EncodeFrameStrip(PatternFrames({6, 4}, 3, false), nullptr);
    auto button = Button("StartBtn", {6, 4}, 3);
    button->SetUpPict(TPicture(strip));
    button->OnTimer();
    button->OnTimer();
    // The two ticks showed frames 0 and 1, leaving the counter at 2.
    EXPECT_EQ(button->CurrentFrame(), 2u);

    button->SetFramesCount(0);
    // A count of 0 is raised to 1 and the animation restarts at frame 0; with one frame the frames
    // stay ready and ticks stay at frame 0.
    EXPECT_EQ(button->FramesCount(), 1u);
    EXPECT_EQ(button->CurrentFrame(), 0u);
    EXPECT_TRUE(button->FramesReady());
    button->OnTimer();
    EXPECT_EQ(button->CurrentFrame(), 0u);

    // The same strip read as two frames of 6 x 6, split against the size at the tick.
    button->SetFramesCount(2);
    // A new count marks the frames stale until the next tick.
    EXPECT_FALSE(button->FramesReady());
    // The split uses the button's size at the tick, so the 12-row strip becomes two frames of 6
    // rows.
    button->resize(6, 6);
    button->OnTimer();
    EXPECT_TRUE(button->FramesReady());
    // The strip was coded as three frames, so frame 1 is compared with a decode as two frames
    // rather than with the original frames.
    const std::vector<QImage> expected = DecodeFrameStrip(strip, 2, nullptr);
    ASSERT_EQ(button->Frames(ButtonState::Up).size(), 2u);
    EXPECT_TRUE(SamePixels(expected[1], button->Frames(ButtonState::Up)[1]));
}

TEST(ImgBtnTest, TheTimerTicksAtTheIntervalAndIntervalZeroStopsIt) {
    // 1000 frames keep the counter from wrapping during the run.
    auto button = Button("StartBtn", {6, 4}, 1000);
    auto runEventsFor = [](int ms, const std::function<bool()>& done) {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < ms) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    };
    button->SetInterval(5);
    // Waits up to five seconds for three 5 ms ticks, processing events in slices of at most 5 ms.
    runEventsFor(5000, [&] { return button->CurrentFrame() >= 3; });
    EXPECT_GE(button->CurrentFrame(), 3u);

    // With period 0 a Qt timer would fire on every pass of the event loop.
    button->SetInterval(0);
    const uint32_t stopped = button->CurrentFrame();
    // 100 ms of event processing with no stop condition must not advance the frame.
    runEventsFor(100, [] { return false; });
    EXPECT_EQ(button->CurrentFrame(), stopped);
}

TEST(ImgBtnTest, ChangeNotificationsFromOtherPicturesAreRefused) {
    TImgBtn button;
    TPicture stranger(SolidImage({2, 2}, qRgb(1, 2, 3)));
    try {
        // A picture that is not one of the button's own must throw with this message.
        button.OnChange(&stranger);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid picture!");
    }
}

}  // namespace
