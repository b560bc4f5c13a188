#pragma once
// TImgBtn: an image control used as a button, optionally animated.
//
// It shows one of four state pictures (up, hover, pressed, disabled) after the mouse and its
// enabled state. A state picture is either a single frame of the control's size or a frame
// strip (FrameStrip.h) of FramesCount frames of the control's size; a strip is decoded into a
// frame list once, whenever its picture changes and at the first timer tick after
// construction or after a FramesCount change. Every tick shows the current frame of the
// current state (a ready image, nothing is decoded) and advances the frame shared by all
// states, so a state change keeps the animation's phase.
//
// Set the control's geometry and FramesCount before its pictures: strips are split against
// the control's size at that moment, and a strip whose size does not fit shows a message box
// naming the control (its objectName) and the sizes.
//
// A strip never resizes the control: showing a whole strip shows its first band (frame 0)
// at the frame size, so an AutoSize button keeps the frame size it had. Other pictures
// resize an AutoSize button to their own size.
//
// The click is the widget's `clicked` signal: a left press on the control followed by a left
// release over it, while it is enabled. Main thread only.

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "skin/Picture.h"

enum class ButtonState { Disabled = 0, Down = 1, Over = 2, Up = 3 };

class TImgBtn : public QWidget {
    Q_OBJECT

public:
    // 105 x 105, enabled, FramesCount 1, Interval 1000 ms with the timer running, state Up,
    // AutoSize off, nothing shown until the first tick or state change.
    explicit TImgBtn(QWidget* parent = nullptr);
    ~TImgBtn() override;

    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool value);

    bool Enabled() const { return enabled_; }
    // Shows the current frame of Up (true) or Disabled (false) and enables or disables the
    // widget. A disabled widget gets no mouse-button events. Does not touch Pressed().
    // Enable and disable the button through this, not through QWidget::setEnabled.
    void SetEnabled(bool value);

    uint32_t FramesCount() const { return framesCount_; }
    // Restarts the animation at frame 0; 0 is taken as 1. A value other than 0 rebuilds the
    // four frame lists at the next tick.
    void SetFramesCount(uint32_t value);

    uint32_t Interval() const { return interval_; }
    // Timer period in milliseconds; 0 stops the ticks until a non-zero period is set.
    void SetInterval(uint32_t value);

    // The state pictures. A setter copies the picture and splits it into its frame list.
    const TPicture& OverPict() const { return overPict_; }
    const TPicture& DownPict() const { return downPict_; }
    const TPicture& UpPict() const { return upPict_; }
    const TPicture& DisPict() const { return disPict_; }
    void SetOverPict(const TPicture& value);
    void SetDownPict(const TPicture& value);
    void SetUpPict(const TPicture& value);
    void SetDisPict(const TPicture& value);

    // The picture shown now. SetPicture shows a copy of `value` until the next tick or state
    // change replaces it (the form's first picture, or a language's picture).
    const QImage& Picture() const { return picture_; }
    void SetPicture(const TPicture& value);

    ButtonState State() const { return state_; }
    bool Pressed() const { return pressed_; }
    bool FramesReady() const { return framesReady_; }
    uint32_t CurrentFrame() const { return currentFrame_; }
    // The ready frames of a state's picture; empty when it is not a strip.
    const std::vector<QImage>& Frames(ButtonState state) const;

    // The form's Tag (the language buttons carry their language's base in it).
    int Tag() const { return tag_; }
    void SetTag(int tag) { tag_ = tag; }

    // Change handler of the four state pictures: splits `sender` into its own frame list.
    // Raises Exception("Invalid picture!") for any other sender.
    void OnChange(TPicture* sender);
    // One animation step; the timer calls it every Interval milliseconds.
    void OnTimer();
    void OnMouseEnter();
    void OnMouseLeave();

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    TPicture& StatePicture(ButtonState state);
    std::vector<QImage>& StateFrames(ButtonState state);
    // Rebuilds `frames` from `picture` against the control's current size.
    void preprocess(const TPicture& picture, std::vector<QImage>& frames);
    void ShowCurrentFrame(ButtonState state);
    void ShowImage(const QImage& image);

    TPicture overPict_;
    TPicture downPict_;
    TPicture upPict_;
    TPicture disPict_;
    bool pressed_ = false;
    bool enabled_ = true;
    bool framesReady_ = false;
    QTimer timer_;
    uint32_t framesCount_ = 1;
    uint32_t currentFrame_ = 0;
    uint32_t interval_ = 1000;
    std::vector<QImage> overFrames_;
    std::vector<QImage> downFrames_;
    std::vector<QImage> upFrames_;
    std::vector<QImage> disFrames_;
    ButtonState state_ = ButtonState::Up;

    QImage picture_;
    bool autoSize_ = false;
    // A left press reached the control and its release has not yet come.
    bool clickArmed_ = false;
    int tag_ = 0;
};
