/*
 * Builds TPicture values from a QImage, from image file data or from a file. Beside the pixels,
 * each picture records whether the data was a PNG and whether that PNG's header declares 8-bit RGB
 * or RGBA. A copy takes the image and both flags but not the change handler. Assign, Clear and
 * copy assignment keep the handler and call it once all fields hold the new values.
 */
#include "skin/Picture.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include "skin/FrameStrip.h"

namespace {

// The colour type and bit depth sit at fixed places in every PNG: the 8-byte signature is
// followed by the IHDR chunk (length, "IHDR", width, height, bit depth, colour type, ...).
bool PngHeaderIsTruecolour(const QByteArray& data) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    // At least 26 bytes are needed so that bytes 24 and 25 exist, and the chunk type sits at bytes
    // 12 to 15, after the 4-byte chunk length.
    if (data.size() < 26 || !data.startsWith(QByteArray(kSignature, 8)) ||
        data.mid(12, 4) != "IHDR") {
        return false;
    }
    // Offset 24 is 8 signature bytes, 4 length bytes, 4 type bytes, 4 width bytes and 4 height
    // bytes; the colour type follows at 25.
    const int bitDepth = static_cast<unsigned char>(data[24]);
    const int colourType = static_cast<unsigned char>(data[25]);
    return bitDepth == 8 && (colourType == 2 || colourType == 6);
}

}  // namespace

// Any non-null image counts as a PNG, and its truecolour flag comes from the pixel format alone.
TPicture::TPicture(const QImage& image)
    : image_(image), png_(!image.isNull()), truecolour_(IsTruecolourFormat(image.format())) {}

TPicture::TPicture(const TPicture& other)
    : image_(other.image_), png_(other.png_), truecolour_(other.truecolour_) {}

TPicture& TPicture::operator=(const TPicture& other) {
    Assign(other);
    return *this;
}

TPicture TPicture::FromData(const QByteArray& data, QString* error) {
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The reader identifies the format from the data itself, since the buffer has no file name.
    const QByteArray format = reader.format();
    QImage image = reader.read();
    if (image.isNull()) {
        if (error) {
            *error = reader.errorString();
        }
        return {};
    }
    TPicture picture;
    picture.image_ = std::move(image);
    picture.png_ = format == "png";
    // Only PNGs can be truecolour: a BMP with RGB pixels gets false.
    picture.truecolour_ = picture.png_ && PngHeaderIsTruecolour(data);
    return picture;
}

TPicture TPicture::FromFile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) {
            *error = path + ": " + file.errorString();
        }
        return {};
    }
    TPicture picture = FromData(file.readAll(), error);
    // Only a decode failure needs the path added here; an open failure above already has it.
    if (picture.IsEmpty() && error) {
        *error = path + ": " + *error;
    }
    return picture;
}

void TPicture::Assign(const TPicture& other) {
    image_ = other.image_;
    png_ = other.png_;
    truecolour_ = other.truecolour_;
    Changed();
}

void TPicture::Clear() {
    image_ = QImage();
    png_ = false;
    truecolour_ = false;
    Changed();
}

void TPicture::SetOnChange(std::function<void(TPicture*)> handler) {
    onChange_ = std::move(handler);
}

void TPicture::Changed() {
    if (onChange_) {
        onChange_(this);
    }
}
