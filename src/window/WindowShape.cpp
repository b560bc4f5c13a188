#include "window/WindowShape.h"

#include <QBitmap>

namespace {

// A region from the pixels of `image` for which `keep(alpha)` holds, through a 1-bit mask.
template <typename Keep>
QRegion RegionOfAlpha(const QImage& image, QPoint origin, Keep keep) {
    if (image.isNull()) {
        return {};
    }
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QImage marks(argb.size(), QImage::Format_ARGB32);
    bool any = false;
    for (int y = 0; y < argb.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(marks.scanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            const bool kept = keep(qAlpha(in[x]));
            out[x] = kept ? 0xFF000000u : 0u;
            any = any || kept;
        }
    }
    if (!any) {
        return {};
    }
    QRegion region(QBitmap::fromImage(marks.createAlphaMask()));
    region.translate(origin);
    return region;
}

}  // namespace

int MulDiv255(int c, int a) {
    return (2 * c * a + 255) / 510;
}

QImage PremultiplyPicture(const QImage& picture) {
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    QImage out(argb.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            const int a = qAlpha(in[x]);
            row[x] = qRgba(MulDiv255(qRed(in[x]), a), MulDiv255(qGreen(in[x]), a),
                           MulDiv255(qBlue(in[x]), a), a);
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
    QRegion region(newsBounds);
    for (const ShapeControl& control : controls) {
        if (!control.visible || control.isBackground) {
            continue;
        }
        region += control.bounds;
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
    if (hitMask.valid(p) && hitMask.constScanLine(p.y())[p.x()] != 0) {
        return true;
    }
    return !controlRegion.contains(p);
}
