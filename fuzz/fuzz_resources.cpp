// The resource container of a launcher file, read the two ways the kit reads one: by
// ResourceModule from an open file, as a launcher reads itself (the settings record, the
// string table), and by ResourceEditor from memory, as kitforge reads a launcher before it
// writes it back (which for an ELF file rewrites its section table).
//
// Input: a whole file, an ELF executable with the container in its section ".kitres" or any
// file with the container at its end. The container's checksums stop nearly every mutation,
// so the target also reads a copy whose checksums (trailer, directory, every resource) are
// made right where the trailer can be found.
//
// Checks: both readers agree (the editor accepts a file exactly when the module opens it and
// loads every resource, with the same bytes), and what the editor writes reads back as the
// same resources (unless it writes no container, see Read).

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/ElfSections.h"
#include "platform/ResourceEditor.h"
#include "platform/ResourceFormat.h"
#include "platform/Resources.h"
#include "update/Settings.h"
#include "update/StringTable.h"

namespace rf = resource_format;

namespace {

Status OpenModule(const std::string& file, ResourceModule& module) {
    static const int memory = ::memfd_create("fuzz-resources", MFD_CLOEXEC);
    FuzzCheck(memory >= 0, "memfd_create failed");
    FuzzCheck(::ftruncate(memory, 0) == 0 &&
                  ::pwrite(memory, file.data(), file.size(), 0) == ssize_t(file.size()),
              "cannot write the memory file");
    return module.Open(FileHandle(::dup(memory)), "launcher");
}

rf::ReadAt ReaderOf(const std::string& file) {
    return [&file](uint64_t offset, size_t size, std::string& out) {
        if (offset > file.size() || file.size() - offset < size) {
            return Status::Failed("unexpected end of file");
        }
        out = file.substr(offset, size);
        return Status();
    };
}

void PutU32At(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// `file` with the container's checksums made right; false when no trailer can be found.
bool FixChecksums(std::string& file) {
    uint64_t regionStart = 0, regionSize = file.size();
    elf_sections::Lookup section;
    if (elf_sections::FindSection(file.size(), ReaderOf(file), rf::kSectionName, section).ok() &&
        section.found) {
        regionStart = section.offset;
        regionSize = section.size;
    }
    if (regionSize < rf::kTrailerSize) {
        return false;
    }
    const size_t trailer = regionStart + regionSize - rf::kTrailerSize;
    if (file.compare(trailer + 24, 8, rf::kMagic, 8) != 0) {
        return false;
    }
    const uint64_t containerSize = rf::GetU64(&file[trailer]);
    const uint32_t directorySize = rf::GetU32(&file[trailer + 8]);
    const uint32_t count = rf::GetU32(&file[trailer + 12]);
    if (containerSize > regionSize || containerSize < rf::kTrailerSize + directorySize) {
        return false;
    }
    const size_t dataStart = regionStart + regionSize - containerSize;
    const size_t dataSize = containerSize - rf::kTrailerSize - directorySize;
    const size_t directory = dataStart + dataSize;
    size_t pos = directory;
    for (uint32_t i = 0; i < count && pos + rf::kEntryFixedSize <= trailer; ++i) {
        const uint32_t offset = rf::GetU32(&file[pos + 4]);
        const uint32_t size = rf::GetU32(&file[pos + 8]);
        if (uint64_t(offset) + size <= dataSize) {
            PutU32At(file, pos + 12,
                     rf::Crc32(std::string_view(file).substr(dataStart + offset, size)));
        }
        pos += rf::kEntryFixedSize + rf::GetU16(&file[pos + 16]);
    }
    PutU32At(file, trailer + 16,
             rf::Crc32(std::string_view(file).substr(directory, directorySize)));
    PutU32At(file, trailer + 20, rf::Crc32(std::string_view(file).substr(trailer, 20)));
    return true;
}

struct Loaded {
    ResourceType type;
    std::string name;
    std::string bytes;
};

// Reads `file` as a launcher reads itself. True when the module opened and every resource
// loaded; `loaded` then holds them in directory order.
bool ReadAsModule(const std::string& file, std::vector<Loaded>& loaded) {
    ResourceModule module;
    if (const Status status = OpenModule(file, module); !status.ok()) {
        FuzzCheck(!status.message().empty(), "a refused container without a reason");
        return false;
    }
    // What a launcher looks up at its start.
    Settings settings;
    ReadSettingsResource(module, kSettingsResourceId, settings).IgnoreError();
    LanguageBlock(module, 0);
    LoadStringResource(module, 1);
    bool all = true;
    for (const ResourceEntry& entry : module.entries()) {
        FuzzCheck(module.Find(entry.type, entry.name) == &entry, "an entry is not found by name");
        LoadedResource res;
        if (!module.Load(entry, res).ok()) {
            all = false;
            continue;
        }
        FuzzCheck(res.size() == ResourceModule::SizeOf(entry), "a resource of another size");
        loaded.push_back({entry.type, entry.name.ToString(), std::string(res.bytes())});
    }
    return all;
}

void CheckEditorAgrees(const std::vector<Loaded>& loaded, const ResourceEditor& editor) {
    FuzzCheck(editor.items().size() == loaded.size(), "the readers see other resources");
    for (size_t i = 0; i < loaded.size(); ++i) {
        const ResourceEditor::Item& item = editor.items()[i];
        FuzzCheck(item.type == loaded[i].type && item.name.ToString() == loaded[i].name &&
                      item.bytes == loaded[i].bytes,
                  "the readers see other resources");
    }
}

void Read(const std::string& file) {
    std::vector<Loaded> loaded;
    const bool moduleReads = ReadAsModule(file, loaded);
    ResourceEditor editor;
    const bool editorReads = editor.Parse(file).ok();
    FuzzCheck(moduleReads == editorReads, "the module and the editor disagree on a file");
    if (!editorReads) {
        return;
    }
    CheckEditorAgrees(loaded, editor);

    // kitforge writes the resources back; the result must read as the same resources.
    std::string written;
    if (!editor.Serialize(written).ok()) {
        return;  // an ELF file that cannot be edited; kitforge refuses it
    }
    if (editor.items().empty() && !elf_sections::IsElf64(written)) {
        // Any other file without resources is written as its executable part alone, which
        // may itself end like a container (one appended before): by the format, that one is
        // then the file's container.
        return;
    }
    ResourceEditor reread;
    FuzzCheck(reread.Parse(written).ok(), "a written file does not read back");
    CheckEditorAgrees(loaded, reread);
    std::vector<Loaded> again;
    FuzzCheck(ReadAsModule(written, again), "a written file does not open as a module");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SilenceMessageBoxes();
    std::string file(reinterpret_cast<const char*>(data), size);
    Read(file);
    if (FixChecksums(file)) {
        Read(file);
    }
    return 0;
}
