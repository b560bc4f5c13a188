#pragma once
// The decisions behind the window's shape: the skin picture premultiplied for a translucent
// window, the pixels that belong to the window at all, the region of the controls and the
// drag areas. Pure functions over images and rectangles, so that tests need no window; the
// picture's functions may run on any thread, also before the application object exists.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>

#include <vector>

// c * a / 255 rounded to the nearest integer, halves up: the rule the skin's pictures are made
// for, so their soft edges look on screen as their authors saw them.
constexpr int MulDiv255(int c, int a) {
    return (2 * c * a + 255) / 510;
}

// The picture as premultiplied ARGB, each colour channel c becoming MulDiv255(c, alpha). A
// picture without an alpha channel is opaque.
QImage PremultiplyPicture(const QImage& picture);

// The pixels of `picture` whose alpha is above 0 (all of them for a picture without alpha).
QRegion OpaquePixels(const QImage& picture);

// The pixels of `image` whose alpha is 0, at `origin`.
QRegion TransparentPixels(const QImage& image, QPoint origin);

// What the region and the drag areas need to know of one control of the form.
struct ShapeControl {
    QRect bounds;
    bool visible = true;
    bool isButton = false;
    bool isBackground = false;
    int tag = 0;
    QImage picture;  // a button's current picture
};

// The region of the controls: the news rectangle (always, although its panel is hidden), then
// in creation order each visible control's bounds; a button whose current picture has an alpha
// channel then loses the pixels where that picture's alpha is 0 (toggled, so a later control
// decides about its own pixels).
QRegion ControlRegion(const QRect& newsBounds, const std::vector<ShapeControl>& controls);

// The drag areas: an 8-bit image of `size`, black except for the bounds of the visible
// controls that have a tag other than 0 and are not buttons (labels and progress bars),
// which are white.
QImage HitMask(QSize size, const std::vector<ShapeControl>& controls);

// A press at `p` (window coordinates) drags the window when it falls on a drag area of the hit
// mask, or outside the control region (on the picture itself).
bool IsDragArea(const QImage& hitMask, const QRegion& controlRegion, QPoint p);
