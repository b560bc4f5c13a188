// kit-embed-resources: the build's step that gives launcher and launcher-cli their default
// resources (cmake/EmbedResources.cmake runs it).
//
//   kit-embed-resources bundle -o OUT --strings strings.txt --font NAME=FONT.ttf
//                               [--pictures DIR]
//       collects the string table, the font and every DIR/*.png (RCDATA named by the file's
//       base name) into OUT, a file holding only a resource container. OUT is rewritten only
//       when its content changes, so an unchanged bundle does not relink anything.
//   kit-embed-resources attach EXE BUNDLE
//       replaces EXE's resources with the bundle's.
//
// Exit status: 0 done, 1 failed, 2 bad arguments.

#include <dirent.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "platform/FileIo.h"
#include "platform/ResourceEditor.h"
#include "update/StringTable.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

bool Fail(const std::string& message) {
    std::fprintf(stderr, "kit-embed-resources: %s\n", message.c_str());
    return false;
}

bool ReadFile(const std::string& path, std::string& content) {
    if (Status status = ReadWholeFile(path, content); !status.ok()) {
        return Fail(status.ToString());
    }
    return true;
}

bool AddStrings(ResourceEditor& editor, const std::string& path) {
    std::string text;
    if (!ReadFile(path, text)) {
        return false;
    }
    StringTable table;
    if (Status status = ParseStringTable(text, table); !status.ok()) {
        return Fail(std::move(status).About(path).ToString());
    }
    for (const auto& [id, line] : table) {
        if (id < 0 || id > 0xFFFF) {
            return Fail(path + ": id " + std::to_string(id) + " outside 0..65535");
        }
        editor.Set(ResourceType::String, id, line);
    }
    return true;
}

bool AddFont(ResourceEditor& editor, const std::string& argument) {
    size_t eq = argument.find('=');
    if (eq == std::string::npos || eq == 0) {
        return Fail("--font wants NAME=FILE, not " + argument);
    }
    std::string bytes;
    if (!ReadFile(argument.substr(eq + 1), bytes)) {
        return false;
    }
    editor.Set(ResourceType::RCData, argument.substr(0, eq), std::move(bytes));
    return true;
}

// Every *.png of `dir` in name order; a folder that does not exist (the pictures are not
// rendered in this build) adds nothing.
bool AddPictures(ResourceEditor& editor, const std::string& dir) {
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) {
        return true;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
            names.push_back(name);
        }
    }
    ::closedir(handle);
    std::sort(names.begin(), names.end());
    static const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
    for (const std::string& name : names) {
        std::string bytes;
        std::string path = JoinPath(dir, name);
        if (!ReadFile(path, bytes)) {
            return false;
        }
        if (bytes.compare(0, kPngSignature.size(), kPngSignature) != 0) {
            return Fail(path + ": not a PNG file");
        }
        editor.Set(ResourceType::RCData, name.substr(0, name.size() - 4), std::move(bytes));
    }
    return true;
}

bool Bundle(const std::string& out, const std::string& strings, const std::string& font,
            const std::string& pictures) {
    ResourceEditor editor;
    if (!AddStrings(editor, strings) || !AddFont(editor, font) ||
        (!pictures.empty() && !AddPictures(editor, pictures))) {
        return false;
    }
    std::string content;
    if (Status status = editor.Serialize(content); !status.ok()) {
        return Fail(std::move(status).About(out).ToString());
    }
    std::string previous;
    if (ReadWholeFile(out, previous).ok() && previous == content) {
        return true;
    }
    if (Status status = WriteFileAtomically(out, content); !status.ok()) {
        return Fail(status.ToString());
    }
    return true;
}

bool Attach(const std::string& exe, const std::string& bundle) {
    ResourceEditor target, source;
    Status status = target.Read(exe);
    if (status.ok()) {
        status = source.Read(bundle);
    }
    if (!status.ok()) {
        return Fail(status.ToString());
    }
    target.RemoveAll();
    for (const ResourceEditor::Item& item : source.items()) {
        target.Set(item.type, item.name, item.bytes);
    }
    if (Status written = target.Write(exe); !written.ok()) {
        return Fail(written.ToString());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Attaches the default resources to a launcher executable (a build step)."};
    app.require_subcommand(1);

    std::string out, strings, font, pictures;
    CLI::App* bundle = app.add_subcommand("bundle", "Collect the default resources into a file");
    bundle->add_option("-o,--output", out, "The bundle to write")->required();
    bundle->add_option("--strings", strings, "The string table (assets/lang/strings.txt)")
        ->required();
    bundle->add_option("--font", font, "The font resource, NAME=FILE")->required();
    bundle->add_option("--pictures", pictures, "Folder of the form's pictures (*.png)");

    std::string exe, bundlePath;
    CLI::App* attach = app.add_subcommand("attach", "Replace an executable's resources");
    attach->add_option("EXE", exe, "The executable")->required();
    attach->add_option("BUNDLE", bundlePath, "The bundle")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }
    bool ok = bundle->parsed() ? Bundle(out, strings, font, pictures) : Attach(exe, bundlePath);
    return ok ? 0 : kExitFailed;
}
