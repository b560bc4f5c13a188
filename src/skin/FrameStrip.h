#pragma once
// Frame strips: the animation format of the skin's buttons.
//
// A strip stacks equally sized frames vertically in one image. Band 0 is frame 0 itself;
// every band k >= 1 holds, byte for byte, the XOR of the colour bytes (red, green, blue) of
// frame k and frame k - 1 at the same position. Alpha is not coded per frame: every frame has
// the alpha of band 0. Bands k >= 1 carry alpha 255, so that no tool that premultiplies or
// drops fully transparent pixels can destroy their coded colour bytes; the decoder ignores it.
//
// Only truecolour images (8 bits per colour channel, with or without alpha) can be coded:
// palette, grey-scale, 16-bit, premultiplied and packed formats are refused. Both functions
// are pure and may be called from any thread.

#include <QImage>
#include <QString>

#include <vector>

// True for the pixel formats a strip or a frame may have: 8-bit RGB or RGBA, not premultiplied.
bool IsTruecolourFormat(QImage::Format format);

// Codes `frames` (at least one; all of frame 0's size, truecolour, and all with frame 0's
// alpha) into a strip of frame 0's width and frames.size() times its height. The strip is
// Format_ARGB32 when frame 0 has an alpha channel, Format_RGB32 otherwise. Premultiplied
// frames are taken for the straight colours they stand for. Returns a null image with `error`
// (may be nullptr) set on refusal.
QImage EncodeFrameStrip(const std::vector<QImage>& frames, QString* error);

// Splits `strip` into `frameCount` frames of strip.width() x (strip.height() / frameCount),
// frame i at index i, each Format_ARGB32 when the strip has an alpha channel and
// Format_RGB32 otherwise. Refuses (empty result, `error` set; `error` may be nullptr) a null
// strip, a frame count below 1, a height that frameCount does not divide, and strips that are
// not truecolour.
std::vector<QImage> DecodeFrameStrip(const QImage& strip, int frameCount, QString* error);
