/*
 * Turns skin images into the window's shape and hit test. It makes a premultiplied copy of the
 * picture, regions of its opaque or transparent pixels, the control region built from the news
 * rectangle and the visible controls, and a grayscale mask of drag areas. RegionOfAlpha is the
 * scan shared by the two pixel-region functions, each giving its own alpha test. IsDragArea
 * combines the mask with the control region.
 */
#include "window/WindowShape.h"

#include <vector>

namespace {

// A region from the pixels of `image` for which `keep(alpha)` holds: one rectangle per run of
// such pixels in a row, rows with the same runs joined into one band (the form QRegion keeps).
template <typename Keep>
QRegion RegionOfAlpha(const QImage& image, QPoint origin, Keep keep) {
    if (image.isNull()) {
        return {};
    }
    // Alpha sits in the top byte of a pixel in either ARGB32 format; others are converted.
    const bool argbAlready = image.format() == QImage::Format_ARGB32 ||
                             image.format() == QImage::Format_ARGB32_Premultiplied;
    // The alpha test reads only the top byte, which both ARGB32 formats hold the same way, so
    // those formats are scanned without a converted copy.
    const QImage argb = argbAlready ? image : image.convertToFormat(QImage::Format_ARGB32);
    std::vector<QRect> rects;
    std::vector<std::pair<int, int>> runs, previous;
    size_t bandStart = 0;
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        runs.clear();
        for (int x = 0; x < argb.width();) {
            if (!keep(qAlpha(row[x]))) {
                ++x;
                continue;
            }
            const int first = x;
            while (x < argb.width() && keep(qAlpha(row[x]))) {
                ++x;
            }
            runs.emplace_back(first, x);
        }
        // When a row's runs equal the previous row's, the rectangles of the current band grow one
        // row down instead of new ones being added. For example, a 4x3 opaque block at (0,0)
        // yields the single rectangle (0,0,4,3). An empty row adds nothing and sets previous to
        // empty, so the next row starts a new band.
        if (!runs.empty() && runs == previous && rects.size() > bandStart) {
            for (size_t i = bandStart; i < rects.size(); ++i) {
                rects[i].setBottom(rects[i].bottom() + 1);
            }
            continue;
        }
        bandStart = rects.size();
        for (const auto& [first, last] : runs) {
            rects.emplace_back(origin.x() + first, origin.y() + y, last - first, 1);
        }
        previous = runs;
    }
    QRegion region;
    // setRects needs banded, non-overlapping rectangles in y-then-x order, which is the order the
    // loop produces.
    region.setRects(rects.data(), int(rects.size()));
    return region;
}

}  // namespace

QImage PremultiplyPicture(const QImage& picture) {
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    QImage out(argb.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            const int a = qAlpha(in[x]);
            // Opaque pixels are copied and fully transparent ones zeroed, so only partial alpha
            // costs the three MulDiv255 scalings of the colour channels.
            if (a == 255) {
                row[x] = in[x];
            } else if (a == 0) {
                row[x] = 0;
            } else {
                row[x] = qRgba(MulDiv255(qRed(in[x]), a), MulDiv255(qGreen(in[x]), a),
                               MulDiv255(qBlue(in[x]), a), a);
            }
        }
    }
    return out;
}

QRegion OpaquePixels(const QImage& picture) {
    return RegionOfAlpha(picture, QPoint(0, 0), [](int alpha) { return alpha > 0; });
}

QRegion TransparentPixels(const QImage& image, QPoint origin) {
    return RegionOfAlpha(image, origin, [](int alpha) { return alpha == 0; });
}

QRegion ControlRegion(const QRect& newsBounds, const std::vector<ShapeControl>& controls) {
    // The news rectangle is always part of the region, even with no controls. Hidden controls and
    // the background add nothing.
    QRegion region(newsBounds);
    for (const ShapeControl& control : controls) {
        if (!control.visible || control.isBackground) {
            continue;
        }
        region += control.bounds;
        // Each transparent pixel lies inside the bounds just added, so the XOR removes all of
        // them, including any that an earlier control had added.
        if (control.isButton && control.picture.hasAlphaChannel()) {
            // Toggling every alpha-0 pixel one by one equals one XOR with all of them: the
            // pixels are distinct.
            region ^= TransparentPixels(control.picture, control.bounds.topLeft());
        }
    }
    return region;
}

QImage HitMask(QSize size, const std::vector<ShapeControl>& controls) {
    QImage mask(size, QImage::Format_Grayscale8);
    mask.fill(0);
    for (const ShapeControl& control : controls) {
        // Only visible non-button controls with a nonzero tag mark drag areas. Their bounds are
        // clipped to the mask so that every scanLine write stays in range.
        if (!control.visible || control.tag == 0 || control.isButton) {
            continue;
        }
        const QRect area = control.bounds & mask.rect();
        for (int y = area.top(); y <= area.bottom(); ++y) {
            std::fill_n(mask.scanLine(y) + area.left(), area.width(), uchar(0xFF));
        }
    }
    return mask;
}

bool IsDragArea(const QImage& hitMask, const QRegion& controlRegion, QPoint p) {
    // A press drags on a marked mask pixel, or anywhere outside the control region. valid() keeps
    // points outside the mask from being read.
    if (hitMask.valid(p) && hitMask.constScanLine(p.y())[p.x()] != 0) {
        return true;
    }
    return !controlRegion.contains(p);
}
