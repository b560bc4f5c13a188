#pragma once
// TALProgressBar: a progress bar drawn entirely from images.
//
// Background is drawn first at its own size; the filled part of Bar (the bar at full length,
// aligned with the control's top-left corner) is copied over it pixel for pixel; Peak rides
// on the moving edge of the fill, scaled to its rectangle and blended by its alpha; Decoration
// is blended over everything at its offsets. Values are 64-bit and never clamped when stored.
//
// Every setter composes the control into its back buffer at once and schedules one copy of
// that buffer to the screen (QWidget::update), so a caller may move the bar thousands of
// times per second and the screen is copied at most once per frame. A value change (Position,
// Min, Max) that leaves the drawn fill length and the peak as they were is only stored: the
// composition would give the same pixels. The back buffer keeps what the previous composition
// left wherever nothing new is drawn.
//
// Main thread only, like every widget.

#include <QImage>
#include <QWidget>

#include <cstdint>

enum TProgressDirection {
    pdLeftToRight = 0,
    pdRightToLeft = 1,
    pdBottomToTop = 2,
    pdTopToBottom = 3,
};

class TALProgressBar : public QWidget {
    Q_OBJECT

public:
    // 200 x 20 pixels, Min 0, Max 100, Position 0, left to right, no images.
    explicit TALProgressBar(QWidget* parent = nullptr);
    ~TALProgressBar() override;

    // The image setters copy the caller's image; the control never keeps the caller's object.
    // Background: made opaque (the alpha channel is dropped, colour bytes kept), and the
    // control takes its width and height before it paints.
    void SetBackground(const QImage& image);
    // Bar: made opaque like Background.
    void SetBar(const QImage& image);
    // Decoration and Peak keep their alpha.
    void SetDecoration(const QImage& image);
    void SetPeak(const QImage& image);
    void SetDecorX(int offset);
    void SetDecorY(int offset);
    void SetPeakX(int offset);
    void SetPeakY(int offset);
    void SetMin(int64_t value);
    void SetMax(int64_t value);
    void SetPosition(int64_t value);
    // A value outside the four directions draws like pdBottomToTop.
    void SetProgressDirection(TProgressDirection direction);

    const QImage& Background() const { return background_; }
    const QImage& Bar() const { return bar_; }
    const QImage& Decoration() const { return decoration_; }
    const QImage& Peak() const { return peak_; }
    int DecorationOffsetX() const { return decorationOffsetX_; }
    int DecorationOffsetY() const { return decorationOffsetY_; }
    int PeakOffsetX() const { return peakOffsetX_; }
    int PeakOffsetY() const { return peakOffsetY_; }
    int64_t Min() const { return min_; }
    int64_t Max() const { return max_; }
    int64_t Position() const { return position_; }
    TProgressDirection Direction() const { return direction_; }

    // The form's Tag (the launcher window marks its drag areas with it).
    int Tag() const { return tag_; }
    void SetTag(int tag) { tag_ = tag; }

    // Composes the control into the back buffer and schedules its copy to the screen.
    void Paint();
    // The back buffer as the last composition left it (Format_RGB32, the control's size).
    const QImage& BackBuffer() const { return backBuffer_; }
    // How many times the back buffer has been composed.
    uint64_t Compositions() const { return compositions_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // What a composition draws that depends on the values: the fill length (-1 for no
    // fill), whether the peak is drawn, and the size composed at.
    struct Drawn {
        int fill = -1;
        bool peak = false;
        QSize size;
        bool operator==(const Drawn&) const = default;
    };

    void Compose();
    Drawn DrawnNow() const;
    // Composes when a value change alters what is drawn; otherwise only the value changed.
    void ValueChanged();
    // Filled length along the extent, 0 when no fill is drawn.
    int FillLength(int extent) const;

    QImage bar_;
    QImage background_;
    QImage peak_;
    QImage decoration_;
    QImage backBuffer_;
    int peakOffsetX_ = 0;
    int peakOffsetY_ = 0;
    int decorationOffsetX_ = 0;
    int decorationOffsetY_ = 0;
    int64_t position_ = 0;
    int64_t min_ = 0;
    int64_t max_ = 100;
    TProgressDirection direction_ = pdLeftToRight;
    int tag_ = 0;
    Drawn composed_;  // what the back buffer shows
    uint64_t compositions_ = 0;
};
