/*
 * Codes a list of equally sized frames into one image of stacked bands and splits such an image
 * back into frames. Band 0 is frame 0, and each later band is the XOR of two neighbouring frames'
 * colour bytes. Encoding checks every frame and converts each one to straight 32-bit ARGB. It then
 * requires every frame's alpha to match frame 0 and writes band 0 followed by one band per
 * consecutive pair. Decoding converts the strip to 32-bit ARGB, takes band 0 as frame 0, and
 * builds each next frame from a copy of the previous one, so the frames can only be rebuilt in
 * order. Both directions and IsTruecolourFormat share FormatProblem as their one format check.
 */
#include "skin/FrameStrip.h"

#include <cstdint>
#include <limits>

namespace {

// Mask of the red, green and blue bytes of a 32-bit ARGB pixel; kOpaque below masks its alpha byte
// and is also ORed in to force alpha 255.
constexpr uint32_t kColourBytes = 0x00FFFFFFu;
constexpr uint32_t kOpaque = 0xFF000000u;

// Why `format` cannot be coded, or an empty string when it can.
QString FormatProblem(QImage::Format format, bool allowPremultiplied) {
    // Premultiplied formats pass only when the caller allows them: the encoder does, because it
    // converts each frame to straight ARGB32 first, while the decoder and IsTruecolourFormat
    // refuse them.
    switch (format) {
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
        case QImage::Format_RGB888:
        case QImage::Format_BGR888:
        case QImage::Format_RGBX8888:
        case QImage::Format_RGBA8888:
            return {};
        case QImage::Format_ARGB32_Premultiplied:
        case QImage::Format_RGBA8888_Premultiplied:
            return allowPremultiplied ? QString() : QStringLiteral("has premultiplied alpha");
        case QImage::Format_Mono:
        case QImage::Format_MonoLSB:
        case QImage::Format_Indexed8:
            return QStringLiteral("is a palette image");
        case QImage::Format_Grayscale8:
        case QImage::Format_Grayscale16:
        case QImage::Format_Alpha8:
            return QStringLiteral("is a grey-scale image");
        default:
            return QStringLiteral("does not have 8 bits per colour channel");
    }
}

// With a null `error` the text is dropped and only the empty result reports the refusal.
void SetError(QString* error, const QString& text) {
    if (error) {
        *error = text;
    }
}

// Appended after the specific reason in every format refusal of both the encoder and the decoder.
const QString kNeedTruecolour =
    QStringLiteral("; frame strips need truecolour images (RGB or RGBA, 8 bits per channel)");

}  // namespace

bool IsTruecolourFormat(QImage::Format format) {
    return FormatProblem(format, false).isEmpty();
}

QImage EncodeFrameStrip(const std::vector<QImage>& frames, QString* error) {
    if (frames.empty()) {
        SetError(error, QStringLiteral("no frames to encode"));
        return {};
    }
    // Frame 0 fixes the size every other frame must have, and its alpha channel decides the
    // strip's format further down.
    const QSize size = frames[0].size();
    std::vector<QImage> straight;
    straight.reserve(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const QImage& frame = frames[i];
        // Frames are checked in order and the first bad one ends the call, so the error names the
        // lowest failing index and no partial strip is returned.
        if (frame.isNull() || frame.width() == 0 || frame.height() == 0) {
            SetError(error, QStringLiteral("frame %1 is empty").arg(i));
            return {};
        }
        if (frame.size() != size) {
            SetError(error, QStringLiteral("frame %1 is %2x%3, frame 0 is %4x%5")
                                .arg(i)
                                .arg(frame.width())
                                .arg(frame.height())
                                .arg(size.width())
                                .arg(size.height()));
            return {};
        }
        const QString problem = FormatProblem(frame.format(), true);
        if (!problem.isEmpty()) {
            SetError(error, QStringLiteral("frame %1 %2").arg(i).arg(problem) + kNeedTruecolour);
            return {};
        }
        // After this conversion every later loop can read a pixel as one uint32_t with alpha in
        // the top byte, whatever the input format; RGB inputs come out with alpha 255.
        straight.push_back(frame.convertToFormat(QImage::Format_ARGB32));
    }
    // Computed in 64 bits so the product cannot wrap: 3 frames of height 1000000000 give
    // 3000000000, which is above INT_MAX (2147483647) and is refused.
    const int64_t height = int64_t(size.height()) * int64_t(frames.size());
    if (height > std::numeric_limits<int>::max()) {
        SetError(error, QStringLiteral("%1 frames of height %2 do not fit in one image")
                            .arg(frames.size())
                            .arg(size.height()));
        return {};
    }

    // The format keeps one alpha channel for all frames: a frame whose alpha differs from
    // frame 0's would come back changed, so it is refused rather than coded with a loss.
    const int w = size.width();
    const int h = size.height();
    for (size_t i = 1; i < straight.size(); ++i) {
        for (int y = 0; y < h; ++y) {
            auto* first = reinterpret_cast<const uint32_t*>(straight[0].constScanLine(y));
            auto* row = reinterpret_cast<const uint32_t*>(straight[i].constScanLine(y));
            for (int x = 0; x < w; ++x) {
                // Only the alpha byte of the XOR is tested: 0x80FF0000 against 0xFF00FF00 leaves
                // 0x7F in the top byte and is refused, while 0xFF102030 against 0xFF112233 leaves
                // 0x00 and passes.
                if ((first[x] ^ row[x]) & kOpaque) {
                    SetError(error,
                             QStringLiteral("frame %1 differs from frame 0 in alpha at (%2, %3); "
                                            "all frames of a strip share frame 0's alpha")
                                 .arg(i)
                                 .arg(x)
                                 .arg(y));
                    return {};
                }
            }
        }
    }

    const QImage::Format format =
        frames[0].hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    // int(height) cannot wrap here because height was checked against INT_MAX above.
    QImage strip(w, int(height), format);
    if (strip.isNull()) {
        SetError(error, QStringLiteral("cannot allocate a %1x%2 strip").arg(w).arg(height));
        return {};
    }
    for (int y = 0; y < h; ++y) {
        auto* source = reinterpret_cast<const uint32_t*>(straight[0].constScanLine(y));
        auto* target = reinterpret_cast<uint32_t*>(strip.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // For Format_RGB32 the alpha byte is set to 0xFF as that format expects; for ARGB32
            // band 0 keeps frame 0's alpha, which is the only alpha the strip stores.
            target[x] = format == QImage::Format_RGB32 ? source[x] | kOpaque : source[x];
        }
    }
    for (size_t k = 1; k < straight.size(); ++k) {
        for (int y = 0; y < h; ++y) {
            auto* previous = reinterpret_cast<const uint32_t*>(straight[k - 1].constScanLine(y));
            auto* current = reinterpret_cast<const uint32_t*>(straight[k].constScanLine(y));
            // Band k fills strip rows k*h to k*h+h-1: with h = 10, row 3 of frame 2 lands on strip
            // row 23.
            auto* target = reinterpret_cast<uint32_t*>(strip.scanLine(int(k) * h + y));
            for (int x = 0; x < w; ++x) {
                // With previous 0xFF102030 and current 0xFF112233 the colour XOR is 0x00010203,
                // stored as 0xFF010203.
                target[x] = ((previous[x] ^ current[x]) & kColourBytes) | kOpaque;
            }
        }
    }
    return strip;
}

std::vector<QImage> DecodeFrameStrip(const QImage& strip, int frameCount, QString* error) {
    if (strip.isNull() || strip.width() == 0 || strip.height() == 0) {
        SetError(error, QStringLiteral("the strip is empty"));
        return {};
    }
    if (frameCount < 1) {
        SetError(error, QStringLiteral("a strip needs at least one frame, not %1").arg(frameCount));
        return {};
    }
    // A strip of height 100 with 3 frames is refused (100 % 3 = 1); with 4 frames each frame is 25
    // rows.
    if (strip.height() % frameCount != 0) {
        SetError(error, QStringLiteral("a strip of height %1 does not split into %2 frames")
                            .arg(strip.height())
                            .arg(frameCount));
        return {};
    }
    // Unlike the encoder's frames, a premultiplied strip is refused here.
    const QString problem = FormatProblem(strip.format(), false);
    if (!problem.isEmpty()) {
        SetError(error, QStringLiteral("the strip %1").arg(problem) + kNeedTruecolour);
        return {};
    }

    const QImage source = strip.convertToFormat(QImage::Format_ARGB32);
    // The output format follows the strip's alpha channel, not the alpha values stored in band 0.
    const QImage::Format format =
        strip.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    const int w = strip.width();
    const int h = strip.height() / frameCount;
    std::vector<QImage> frames;
    frames.reserve(frameCount);
    // Frame 0 is band 0 cut out; converted to Format_RGB32 its alpha becomes 255.
    frames.push_back(source.copy(0, 0, w, h).convertToFormat(format));
    for (int k = 1; k < frameCount; ++k) {
        // A deep copy of the previous frame, so frame k inherits band 0's alpha and only its
        // colour bytes change; frame k cannot be built without frame k - 1.
        QImage frame = frames.back().copy();
        for (int y = 0; y < h; ++y) {
            auto* band = reinterpret_cast<const uint32_t*>(source.constScanLine(k * h + y));
            auto* row = reinterpret_cast<uint32_t*>(frame.scanLine(y));
            for (int x = 0; x < w; ++x) {
                // The band's alpha byte is masked off: previous 0xFF102030 XOR band 0xFF010203
                // gives 0xFF112233.
                row[x] ^= band[x] & kColourBytes;
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}
