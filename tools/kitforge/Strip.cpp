// kitforge strip: XOR-coded animation strips (the start button's pictures), with the codec the
// launcher's buttons decode with.

#include <fmt/core.h>

#include <QBuffer>
#include <QByteArray>

#include "platform/FileIo.h"
#include "skin/FrameStrip.h"
#include "skin/Picture.h"
#include "tools/kitforge/Commands.h"

namespace {

// Reads a PNG with three 8-bit colour channels; the launcher's buttons decode nothing else.
bool ReadTruecolourPng(const std::string& path, QImage& image, std::string& error) {
    QString why;
    TPicture picture = TPicture::FromFile(QString::fromStdString(path), &why);
    if (picture.IsEmpty() || !picture.IsPng()) {
        error = path + ": not a PNG image";
        return false;
    }
    if (!picture.IsTruecolour()) {
        error = path + ": not a truecolour PNG (RGB or RGBA, 8 bits per channel)";
        return false;
    }
    image = picture.Image();
    return true;
}

bool WritePng(const QImage& image, const std::string& path, std::string& error) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        error = path + ": cannot encode the PNG";
        return false;
    }
    int writeError = 0;
    if (!WriteFileAtomically(path, std::string_view(bytes.constData(), bytes.size()), writeError)) {
        error = path + ": " + ErrorText(writeError);
        return false;
    }
    return true;
}

}  // namespace

int StripEncodeCommand(const std::vector<std::string>& framePaths, const std::string& output) {
    std::vector<QImage> frames;
    std::string error;
    for (const std::string& path : framePaths) {
        QImage frame;
        if (!ReadTruecolourPng(path, frame, error)) {
            return Fail(error);
        }
        frames.push_back(std::move(frame));
    }
    QString why;
    QImage strip = EncodeFrameStrip(frames, &why);
    if (strip.isNull()) {
        return Fail(why.toStdString());
    }
    if (!WritePng(strip, output, error)) {
        return Fail(error);
    }
    fmt::print("{}: {} frames of {}x{}\n", output, frames.size(), frames[0].width(),
               frames[0].height());
    return kExitOk;
}

int StripDecodeCommand(const std::string& stripPath, int frameCount, const std::string& outputDir) {
    QImage strip;
    std::string error;
    if (!ReadTruecolourPng(stripPath, strip, error)) {
        return Fail(error);
    }
    QString why;
    std::vector<QImage> frames = DecodeFrameStrip(strip, frameCount, &why);
    if (frames.empty()) {
        return Fail(stripPath + ": " + why.toStdString());
    }
    int dirError = 0;
    if (!MakeDirectories(outputDir, dirError)) {
        return Fail(outputDir + ": " + ErrorText(dirError));
    }
    // Names sort in frame order: at least two digits, more when the count needs them.
    const int digits = std::max<int>(2, static_cast<int>(std::to_string(frameCount - 1).size()));
    for (size_t i = 0; i < frames.size(); ++i) {
        std::string path = JoinPath(outputDir, fmt::format("{:0{}}.png", i, digits));
        if (!WritePng(frames[i], path, error)) {
            return Fail(error);
        }
    }
    fmt::print("{}: {} frames of {}x{} written to {}\n", stripPath, frames.size(),
               frames[0].width(), frames[0].height(), outputDir);
    return kExitOk;
}
