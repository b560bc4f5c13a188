#include "skin/ALProgressBar.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

namespace {

// The image with its alpha dropped: colour bytes are kept as they are (not composed over
// anything), every pixel becomes opaque.
QImage WithoutTransparency(const QImage& image) {
    if (image.isNull()) {
        return {};
    }
    QImage opaque = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < opaque.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(opaque.scanLine(y));
        for (int x = 0; x < opaque.width(); ++x) {
            row[x] |= 0xFF000000u;
        }
    }
    opaque.reinterpretAsFormat(QImage::Format_RGB32);
    return opaque;
}

// Rectangle from left, top, right and bottom edges (right and bottom exclusive).
QRect Edges(int left, int top, int right, int bottom) {
    return QRect(left, top, right - left, bottom - top);
}

}  // namespace

TALProgressBar::TALProgressBar(QWidget* parent) : QWidget(parent) {
    // The back buffer covers the whole control, so Qt need not clear beneath it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(200, 20);
}

TALProgressBar::~TALProgressBar() = default;

void TALProgressBar::SetBackground(const QImage& image) {
    background_ = WithoutTransparency(image);
    resize(background_.size());
    Paint();
}

void TALProgressBar::SetBar(const QImage& image) {
    bar_ = WithoutTransparency(image);
    Paint();
}

void TALProgressBar::SetDecoration(const QImage& image) {
    decoration_ = image;
    Paint();
}

void TALProgressBar::SetPeak(const QImage& image) {
    peak_ = image;
    Paint();
}

void TALProgressBar::SetDecorX(int offset) {
    decorationOffsetX_ = offset;
    Paint();
}

void TALProgressBar::SetDecorY(int offset) {
    decorationOffsetY_ = offset;
    Paint();
}

void TALProgressBar::SetPeakX(int offset) {
    peakOffsetX_ = offset;
    Paint();
}

void TALProgressBar::SetPeakY(int offset) {
    peakOffsetY_ = offset;
    Paint();
}

void TALProgressBar::SetMin(int64_t value) {
    min_ = value;
    ValueChanged();
}

void TALProgressBar::SetMax(int64_t value) {
    max_ = value;
    ValueChanged();
}

void TALProgressBar::SetPosition(int64_t value) {
    position_ = value;
    ValueChanged();
}

void TALProgressBar::SetProgressDirection(TProgressDirection direction) {
    direction_ = direction;
    Paint();
}

TALProgressBar::Drawn TALProgressBar::DrawnNow() const {
    Drawn drawn;
    drawn.size = size();
    if (position_ > min_ && max_ > min_) {
        const bool horizontal = direction_ == pdLeftToRight || direction_ == pdRightToLeft;
        drawn.fill = FillLength(horizontal ? width() : height());
        drawn.peak = !peak_.isNull() && position_ < max_;
    }
    return drawn;
}

void TALProgressBar::ValueChanged() {
    if (!backBuffer_.isNull() && DrawnNow() == composed_) {
        return;
    }
    Paint();
}

void TALProgressBar::Paint() {
    Compose();
    update();
}

int TALProgressBar::FillLength(int extent) const {
    // (Position - Min) * extent / (Max - Min), truncated. The difference of two 64-bit values
    // and its product with the extent can exceed 64 bits, so the arithmetic is done in 128.
    const __int128 done = __int128(position_) - min_;
    const __int128 range = __int128(max_) - min_;
    const __int128 length = done * extent / range;
    return int(std::min<__int128>(length, extent));
}

void TALProgressBar::Compose() {
    const int w = width();
    const int h = height();
    if (backBuffer_.size() != QSize(w, h)) {
        // A resized buffer keeps the old pixels where the two overlap.
        QImage resized(std::max(w, 0), std::max(h, 0), QImage::Format_RGB32);
        resized.fill(Qt::black);
        if (!backBuffer_.isNull() && !resized.isNull()) {
            QPainter copy(&resized);
            copy.setCompositionMode(QPainter::CompositionMode_Source);
            copy.drawImage(0, 0, backBuffer_);
        }
        backBuffer_ = std::move(resized);
    }
    if (backBuffer_.isNull()) {
        return;
    }
    composed_ = DrawnNow();
    ++compositions_;

    QPainter painter(&backBuffer_);
    if (!background_.isNull()) {
        painter.drawImage(0, 0, background_);
    }

    if (position_ > min_ && max_ > min_) {
        const bool horizontal = direction_ == pdLeftToRight || direction_ == pdRightToLeft;
        const int n = FillLength(horizontal ? w : h);
        QRect fill;
        int edge = 0;
        switch (direction_) {
            case pdLeftToRight:
                fill = Edges(0, 0, n, h);
                edge = n;
                break;
            case pdRightToLeft:
                fill = Edges(w - n, 0, w, h);
                edge = w - n;
                break;
            case pdTopToBottom:
                fill = Edges(0, 0, w, n);
                edge = n;
                break;
            case pdBottomToTop:
            default:
                fill = Edges(0, h - n, w, h);
                edge = h - n;
                break;
        }

        // The fill is a plain copy of the prepared, opaque bar. Where the bar image is
        // smaller than the fill (or empty) nothing is copied and the old pixels stay.
        const QRect copied = fill & bar_.rect();
        if (!copied.isEmpty()) {
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(copied, bar_, copied);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        }

        if (!peak_.isNull() && position_ < max_) {
            const int pw = peak_.width();
            const int ph = peak_.height();
            const QRect target =
                horizontal ? Edges(edge - pw / 2 + peakOffsetX_, (h - ph) / 2 + peakOffsetY_,
                                   edge + pw / 2 + peakOffsetX_, (h + ph) / 2 + peakOffsetY_)
                           : Edges((w - pw) / 2 + peakOffsetX_, edge - ph / 2 + peakOffsetY_,
                                   (w + pw) / 2 + peakOffsetX_, edge + ph / 2 + peakOffsetY_);
            if (!target.isEmpty()) {
                painter.setRenderHint(QPainter::SmoothPixmapTransform);
                painter.drawImage(target, peak_);
                painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
            }
        }
    }

    if (!decoration_.isNull()) {
        painter.drawImage(decorationOffsetX_, decorationOffsetY_, decoration_);
    }
}

void TALProgressBar::paintEvent(QPaintEvent* event) {
    // Setters compose at once; a size change made without a setter (a layout, setGeometry)
    // is composed here before the copy.
    if (backBuffer_.size() != size()) {
        Compose();
    }
    QPainter painter(this);
    painter.drawImage(event->rect(), backBuffer_, event->rect());
}
