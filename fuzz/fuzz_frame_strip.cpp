// The frame-strip decoder as an animated button meets it: a picture from the image pack
// (TPicture decodes the image data and reads the PNG's colour type), split into frames when it
// is a truecolour PNG, as the button does for its frame count.
//
// Input: byte 0 the frame count; byte 1 bit 0 clear: the image data follows (a strip as
// kitforge writes it; the target makes the PNG chunks' CRCs right, so that mutations reach
// the decoder); set: the strip is made from raw pixels, byte 2 choosing its pixel format,
// bytes 3 and 4 its width and height, the rest its pixel bytes (zeros where they run out),
// which reaches every pixel format and alpha value without an image decoder in between.
//
// Checks: decoded frames have the strip's width and 1/count of its height, and coding them
// again gives the strip back (band 0 whole, the colour bytes of every other band).

#include <QByteArray>
#include <QImage>
#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "skin/FrameStrip.h"
#include "skin/Picture.h"

namespace {

void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

constexpr QImage::Format kFormats[] = {
    QImage::Format_RGB32,    QImage::Format_ARGB32,   QImage::Format_ARGB32_Premultiplied,
    QImage::Format_RGB888,   QImage::Format_BGR888,   QImage::Format_RGBX8888,
    QImage::Format_RGBA8888, QImage::Format_Indexed8, QImage::Format_Grayscale8,
    QImage::Format_RGB16,    QImage::Format_RGBA64,   QImage::Format_Mono,
};

QImage RawImage(InputReader& input) {
    const QImage::Format format = kFormats[input.U8() % std::size(kFormats)];
    const int width = input.U8();
    const int height = input.U8();
    QImage image(width, height, format);
    if (image.isNull()) {
        return image;
    }
    if (format == QImage::Format_Indexed8 || format == QImage::Format_Mono) {
        image.setColorCount(format == QImage::Format_Mono ? 2 : 256);
    }
    for (int y = 0; y < height; ++y) {
        const std::string row = input.Bytes(size_t(image.bytesPerLine()));
        uchar* line = image.scanLine(y);
        std::fill(line, line + image.bytesPerLine(), 0);
        std::copy(row.begin(), row.end(), line);
    }
    return image;
}

bool RecodesToStrip(const QImage& strip, const std::vector<QImage>& frames) {
    const QImage recoded = EncodeFrameStrip(frames, nullptr);
    if (recoded.size() != strip.size()) {
        return false;
    }
    const QImage original = strip.convertToFormat(QImage::Format_ARGB32);
    const QImage again = recoded.convertToFormat(QImage::Format_ARGB32);
    const int h = frames.front().height();
    const uint32_t opaque = strip.hasAlphaChannel() ? 0 : 0xFF000000u;
    for (int y = 0; y < strip.height(); ++y) {
        auto* a = reinterpret_cast<const uint32_t*>(original.constScanLine(y));
        auto* b = reinterpret_cast<const uint32_t*>(again.constScanLine(y));
        const uint32_t mask = y < h ? 0xFFFFFFFFu : 0x00FFFFFFu;
        for (int x = 0; x < strip.width(); ++x) {
            if (((a[x] | opaque) & mask) != (b[x] & mask)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (qInstallMessageHandler(Quiet), true);
    (void)quiet;
    InputReader input(data, size);
    const int frameCount = input.U8();
    const bool raw = (input.U8() & 1) != 0;
    QImage strip;
    if (raw) {
        strip = RawImage(input);
    } else {
        std::string file(input.Rest());
        FixPngChecksums(file);
        const TPicture picture =
            TPicture::FromData(QByteArray(file.data(), qsizetype(file.size())));
        if (!picture.IsPng() || !picture.IsTruecolour()) {
            return 0;  // the button shows such a picture whole
        }
        strip = picture.Image();
    }
    QString error;
    const std::vector<QImage> frames = DecodeFrameStrip(strip, frameCount, &error);
    if (frames.empty()) {
        FuzzCheck(!error.isEmpty(), "a refused strip without a reason");
        return 0;
    }
    FuzzCheck(frames.size() == size_t(frameCount), "not as many frames as asked for");
    for (const QImage& frame : frames) {
        FuzzCheck(frame.width() == strip.width() && frame.height() * frameCount == strip.height(),
                  "a frame of the wrong size");
    }
    FuzzCheck(RecodesToStrip(strip, frames), "the frames do not code back into the strip");
    return 0;
}
