/*
 * Draws the effect's source control with its opaque pure-white pixels made transparent. It works
 * on an image copy of the control's device-coordinate pixmap and paints that copy with the world
 * transform cleared.
 */
#include "window/ColourKeyEffect.h"

#include <QPainter>

int ColourKeyEffect::KeyOutWhite(QImage& image) {
    // In premultiplied ARGB32, opaque white is exactly 0xFFFFFFFF and 0 is fully transparent, so
    // one word comparison and one store handle each pixel.
    if (image.format() != QImage::Format_ARGB32_Premultiplied) {
        image.convertTo(QImage::Format_ARGB32_Premultiplied);
    }
    int keyed = 0;
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] == 0xFFFFFFFFu) {
                row[x] = 0;
                ++keyed;
            }
        }
    }
    return keyed;
}

void ColourKeyEffect::draw(QPainter* painter) {
    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset, NoPad);
    if (source.isNull()) {
        return;
    }
    QImage image = source.toImage();
    if (KeyOutWhite(image) == 0) {
        // Nothing to key out: the control's own pixels as they are.
        const QTransform kept = painter->worldTransform();
        // The pixmap is in device coordinates, so the world transform is cleared for the draw and
        // restored afterwards.
        painter->setWorldTransform(QTransform());
        painter->drawPixmap(offset, source);
        painter->setWorldTransform(kept);
        return;
    }
    image.setDevicePixelRatio(source.devicePixelRatio());
    const QTransform kept = painter->worldTransform();
    painter->setWorldTransform(QTransform());
    painter->drawImage(offset, image);
    painter->setWorldTransform(kept);
}
