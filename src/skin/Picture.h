#pragma once
// TPicture: a picture as the skin's controls keep it, with what its image data was.
//
// The pixels are kept as Qt decoded them. Beside them the picture records whether the data
// was a PNG and whether that PNG has three 8-bit colour channels (truecolour, with or without
// alpha), which frame strips need. Qt decodes some other PNGs (grey-scale with alpha) to the
// same pixel format as truecolour ones, so the colour type is read from the PNG's header
// rather than guessed from the pixels.
//
// A picture owned by a control may carry a change handler, called after Assign or Clear has
// changed the picture, so that the owner sees a picture changed in place. Copies never take
// the handler along. Main thread only, like the controls that own pictures.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>

class TPicture {
public:
    TPicture() = default;
    // An image made in memory counts as a PNG whose colour type its pixel format implies:
    // Indexed8 and Mono a palette, Grayscale a grey-scale image, 8-bit RGB(A) truecolour.
    explicit TPicture(const QImage& image);
    TPicture(const TPicture& other);
    // Same as Assign: the handler stays and is told.
    TPicture& operator=(const TPicture& other);

    // Decodes image file data in any format Qt reads (PNG, BMP, ...). Data that is not an
    // image gives an empty picture and sets `error` (may be nullptr).
    static TPicture FromData(const QByteArray& data, QString* error = nullptr);
    static TPicture FromFile(const QString& path, QString* error = nullptr);

    void Assign(const TPicture& other);
    void Clear();
    void SetOnChange(std::function<void(TPicture*)> handler);

    bool IsEmpty() const { return image_.isNull(); }
    bool IsPng() const { return png_; }
    // A PNG with 8-bit red, green and blue channels (colour type 2 or 6).
    bool IsTruecolour() const { return truecolour_; }
    const QImage& Image() const { return image_; }
    int Width() const { return image_.width(); }
    int Height() const { return image_.height(); }

private:
    void Changed();

    QImage image_;
    bool png_ = false;
    bool truecolour_ = false;
    std::function<void(TPicture*)> onChange_;
};
