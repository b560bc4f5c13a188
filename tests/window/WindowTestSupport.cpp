/*
 * Builds a launcher file for the window's tests. LauncherResources fills a ResourceEditor with the
 * built-in string table, the test font, an image pack and the four pictures of the website button,
 * and keeps a Settings value beside it. Open encodes and scrambles that record, writes everything
 * as "launcher" in the temporary folder and opens the file as a ResourceModule. Changes made
 * through settings() or editor() after a call to Open only reach the file at the next Open.
 */
#include "window/WindowTestSupport.h"

#include <QBuffer>

#include <algorithm>

#include "platform/Text.h"
#include "skin/PngPack.h"
#include "update/Settings.h"
#include "update/StringTable.h"

namespace {

// Encodes the image as PNG into memory; the pack and the button resources hold these bytes.
std::string PngBytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

QImage Solid(QSize size, QRgb colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// The pack holds picture -1, then ids 50 to 55 and 150 to 155; ids whose offset is 52 or less are
// 121 x 16, the rest 158 x 36, so each id can be told apart by its solid colour.
std::string Pack(const QImage& background) {
    std::vector<PackImage> images = {{-1, PngBytes(background)}};
    for (int base : {0, 100}) {
        for (int offset = 50; offset <= 55; ++offset) {
            const QSize size = offset <= 52 ? QSize(121, 16) : QSize(158, 36);
            images.push_back({base + offset, PngBytes(Solid(size, LanguageColour(base + offset)))});
        }
    }
    return EncodePngPack(images);
}

}  // namespace

QRgb LanguageColour(int id) {
    // Each id gets its own colour; for example id 150 gives red 150, green 105 and blue 1050 &
    // 0xFF = 26.
    return qRgb(id, 255 - id, (id * 7) & 0xFF);
}

QImage TestBackground(QSize size) {
    QImage image(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // The distance to the nearest border, so every border pixel has edge 0, not only the
            // corners.
            const int edge = std::min({x, y, size.width() - 1 - x, size.height() - 1 - y});
            // Alpha grows linearly from the border: edge 0 gives 0, edge 10 gives 127, and edge 20
            // or more is clamped to 255.
            const int alpha = std::clamp(edge * 255 / 20, 0, 255);
            image.setPixel(x, y, qRgba(40 + x % 100, 30 + y % 100, 90, alpha));
        }
    }
    return image;
}

QImage CornerCutButton() {
    QImage image(19, 18, QImage::Format_ARGB32);
    image.fill(qRgba(200, 150, 60, 255));
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            image.setPixel(x, y, qRgba(200, 150, 60, 0));
        }
    }
    return image;
}

LauncherResources::LauncherResources(const std::string& baseAddress) {
    editor_.SetExecutable("a stand-in for the launcher's executable part");
    for (const auto& [id, line] : BuiltinStringTable()) {
        editor_.Set(ResourceType::String, id, line);
    }
    editor_.Set(ResourceType::RCData, "CAMBRIA", ReadFileOrEmpty(TEST_FONT));

    // The constructor fills settings_, so settings() can be used until DropSettings empties it.
    settings_.emplace();
    settings_->baseAddress = Utf8ToUtf16(baseAddress);
    settings_->gamePath = u"system\\game.bin";
    settings_->shortcutName = u"Play Test";

    SetBackground(TestBackground());
    // All four states of the website button share the corner-cut picture, so a click inside its 3
    // x 3 corner falls through the button.
    for (const char* state : {"Picture", "UpPict", "OverPict", "DownPict"}) {
        editor_.Set(ResourceType::RCData, std::string("WebsiteBtn.") + state,
                    PngBytes(CornerCutButton()));
    }
}

void LauncherResources::SetBackground(const QImage& background) {
    editor_.Set(ResourceType::RCData, 1, Pack(background));
}

const ResourceModule& LauncherResources::Open() {
    // The record is encoded anew on each call, so edits made to settings() since the last Open
    // reach the file.
    if (settings_) {
        std::string record = EncodeSettingsRecord(*settings_);
        ScrambleSettings(record);
        editor_.Set(ResourceType::RCData, kSettingsResourceId, record);
    }
    const std::string path = dir_.path() + "launcher";
    // EXPECT rather than ASSERT, since the function has to return a reference.
    EXPECT_TRUE(Ok(editor_.Write(path)));
    // Replacing module_ destroys the module opened by an earlier call, so a reference returned
    // before it no longer refers to a live module.
    module_ = std::make_unique<ResourceModule>();
    EXPECT_TRUE(Ok(module_->Open(path)));
    return *module_;
}
