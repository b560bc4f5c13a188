// kitforge pack: writes the image pack (RCDATA 1) of a launcher from PNG files.

#include <dirent.h>
#include <fmt/core.h>

#include <QImage>
#include <algorithm>
#include <charconv>
#include <set>

#include "platform/FileIo.h"
#include "platform/ResourceEditor.h"
#include "skin/PngPack.h"
#include "tools/kitforge/Commands.h"

namespace {

bool ParseId(std::string_view text, int32_t& id) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Reads `path` and accepts it only when it is a PNG image that decodes.
bool ReadPng(const std::string& path, std::string& bytes, std::string& error) {
    int readError = 0;
    if (!ReadWholeFile(path, bytes, readError)) {
        error = path + ": " + ErrorText(readError);
        return false;
    }
    static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
    QImage image;
    if (bytes.compare(0, kSignature.size(), kSignature) != 0 ||
        !image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                            static_cast<int>(bytes.size()), "PNG")) {
        error = path + ": not a PNG image";
        return false;
    }
    return true;
}

// The images of a folder: every entry must be a file named <id>.png; ordered by id.
bool ImagesOfFolder(const std::string& dir, std::vector<std::pair<int32_t, std::string>>& out,
                    std::string& error) {
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) {
        error = dir + ": " + ErrorText(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(handle);
    for (const std::string& name : names) {
        int32_t id = 0;
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".png") != 0 ||
            !ParseId(std::string_view(name).substr(0, name.size() - 4), id)) {
            error = JoinPath(dir, name) + ": not named <id>.png";
            return false;
        }
        out.emplace_back(id, JoinPath(dir, name));
    }
    if (out.empty()) {
        error = dir + ": no images";
        return false;
    }
    std::sort(out.begin(), out.end());
    return true;
}

}  // namespace

int PackCommand(const std::string& exe, const std::vector<std::string>& items) {
    std::vector<std::pair<int32_t, std::string>> files;
    std::string error;
    if (items.size() == 1 && IsDirectory(items[0])) {
        if (!ImagesOfFolder(items[0], files, error)) {
            return Fail(error);
        }
    } else {
        for (const std::string& item : items) {
            size_t eq = item.find('=');
            int32_t id = 0;
            if (eq == std::string::npos || !ParseId(std::string_view(item).substr(0, eq), id) ||
                eq + 1 == item.size()) {
                return Fail("expected ID=FILE.png or one folder, not " + Quoted(item));
            }
            files.emplace_back(id, item.substr(eq + 1));
        }
    }

    std::vector<PackImage> images;
    std::set<int32_t> seen;
    for (const auto& [id, path] : files) {
        if (!seen.insert(id).second) {
            return Fail("image " + std::to_string(id) + " is given twice");
        }
        PackImage image{id, {}};
        if (!ReadPng(path, image.png, error)) {
            return Fail(error);
        }
        images.push_back(std::move(image));
    }

    ResourceEditor editor;
    if (!editor.Read(exe, error)) {
        return Fail(error);
    }
    std::string pack;
    try {
        pack = EncodePngPack(images);
    } catch (const std::invalid_argument& e) {
        return Fail(e.what());
    }
    editor.Set(ResourceType::RCData, 1, pack);
    if (!editor.Write(exe, error)) {
        return Fail(error);
    }
    fmt::print("{}: image pack of {} images written ({} bytes)\n", exe, images.size(), pack.size());
    return kExitOk;
}
