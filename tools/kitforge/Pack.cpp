// kitforge pack: writes the image pack (RCDATA 1) of a launcher from PNG files.

#include <dirent.h>
#include <fmt/core.h>

#include <QByteArray>
#include <QImage>
#include <algorithm>
#include <charconv>
#include <map>

#include "kitforge/Commands.h"
#include "platform/FileIo.h"
#include "platform/ResourceEditor.h"
#include "skin/Picture.h"
#include "skin/PngPack.h"

namespace {

// Succeeds only when the whole text is one base-10 number that fits int32_t: from_chars accepts a
// leading '-' but no '+' or spaces, and stops at the first other character. For example, "-1"
// gives -1, "050" gives 50, "50a" fails because the end is not reached, and a value beyond int32_t
// fails with result_out_of_range.
bool ParseId(std::string_view text, int32_t& id) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Reads `path` and accepts it only when it is a PNG image that decodes.
Status ReadPng(const std::string& path, std::string& bytes) {
    // A read error is returned as ReadWholeFile reports it.
    if (Status status = ReadWholeFile(path, bytes); !status.ok()) {
        return status;
    }
    // The 8-byte signature is checked before decoding. A file shorter than 8 bytes compares
    // unequal and is refused.
    static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
    // The whole image is decoded only to prove that it decodes. The decoded pixels are dropped,
    // and only the file's bytes are kept in `bytes`.
    QImage image;
    if (bytes.compare(0, kSignature.size(), kSignature) != 0 ||
        !image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                            static_cast<int>(bytes.size()), "PNG")) {
        return Status::Failed("not a PNG image", path);
    }
    return {};
}

// The images of a folder: every entry must be a file named <id>.png; ordered by id.
Status ImagesOfFolder(const std::string& dir, std::vector<std::pair<int32_t, std::string>>& out) {
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) {
        return Status::FromErrno(errno, dir);
    }
    // The names are collected first and the handle is closed before any of them is checked, so the
    // early returns below leave no directory open.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        // Only "." and ".." are skipped. A subfolder or any other file fails the whole folder
        // instead of being ignored.
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(handle);
    for (const std::string& name : names) {
        int32_t id = 0;
        // The name must end in the lower-case ".png" and have an id before it. "50.png" gives 50
        // and "-1.png" gives -1, while ".png", "50.PNG" and "a.png" fail.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".png") != 0 ||
            !ParseId(std::string_view(name).substr(0, name.size() - 4), id)) {
            return Status::Failed("not named <id>.png", JoinPath(dir, name));
        }
        out.emplace_back(id, JoinPath(dir, name));
    }
    // A folder holding only "." and ".." gives no images, which is an error rather than an empty
    // pack.
    if (out.empty()) {
        return Status::Failed("no images", dir);
    }
    // The pairs sort by id, then by path. "050.png" and "50.png" both parse to 50 and end up side
    // by side; PackCommand refuses them as given twice.
    std::sort(out.begin(), out.end());
    return {};
}

// The PNG stream that starts at `offset` of a pack's data: signature, then chunks up to and
// including IEND. Empty when the data there is not a complete PNG stream.
std::string PngStreamAt(const std::string& data, size_t offset) {
    static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
    // The stream must begin exactly at `offset` with the PNG signature.
    if (data.compare(offset, kSignature.size(), kSignature) != 0) {
        return {};
    }
    size_t pos = offset + kSignature.size();
    // Each chunk takes 12 + length bytes: a 4-byte length, a 4-byte type, the data and a 4-byte
    // CRC. When fewer than 12 bytes remain and no IEND has been seen, the stream is incomplete.
    while (data.size() - pos >= 12) {
        auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
        // The chunk length is stored big-endian in the chunk's first four bytes.
        const uint64_t length =
            (byte(pos) << 24) | (byte(pos + 1) << 16) | (byte(pos + 2) << 8) | byte(pos + 3);
        // The test is written as a subtraction so that a large length cannot overflow pos + 12 +
        // length. For example, with 40 bytes left and a length of 30, 30 > 28 and the stream
        // counts as truncated.
        if (length > data.size() - pos - 12) {
            return {};
        }
        // The chunk type follows the length, at pos + 4.
        const bool end = data.compare(pos + 4, 4, "IEND") == 0;
        pos += 12 + length;
        if (end) {
            // The result runs from the signature through the CRC of IEND. Any bytes after it
            // belong to the next image in the pack.
            return data.substr(offset, pos - offset);
        }
    }
    return {};
}

// The images of the pack the launcher carries, by id (of two with one id, the later one).
Status ExistingImages(const ResourceEditor& editor, std::map<int32_t, std::string>& images) {
    // The image pack is RCDATA 1. Without one, `images` stays empty and the command builds a pack
    // from the given images alone.
    const ResourceEditor::Item* item = editor.Get(ResourceType::RCData, 1);
    if (!item) {
        return {};
    }
    std::string data;
    std::vector<PackEntry> index;
    if (Status status = DecodePngPack(item->bytes, data, index); !status.ok()) {
        return status.Reworded("its image pack is " + status.message());
    }
    // Because the newest entry comes first, the first entry seen for an id wins and the later,
    // older duplicates are skipped.
    for (const PackEntry& entry : index) {  // the one stored last comes first
        if (images.count(entry.id)) {
            continue;
        }
        std::string png = PngStreamAt(data, static_cast<size_t>(entry.offset));
        // One unreadable image fails the whole merge; PackCommand then points to --replace, which
        // does not read the old pack.
        if (png.empty()) {
            return Status::Failed("image " + std::to_string(entry.id) +
                                  " of its image pack is damaged");
        }
        images[entry.id] = std::move(png);
    }
    return {};
}

// What the launcher needs of a pack: the background, the full-check and start buttons in
// both languages, the start button's pictures as strips of its frames.
constexpr int32_t kNeededIds[] = {-1, 50, 51, 52, 53, 54, 55, 150, 151, 152, 153, 154, 155};
// A start-button strip is one image of 48 frames stacked vertically: 158 pixels wide and 36 × 48 =
// 1728 pixels high.
constexpr int kStartButtonWidth = 158;
constexpr int kStartButtonHeight = 36;
constexpr int kStartButtonFrames = 48;

// Ids 53–55 and 153–155 are the start-button strips of the two language sets listed in kNeededIds.
bool IsStartButtonStrip(int32_t id) {
    return (id >= 53 && id <= 55) || (id >= 153 && id <= 155);
}

// The reasons the launcher could not use a pack of `images` (empty when it can).
std::vector<std::string> PackProblems(const std::map<int32_t, std::string>& images) {
    // All problems are collected rather than stopping at the first one, so --force can warn about
    // each of them.
    std::vector<std::string> problems;
    std::string missing;
    // The missing ids are joined in kNeededIds order, for example "-1, 52" when the background and
    // image 52 are absent.
    for (int32_t id : kNeededIds) {
        if (!images.count(id)) {
            missing += (missing.empty() ? "" : ", ") + std::to_string(id);
        }
    }
    if (!missing.empty()) {
        problems.push_back("the pack lacks images the launcher needs: " + missing);
    }
    // Only strips are inspected. The size is checked only once the colour type is right, so a
    // strip reports at most one problem.
    for (const auto& [id, png] : images) {
        if (!IsStartButtonStrip(id)) {
            continue;
        }
        // fromRawData does not copy. This works because `png` stays in the map for as long as
        // `picture` is used.
        TPicture picture = TPicture::FromData(
            QByteArray::fromRawData(png.data(), static_cast<qsizetype>(png.size())));
        if (!picture.IsTruecolour()) {
            problems.push_back("image " + std::to_string(id) +
                               " (a start-button strip) is not a truecolour PNG (RGB or RGBA, 8 "
                               "bits per channel)");
        } else if (picture.Width() != kStartButtonWidth ||
                   picture.Height() != kStartButtonHeight * kStartButtonFrames) {
            problems.push_back(fmt::format(
                "image {} (a start-button strip) is {}x{}, not {} frames of {}x{} ({}x{}; "
                "kitforge strip encode makes one)",
                id, picture.Width(), picture.Height(), kStartButtonFrames, kStartButtonWidth,
                kStartButtonHeight, kStartButtonWidth, kStartButtonHeight * kStartButtonFrames));
        }
    }
    return problems;
}

}  // namespace

int PackCommand(const PackOptions& options) {
    std::vector<std::pair<int32_t, std::string>> files;
    const std::vector<std::string>& items = options.items;
    // Folder mode applies only when the single argument is an existing directory. Any other single
    // argument is parsed as ID=FILE.
    if (items.size() == 1 && IsDirectory(items[0])) {
        if (Status status = ImagesOfFolder(items[0], files); !status.ok()) {
            return Fail(status.ToString());
        }
    } else {
        for (const std::string& item : items) {
            size_t eq = item.find('=');
            int32_t id = 0;
            // The id is everything before the first '=', so the path may contain '='. "50=" (no
            // path) and "=a.png" (no id) are both refused.
            if (eq == std::string::npos || !ParseId(std::string_view(item).substr(0, eq), id) ||
                eq + 1 == item.size()) {
                return Fail("expected ID=FILE.png or one folder, not " + Quoted(item));
            }
            files.emplace_back(id, item.substr(eq + 1));
        }
    }

    std::map<int32_t, std::string> given;
    for (const auto& [id, path] : files) {
        // The same id can come in twice, for example from "50=a.png 50=b.png" or from a folder
        // holding "050.png" and "50.png".
        if (given.count(id)) {
            return Fail("image " + std::to_string(id) + " is given twice");
        }
        // given[id] first creates an empty entry that ReadPng then fills. This cannot overwrite
        // anything because of the duplicate check above.
        if (Status status = ReadPng(path, given[id]); !status.ok()) {
            return Fail(status.ToString());
        }
    }

    LauncherFile launcher;
    if (Status status = OpenLauncher(options.exe, launcher); !status.ok()) {
        return Fail(status.ToString());
    }
    std::map<int32_t, std::string> images;
    // With --replace the old pack is never decoded, so a damaged pack can still be overwritten.
    if (!options.replace) {
        if (Status status = ExistingImages(launcher.editor, images); !status.ok()) {
            return Fail(std::move(status).About(options.exe).ToString() +
                        "; --replace writes a new pack");
        }
    }
    // Given images take the place of existing images with the same id. All other existing ids are
    // kept.
    for (auto& [id, png] : given) {
        images[id] = std::move(png);
    }
    // Without --force the first problem ends the command. With it, every problem becomes a warning
    // and the pack is written anyway.
    for (const std::string& problem : PackProblems(images)) {
        if (!options.force) {
            return Fail(problem + " (--force writes it anyway)");
        }
        Warn(problem);
    }

    std::vector<PackImage> ordered;
    // The map hands the images over in ascending id order. Their bytes are moved, so `images` is
    // not read after this.
    for (auto& [id, png] : images) {
        ordered.push_back({id, std::move(png)});
    }
    std::string pack;
    try {
        // EncodePngPack reports bad input by throwing invalid_argument, which is turned into an
        // ordinary failure here.
        pack = EncodePngPack(ordered);
    } catch (const std::invalid_argument& e) {
        return Fail(e.what());
    }
    // This changes only the in-memory editor. The launcher on disk is changed by WriteLauncher
    // alone.
    launcher.editor.Set(ResourceType::RCData, 1, pack);
    if (Status status = WriteLauncher(launcher); !status.ok()) {
        return Fail(status.ToString());
    }
    // Kept is the number of old images that were not replaced. For example, with 13 old images and
    // 2 given (one replacing an old id, one new), 14 are written and 12 are kept.
    fmt::print("{}: image pack of {} images written ({} given, {} kept; {} bytes)\n", options.exe,
               ordered.size(), given.size(), ordered.size() - given.size(), pack.size());
    return kExitOk;
}
