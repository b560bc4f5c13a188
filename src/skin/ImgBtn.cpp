#include "skin/ImgBtn.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/Exception.h"
#include "platform/MessageBox.h"
#include "skin/FrameStrip.h"

TImgBtn::TImgBtn(QWidget* parent) : QWidget(parent) {
    resize(105, 105);
    for (TPicture* picture : {&overPict_, &downPict_, &upPict_, &disPict_}) {
        picture->SetOnChange([this](TPicture* sender) { OnChange(sender); });
    }
    connect(&timer_, &QTimer::timeout, this, &TImgBtn::OnTimer);
    timer_.start(int(interval_));
}

TImgBtn::~TImgBtn() {
    timer_.stop();
}

void TImgBtn::SetAutoSize(bool value) {
    autoSize_ = value;
    if (autoSize_ && !picture_.isNull()) {
        resize(picture_.size());
    }
}

void TImgBtn::SetEnabled(bool value) {
    // The current frame rather than the whole picture: for a strip that is what the next
    // tick would show anyway, and the animation keeps its phase.
    state_ = value ? ButtonState::Up : ButtonState::Disabled;
    ShowCurrentFrame(state_);
    update();
    setEnabled(value);
    enabled_ = value;
}

void TImgBtn::SetFramesCount(uint32_t value) {
    currentFrame_ = 0;
    if (value != 0) {
        framesCount_ = value;
        framesReady_ = false;
    } else {
        framesCount_ = 1;
    }
}

void TImgBtn::SetInterval(uint32_t value) {
    interval_ = value;
    // A Qt timer with period 0 fires on every pass of the event loop; here 0 means no ticks.
    if (value == 0) {
        timer_.stop();
    } else {
        timer_.start(int(std::min<uint32_t>(value, INT32_MAX)));
    }
}

// Each setter splits its picture once, through the picture's change handler.
void TImgBtn::SetOverPict(const TPicture& value) {
    overPict_.Assign(value);
}

void TImgBtn::SetDownPict(const TPicture& value) {
    downPict_.Assign(value);
}

void TImgBtn::SetUpPict(const TPicture& value) {
    upPict_.Assign(value);
}

void TImgBtn::SetDisPict(const TPicture& value) {
    disPict_.Assign(value);
}

void TImgBtn::SetPicture(const TPicture& value) {
    ShowImage(value.Image());
}

const std::vector<QImage>& TImgBtn::Frames(ButtonState state) const {
    return const_cast<TImgBtn*>(this)->StateFrames(state);
}

TPicture& TImgBtn::StatePicture(ButtonState state) {
    switch (state) {
        case ButtonState::Disabled:
            return disPict_;
        case ButtonState::Down:
            return downPict_;
        case ButtonState::Over:
            return overPict_;
        case ButtonState::Up:
        default:
            return upPict_;
    }
}

std::vector<QImage>& TImgBtn::StateFrames(ButtonState state) {
    switch (state) {
        case ButtonState::Disabled:
            return disFrames_;
        case ButtonState::Down:
            return downFrames_;
        case ButtonState::Over:
            return overFrames_;
        case ButtonState::Up:
        default:
            return upFrames_;
    }
}

void TImgBtn::OnChange(TPicture* sender) {
    if (sender == &overPict_) {
        preprocess(overPict_, overFrames_);
    } else if (sender == &downPict_) {
        preprocess(downPict_, downFrames_);
    } else if (sender == &upPict_) {
        preprocess(upPict_, upFrames_);
    } else if (sender == &disPict_) {
        preprocess(disPict_, disFrames_);
    } else {
        throw Exception("Invalid picture!");
    }
}

void TImgBtn::preprocess(const TPicture& picture, std::vector<QImage>& frames) {
    frames.clear();
    if (picture.IsEmpty()) {
        return;
    }
    const int w = width();
    const int h = height();
    if (picture.Width() == w && picture.Height() == h) {
        return;  // a single frame
    }
    if (!picture.IsPng()) {
        return;
    }
    // Computed in 64 bits: a 32-bit product could wrap around and match a picture by chance.
    const uint64_t stripHeight = uint64_t(framesCount_) * uint64_t(std::max(h, 0));
    if (picture.Width() == w && uint64_t(picture.Height()) == stripHeight) {
        // Palette and grey-scale strips have no three colour bytes to XOR: no frames.
        if (!picture.IsTruecolour()) {
            return;
        }
        // The same strip in another state (up and down often share one) is decoded once.
        for (ButtonState other :
             {ButtonState::Disabled, ButtonState::Down, ButtonState::Over, ButtonState::Up}) {
            const std::vector<QImage>& ready = StateFrames(other);
            if (&ready != &frames && ready.size() == framesCount_ &&
                ready.front().size() == QSize(w, h) &&
                StatePicture(other).Image().cacheKey() == picture.Image().cacheKey()) {
                frames = ready;
                return;
            }
        }
        frames = DecodeFrameStrip(picture.Image(), int(framesCount_), nullptr);
        return;
    }
    const std::string text =
        "Wymiarowości się nie zgadzają w \"" + objectName().toStdString() + "\".";
    const std::string caption = std::to_string(picture.Width()) + "x" +
                                std::to_string(picture.Height()) + "; " + std::to_string(w) + "x" +
                                std::to_string(stripHeight);
    MessageBox(text, caption, MessageIcon::None);
}

void TImgBtn::OnTimer() {
    if (!framesReady_) {
        framesReady_ = true;
        preprocess(overPict_, overFrames_);
        preprocess(downPict_, downFrames_);
        preprocess(upPict_, upFrames_);
        preprocess(disPict_, disFrames_);
    }
    ShowCurrentFrame(state_);
    currentFrame_ = (currentFrame_ + 1) % framesCount_;
}

void TImgBtn::OnMouseEnter() {
    if (enabled_ && !pressed_) {
        ShowCurrentFrame(ButtonState::Over);
        state_ = ButtonState::Over;
    }
}

void TImgBtn::OnMouseLeave() {
    if (enabled_ && !pressed_) {
        ShowCurrentFrame(ButtonState::Up);
        state_ = ButtonState::Up;
    }
}

void TImgBtn::ShowCurrentFrame(ButtonState state) {
    const std::vector<QImage>& frames = StateFrames(state);
    if (currentFrame_ < frames.size()) {
        ShowImage(frames[currentFrame_]);
    } else {
        ShowImage(StatePicture(state).Image());
    }
}

void TImgBtn::ShowImage(const QImage& image) {
    QImage shown = image;
    // A whole strip of this control's frames shows as its first band, at the frame size:
    // growing the control to the strip would break every later split against its size.
    if (framesCount_ >= 2 && height() > 0 && image.width() == width() &&
        uint64_t(image.height()) == uint64_t(framesCount_) * uint64_t(height())) {
        shown = image.copy(0, 0, width(), height());
    }
    if (!shown.isNull() && shown.cacheKey() == picture_.cacheKey()) {
        return;  // a tick of a button that is not animated: nothing changes
    }
    picture_ = shown;
    if (autoSize_ && !picture_.isNull()) {
        resize(picture_.size());
    }
    update();
}

void TImgBtn::mousePressEvent(QMouseEvent* event) {
    // The press is taken in every case: passed on, it would reach the window beneath and
    // start a drag, and the release would not come back to the button.
    event->accept();
    if (event->button() != Qt::LeftButton) {
        return;
    }
    if (enabled_) {
        ShowCurrentFrame(ButtonState::Down);
        pressed_ = true;
        state_ = ButtonState::Down;
    }
    clickArmed_ = true;
}

void TImgBtn::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    const bool left = event->button() == Qt::LeftButton;
    if (left && enabled_) {
        ShowCurrentFrame(ButtonState::Up);
        state_ = ButtonState::Up;
    }
    pressed_ = false;
    if (left && clickArmed_) {
        clickArmed_ = false;
        if (rect().contains(event->position().toPoint())) {
            emit clicked();
        }
    }
}

void TImgBtn::enterEvent(QEnterEvent* event) {
    OnMouseEnter();
    QWidget::enterEvent(event);
}

void TImgBtn::leaveEvent(QEvent* event) {
    OnMouseLeave();
    QWidget::leaveEvent(event);
}

void TImgBtn::paintEvent(QPaintEvent*) {
    if (picture_.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.drawImage(0, 0, picture_);
}
