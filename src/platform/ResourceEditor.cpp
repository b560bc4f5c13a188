/*
 * Edits the resources of an executable as an ordered list held in memory next to the file's bytes.
 * Parse splits a file into executable_ and items_, using resource_format::ReadLayout to locate and
 * validate the container. Get, Set and Remove edit items_ by type and a name match that ignores
 * case. Serialize and Write rebuild a container from items_ in list order, then either replace the
 * ELF section with it or append it to the file. executable_ and items_ are set together only when
 * Parse succeeds; a failed Read or Parse leaves both empty.
 */
#include "platform/ResourceEditor.h"

#include <limits>
#include <stdexcept>

#include "platform/ElfSections.h"
#include "platform/FileIo.h"
#include "platform/ResourceFormat.h"

namespace rf = resource_format;

Status ResourceEditor::Read(const std::string& path) {
    std::string content;
    if (Status status = ReadWholeFile(path, content); !status.ok()) {
        executable_.clear();
        items_.clear();
        return status;
    }
    return Parse(std::move(content)).About(path);
}

Status ResourceEditor::Parse(std::string content) {
    executable_.clear();
    items_.clear();
    // The bounds test is written as a subtraction so that offset + size cannot overflow.
    // ReadLayout uses this callback to fetch the trailer, the directory and ELF headers from the
    // string.
    auto read = [&content](uint64_t offset, size_t size, std::string& out) {
        if (offset > content.size() || content.size() - offset < size) {
            return Status::Failed("unexpected end of file");
        }
        out = content.substr(offset, size);
        return Status();
    };
    rf::Layout layout;
    if (Status status = rf::ReadLayout(content.size(), read, layout); !status.ok()) {
        return status;
    }
    std::vector<Item> items;
    for (const ResourceEntry& entry : layout.entries) {
        std::string_view bytes =
            std::string_view(content).substr(layout.dataStart + entry.offset, entry.size);
        if (Status status = rf::CheckEntryBytes(entry, bytes); !status.ok()) {
            return status;
        }
        // Each resource's bytes are copied, so items stay valid after content is moved into
        // executable_.
        items.push_back({entry.type, entry.name, std::string(bytes)});
    }
    // An appended container is cut off; a section is replaced when the file is written.
    if (!layout.inSection) {
        // executableSize is the file size minus the container size. Without a container it is the
        // whole file, so this resize changes nothing.
        content.resize(layout.executableSize);
    }
    executable_ = std::move(content);
    items_ = std::move(items);
    return {};
}

const ResourceEditor::Item* ResourceEditor::Get(ResourceType type, const ResourceName& name) const {
    for (const Item& item : items_) {
        if (item.type == type && item.name.Matches(name)) {
            return &item;
        }
    }
    return nullptr;
}

void ResourceEditor::Set(ResourceType type, const ResourceName& name, std::string bytes) {
    // The reader rejects named string-table entries, so Set refuses to create one.
    if (type == ResourceType::String && !name.IsId()) {
        throw std::invalid_argument("string-table entries have integer ids");
    }
    // Names longer than kMaxNameLength would be refused by the reader, and they could not be
    // counted in the directory's 16-bit name length.
    if (!name.IsId() && name.Name().size() > rf::kMaxNameLength) {
        throw std::invalid_argument("resource name longer than " +
                                    std::to_string(rf::kMaxNameLength) + " bytes");
    }
    for (Item& item : items_) {
        if (item.type == type && item.name.Matches(name)) {
            // The name is replaced as well as the bytes, because Matches ignores case and the
            // caller's spelling should win.
            item.name = name;
            item.bytes = std::move(bytes);
            return;
        }
    }
    // A new resource goes to the end, and list order becomes directory order. Because Set replaces
    // matches and the reader rejects duplicates, items_ holds at most one item per type and name.
    items_.push_back({type, name, std::move(bytes)});
}

bool ResourceEditor::Remove(ResourceType type, const ResourceName& name) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->type == type && it->name.Matches(name)) {
            items_.erase(it);
            return true;
        }
    }
    return false;
}

Status ResourceEditor::Serialize(std::string& out) const {
    std::string container;
    if (Status status = SerializeContainer(container); !status.ok()) {
        return status;
    }
    out = executable_;
    // An ELF file gets its section replaced even when the container is empty.
    if (elf_sections::IsElf64(executable_)) {
        return elf_sections::SetSection(out, rf::kSectionName, container);
    }
    out += container;
    // Checks whether appending the container has made the output begin like an ELF file.
    if (!container.empty() && out.size() >= elf_sections::kElf64HeaderSize &&
        elf_sections::IsElf64(out)) {
        // The first resource's bytes complete an ELF identification that a short executable
        // part (or none, as in a bundle) begins, and readers, which take any file of a whole
        // ELF header's size for an ELF file by its identification, would find a damaged one.
        // A zero byte ahead of the data area breaks it, as every byte of the identification
        // is nonzero; readers skip bytes no entry points at.
        if (executable_.size() >= kElfIdentificationSize) {
            out.clear();
            return Status::Failed("the executable part starts like an ELF file and is not one");
        }
        // One leading zero byte shifts every data offset by 1. For example, the first resource
        // then sits at offset 1 instead of 0, and the directory records this, so readers still
        // find each resource.
        if (Status status = SerializeContainer(container, 1); !status.ok()) {
            return status;
        }
        out = executable_ + container;
    }
    return {};
}

Status ResourceEditor::SerializeContainer(std::string& out) const {
    return SerializeContainer(out, 0);
}

// The container is laid out as the data area, then the directory, then a 32-byte trailer. Each
// directory entry has 18 fixed bytes: type, key kind, a 16-bit id, and 32-bit offset, size and
// CRC, followed by a 16-bit name length and the name itself.
Status ResourceEditor::SerializeContainer(std::string& out, size_t leadingZeros) const {
    out.clear();
    if (items_.empty()) {
        return {};
    }
    std::string data(leadingZeros, '\0');
    std::string directory;
    for (const Item& item : items_) {
        // Entry offsets and sizes are 32-bit, so every resource must end within 4 GiB of the data
        // area's start.
        if (data.size() + item.bytes.size() > std::numeric_limits<uint32_t>::max()) {
            return Status::Failed("resources larger than 4 GiB");
        }
        directory += static_cast<char>(item.type);
        directory += static_cast<char>(item.name.IsId() ? rf::kKeyId : rf::kKeyName);
        // A named entry writes id 0, and an id entry writes name length 0 (below); the reader
        // insists on both.
        rf::PutU16(directory, item.name.IsId() ? item.name.Id() : 0);
        rf::PutU32(directory, static_cast<uint32_t>(data.size()));
        rf::PutU32(directory, static_cast<uint32_t>(item.bytes.size()));
        rf::PutU32(directory, rf::Crc32(item.bytes));
        if (item.name.IsId()) {
            rf::PutU16(directory, 0);
        } else {
            // Names are kept to kMaxNameLength by Set and by the reader, so the length fits in 16
            // bits.
            rf::PutU16(directory, static_cast<uint16_t>(item.name.Name().size()));
            directory += item.name.Name();
        }
        data += item.bytes;
    }
    // The reader refuses directories above kMaxDirectorySize, so a container that large could
    // never be read back.
    if (directory.size() > rf::kMaxDirectorySize) {
        return Status::Failed("too many resources for one directory");
    }
    std::string trailer;
    // The trailer holds the container size (data, directory and trailer), the directory size, the
    // entry count, the directory CRC, and then the CRC of these first 20 bytes, followed by the
    // magic.
    rf::PutU64(trailer, data.size() + directory.size() + rf::kTrailerSize);
    rf::PutU32(trailer, static_cast<uint32_t>(directory.size()));
    rf::PutU32(trailer, static_cast<uint32_t>(items_.size()));
    rf::PutU32(trailer, rf::Crc32(directory));
    rf::PutU32(trailer, rf::Crc32(trailer));
    trailer.append(rf::kMagic, sizeof(rf::kMagic));
    out = std::move(data);
    out += directory;
    out += trailer;
    return {};
}

// A Serialize failure is given the path here; WriteFileAtomically reports its own failures.
Status ResourceEditor::Write(const std::string& path) const {
    std::string content;
    if (Status status = Serialize(content); !status.ok()) {
        return std::move(status).About(path);
    }
    return WriteFileAtomically(path, content);
}
