// kitforge strip: XOR-coded animation strips (the start button's pictures), with the codec the
// launcher's buttons decode with.

#include <fmt/core.h>

#include <QBuffer>
#include <QByteArray>

#include "kitforge/Commands.h"
#include "platform/FileIo.h"
#include "skin/FrameStrip.h"
#include "skin/Picture.h"

namespace {

// Reads a PNG with three 8-bit colour channels; the launcher's buttons decode nothing else.
Status ReadTruecolourPng(const std::string& path, QImage& image) {
    QString why;
    // The reason in `why` is not passed on. Both failures below use messages of their own.
    TPicture picture = TPicture::FromFile(QString::fromStdString(path), &why);
    // The check goes by the picture's actual format, not by the file's name.
    if (picture.IsEmpty() || !picture.IsPng()) {
        return Status::Failed("not a PNG image", path);
    }
    if (!picture.IsTruecolour()) {
        return Status::Failed("not a truecolour PNG (RGB or RGBA, 8 bits per channel)", path);
    }
    image = picture.Image();
    return {};
}

// The image is encoded in memory first, so a failed encode returns before the file is touched.
Status WritePng(const QImage& image, const std::string& path) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        return Status::Failed("cannot encode the PNG", path);
    }
    return WriteFileAtomically(path, std::string_view(bytes.constData(), bytes.size()));
}

}  // namespace

int StripEncodeCommand(const std::vector<std::string>& framePaths, const std::string& output) {
    std::vector<QImage> frames;
    for (const std::string& path : framePaths) {
        QImage frame;
        if (Status status = ReadTruecolourPng(path, frame); !status.ok()) {
            return Fail(status.ToString());
        }
        frames.push_back(std::move(frame));
    }
    QString why;
    // A null strip means the frames could not be encoded; `why` then holds the reason.
    QImage strip = EncodeFrameStrip(frames, &why);
    if (strip.isNull()) {
        return Fail(why.toStdString());
    }
    if (Status status = WritePng(strip, output); !status.ok()) {
        return Fail(status.ToString());
    }
    // frames[0] exists here because the FRAMES option is required, so at least one path was given.
    fmt::print("{}: {} frames of {}x{}\n", output, frames.size(), frames[0].width(),
               frames[0].height());
    return kExitOk;
}

int StripDecodeCommand(const std::string& stripPath, int frameCount, const std::string& outputDir) {
    QImage strip;
    if (Status status = ReadTruecolourPng(stripPath, strip); !status.ok()) {
        return Fail(status.ToString());
    }
    QString why;
    // An empty vector means the strip could not be split into `frameCount` frames; `why` then
    // holds the reason.
    std::vector<QImage> frames = DecodeFrameStrip(strip, frameCount, &why);
    if (frames.empty()) {
        return Fail(stripPath + ": " + why.toStdString());
    }
    if (Status status = MakeDirectories(outputDir); !status.ok()) {
        return Fail(status.ToString());
    }
    // Names sort in frame order: at least two digits, more when the count needs them.
    const int digits = std::max<int>(2, static_cast<int>(std::to_string(frameCount - 1).size()));
    for (size_t i = 0; i < frames.size(); ++i) {
        // "{:0{}}" takes its zero-padded width from the argument after `i`.
        std::string path = JoinPath(outputDir, fmt::format("{:0{}}.png", i, digits));
        if (Status status = WritePng(frames[i], path); !status.ok()) {
            return Fail(status.ToString());
        }
    }
    fmt::print("{}: {} frames of {}x{} written to {}\n", stripPath, frames.size(),
               frames[0].width(), frames[0].height(), outputDir);
    return kExitOk;
}
