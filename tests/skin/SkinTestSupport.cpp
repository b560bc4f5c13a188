#include "skin/SkinTestSupport.h"

#include <QBuffer>

QImage PatternFrame(QSize size, int index, bool alpha) {
    QImage frame(size, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const int r = (x * 7 + index * 31) & 0xFF;
            const int g = (y * 13 + index * 5 + x) & 0xFF;
            const int b = (x * y + index * 97) & 0xFF;
            const int a = alpha ? ((x + y) % 4 == 0 ? 0 : (x * 40 + y * 3) & 0xFF) : 0xFF;
            frame.setPixel(x, y, qRgba(r, g, b, a));
        }
    }
    return frame;
}

std::vector<QImage> PatternFrames(QSize size, int count, bool alpha) {
    std::vector<QImage> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(PatternFrame(size, i, alpha));
    }
    return frames;
}

QImage SolidImage(QSize size, QRgb colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

::testing::AssertionResult SamePixels(const QImage& expected, const QImage& actual) {
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure()
               << "size " << actual.width() << "x" << actual.height() << ", expected "
               << expected.width() << "x" << expected.height();
    }
    const QImage a = expected.convertToFormat(QImage::Format_ARGB32);
    const QImage b = actual.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << Hex(b.pixel(x, y))
                       << ", expected " << Hex(a.pixel(x, y));
            }
        }
    }
    return ::testing::AssertionSuccess();
}

std::string Hex(QRgb pixel) {
    return QStringLiteral("#%1").arg(pixel, 8, 16, QLatin1Char('0')).toStdString();
}

QImage ThroughPng(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QImage::fromData(bytes, "PNG");
}
