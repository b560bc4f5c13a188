// kitforge show: what a launcher carries, read with the launcher's own decoders.

#include <fmt/core.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include "kitforge/Commands.h"
#include "platform/ElfSections.h"
#include "platform/ResourceEditor.h"
#include "platform/ResourceFormat.h"
#include "platform/Text.h"
#include "skin/PngPack.h"
#include "update/Minisign.h"
#include "update/Settings.h"

namespace {

// Width x height from the PNG's header, without decoding the pixels.
std::string ImageSize(const std::string& data, int32_t offset) {
    // fromRawData does not copy `data`. The buffer only reads from it, and only while this
    // function runs.
    QByteArray bytes =
        QByteArray::fromRawData(data.data() + offset, static_cast<qsizetype>(data.size() - offset));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "PNG");
    // size() reads only the PNG header, so a damaged pixel stream can still show a size here.
    QSize size = reader.size();
    if (!size.isValid()) {
        return "not a PNG";
    }
    return fmt::format("{}x{}", size.width(), size.height());
}

void ShowResources(const ResourceEditor& editor) {
    fmt::print("Resources: {}\n", editor.items().size());
    for (const ResourceEditor::Item& item : editor.items()) {
        std::string line = fmt::format("  {:<6} {:<24} {:>9} bytes", ResourceTypeName(item.type),
                                       item.name.ToString(), item.bytes.size());
        // String resources also show their text quoted, to help check them quickly.
        if (item.type == ResourceType::String) {
            line += "  " + Quoted(item.bytes);
        }
        fmt::print("{}\n", line);
    }
}

// False when the record is damaged.
bool ShowSettings(const ResourceEditor& editor) {
    const ResourceEditor::Item* item = editor.Get(ResourceType::RCData, kSettingsResourceId);
    if (!item) {
        fmt::print("Settings record: none (write one with kitforge set)\n");
        return true;
    }
    std::string plain = item->bytes;
    // The same ScrambleSettings call that SetCommand uses to scramble the stored bytes turns them
    // back into plain bytes here.
    ScrambleSettings(plain);
    Settings settings;
    if (Status status = DecodeSettingsRecord(plain, settings); !status.ok()) {
        fmt::print("Settings record: damaged ({})\n", status.ToString());
        // The function returns false instead of failing so that ShowCommand still prints the image
        // pack.
        return false;
    }
    auto text = [](const std::u16string& value) { return Quoted(Utf16ToUtf8(value)); };
    fmt::print("Settings record ({} bytes):\n", item->bytes.size());
    fmt::print("  reserved text    {}\n", text(settings.reservedText));
    fmt::print("  base address     {}\n", text(settings.baseAddress));
    fmt::print("  shortcut name    {}\n", text(settings.shortcutName));
    fmt::print("  no shortcut      {}\n", settings.noShortcut ? "yes" : "no");
    fmt::print("  spare flag       {}\n", settings.spareFlag ? "yes" : "no");
    fmt::print("  game path        {}\n", text(settings.gamePath));
    const std::pair<const char*, const std::u16string*> links[] = {
        {"news address", &settings.newsAddress},
        {"forum address", &settings.forumAddress},
        {"facebook address", &settings.facebookAddress},
        {"website address", &settings.websiteAddress},
        {"shop address", &settings.shopAddress},
        {"discord address", &settings.discordAddress},
    };
    // Any link at an index at or above extraFieldCount is not in the record. For example, with a
    // count of 2, only the news and forum addresses come from the record and the other four are
    // marked.
    for (int i = 0; i < 6; ++i) {
        fmt::print("  {:<16} {}{}\n", links[i].first, text(*links[i].second),
                   i < settings.extraFieldCount ? "" : " (build default)");
    }
    fmt::print("  news rectangle   {}\n",
               settings.newsRect.empty() ? "the news panel's" : text(settings.newsRect));
    if (settings.manifestKey.empty()) {
        fmt::print("  manifest key     none (update lists are taken unsigned)\n");
    } else if (MinisignPublicKey key; ParsePublicKey(Utf16ToUtf8(settings.manifestKey), key).ok()) {
        fmt::print("  manifest key     {} (key id {})\n", text(settings.manifestKey),
                   KeyIdText(key.id));
    } else {
        fmt::print("  manifest key     {} (not a public key: every update list is refused)\n",
                   text(settings.manifestKey));
    }
    return true;
}

// False when the pack is damaged.
bool ShowPack(const ResourceEditor& editor) {
    const ResourceEditor::Item* item = editor.Get(ResourceType::RCData, 1);
    if (!item) {
        fmt::print("Image pack: none (write one with kitforge pack)\n");
        return true;
    }
    std::string data;
    std::vector<PackEntry> index;
    if (Status status = DecodePngPack(item->bytes, data, index); !status.ok()) {
        fmt::print("Image pack: {}\n", status.ToString());
        return false;
    }
    // The entries are listed in index order, newest first. An id stored twice therefore appears
    // twice, and the first line is the one the pack command keeps.
    fmt::print("Image pack ({} bytes): {} images, last stored first\n", item->bytes.size(),
               index.size());
    fmt::print("  {:>11} {:>10} {:>10}  {}\n", "id", "aux", "offset", "image");
    for (const PackEntry& entry : index) {
        fmt::print("  {:>11} {:>10} {:>10}  {}\n", entry.id, entry.aux, entry.offset,
                   ImageSize(data, entry.offset));
    }
    return true;
}

}  // namespace

// This command only reads the launcher; nothing is written back.
int ShowCommand(const std::string& exe) {
    ResourceEditor editor;
    if (Status status = editor.Read(exe); !status.ok()) {
        return Fail(status.ToString());
    }
    fmt::print("{}: {}\n", exe,
               elf_sections::IsElf64(editor.executable())
                   ? "ELF executable, resources in its section " +
                         std::string(resource_format::kSectionName)
                   : std::string("not an ELF executable, resources appended"));
    ShowResources(editor);
    // Both sections are always printed, even when the settings record is damaged.
    bool settingsOk = ShowSettings(editor);
    bool packOk = ShowPack(editor);
    if (!settingsOk || !packOk) {
        // If only the settings record is damaged, the message is "the settings record is damaged".
        // If only the pack is damaged, it is "the image pack is damaged". If both are, it is "the
        // settings record and the image pack are damaged".
        return Fail(exe + ": " + (settingsOk ? "the image pack" : "the settings record") +
                    (settingsOk || packOk ? " is damaged" : " and the image pack are damaged"));
    }
    return kExitOk;
}
