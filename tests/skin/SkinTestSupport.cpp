/*
 * Builds and compares images for the skin's tests: deterministic pattern and solid frames, PNG
 * round trips through in-memory buffers, a pixel-by-pixel comparison with hex failure messages,
 * and hand-assembled PNG files whose chunks carry their own CRC-32.
 */
#include "skin/SkinTestSupport.h"

#include <QBuffer>

QImage PatternFrame(QSize size, int index, bool alpha) {
    QImage frame(size, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // For index 0 at (1, 2): r = 7, g = 26 + 1 = 27, b = 2, and since (1 + 2) % 4 is 3 the
            // alpha is 40 + 6 = 46; the index shifts only the colours, never the alpha.
            const int r = (x * 7 + index * 31) & 0xFF;
            const int g = (y * 13 + index * 5 + x) & 0xFF;
            const int b = (x * y + index * 97) & 0xFF;
            // Pixels where (x + y) % 4 is 0 are fully transparent while their r, g and b still
            // vary.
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
    // Converting both to straight ARGB32 lets images of different formats, such as RGB32 against
    // ARGB32, compare equal when their values agree.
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
    // Eight lowercase hex digits padded with zeros, so 0xFF becomes #000000ff.
    return QStringLiteral("#%1").arg(pixel, 8, 16, QLatin1Char('0')).toStdString();
}

QByteArray FileBytes(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage ThroughPng(const QImage& image) {
    return QImage::fromData(FileBytes(image, "PNG"), "PNG");
}

namespace {

// Bitwise CRC-32 as PNG chunks carry it: start at all ones, shift right once per bit, xor the
// constant when the bit shifted out was 1, and invert at the end; 0u - (crc & 1u) is all ones or
// zero, so it selects the xor without a branch.
uint32_t Crc32(const QByteArray& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

QByteArray BigEndian(uint32_t value) {
    const char bytes[] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
}

// Chunk layout: big-endian data length, type, data, then a CRC over type and data but not the
// length.
QByteArray Chunk(const char* type, const QByteArray& data) {
    const QByteArray typed = QByteArray(type) + data;
    return BigEndian(uint32_t(data.size())) + typed + BigEndian(Crc32(typed));
}

}  // namespace

QByteArray HandMadePng(QSize size, int colourType, const QByteArray& samples) {
    QByteArray header = BigEndian(uint32_t(size.width())) + BigEndian(uint32_t(size.height()));
    // After width and height come bit depth 8, the colour type, then zero compression, filter and
    // interlace bytes, 13 bytes in all.
    header += QByteArray::fromHex("08") + char(colourType) + QByteArray(3, '\0');
    // Bytes per row come from the sample count; for example, a 2×2 grey-with-alpha image with 8
    // samples gives 4.
    const int rowBytes = int(samples.size()) / size.height();
    QByteArray raw;
    for (int y = 0; y < size.height(); ++y) {
        // Each scan line starts with filter byte 0, meaning no filter, so the samples go in
        // unchanged.
        raw += '\0';
        raw += samples.mid(y * rowBytes, rowBytes);
    }
    // qCompress puts the length in front of a zlib stream, which is what IDAT holds.
    const QByteArray zlib = qCompress(raw).mid(4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) + Chunk("IDAT", zlib) +
           Chunk("IEND", {});
}
