// The frame-strip decoder as an animated button meets it: a picture from the image pack
// (TPicture decodes the image data and reads the PNG's colour type), split into frames when it
// is a truecolour PNG, as the button does for its frame count.
//
// Input: one byte, the frame count, then the image data (a strip as kitforge writes it).
//
// Checks: decoded frames have the strip's width and 1/count of its height, and coding them
// again gives the strip back (band 0 whole, the colour bytes of every other band).

#include <QByteArray>
#include <QImage>
#include <QtGlobal>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "skin/FrameStrip.h"
#include "skin/Picture.h"

namespace {

void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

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
    if (size < 1) {
        return 0;
    }
    const int frameCount = data[0];
    const TPicture picture = TPicture::FromData(
        QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    if (!picture.IsPng() || !picture.IsTruecolour()) {
        return 0;  // the button shows such a picture whole
    }
    QString error;
    const QImage& strip = picture.Image();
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
