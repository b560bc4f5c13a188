/*
 * Encodes and decodes the resource container: little-endian integer helpers, a CRC-32 computed
 * through zlib, and ReadLayout, which finds the container and checks every rule of the format
 * before filling a Layout. The container is the ELF section when the file has one, and otherwise
 * the tail of the file, recognized by the magic in its trailer. All reading goes through the
 * ReadAt callback, so the same checks run over a string in memory (ResourceEditor) and over a file
 * descriptor (ResourceModule). Resource bytes are not read here; callers verify them later with
 * CheckEntryBytes.
 */
#include "platform/ResourceFormat.h"

#include <zlib.h>

#include <algorithm>

#include "platform/Text.h"

namespace resource_format {

namespace {

// Text counts as valid when a round trip through UTF-16 returns it unchanged.
bool IsValidUtf8(const std::string& text) {
    return Utf16ToUtf8(Utf8ToUtf16(text)) == text;
}

}  // namespace

uint32_t Crc32(std::string_view bytes, uint32_t crc) {
    // zlib's CRC-32 is the same checksum, computed several bytes at a time: a launcher checks
    // its whole image pack at every start.
    const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
    size_t left = bytes.size();
    while (left > 0) {
        // zlib's crc32 takes a uInt length, so the input is fed in chunks of at most 2^30 bytes.
        // Passing the running crc on gives the same result as a single call.
        const uInt chunk = uInt(std::min<size_t>(left, 1u << 30));
        crc = uint32_t(crc32(crc, data, chunk));
        data += chunk;
        left -= chunk;
    }
    return crc;
}

void PutU16(std::string& out, uint16_t value) {
    // All integers in the format are little-endian, lowest byte first.
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void PutU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void PutU64(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

uint16_t GetU16(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t GetU32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

uint64_t GetU64(const char* p) {
    return uint64_t(GetU32(p)) | (uint64_t(GetU32(p + 4)) << 32);
}

namespace {

// Reads the container that ends at `regionStart + regionSize`. In a section (`exact`) the
// container fills the region; at the end of a file it may be shorter than the file.
Status ReadContainer(uint64_t regionStart, uint64_t regionSize, bool exact, uint64_t fileSize,
                     const ReadAt& read, Layout& layout) {
    // Forgets what was read of the container: the file has none that can be used.
    auto forget = [&] {
        // Keeps isElf and sets executableSize to the whole file, so a failed read looks to the
        // caller like a file without a container.
        const bool isElf = layout.isElf;
        layout = Layout();
        layout.isElf = isElf;
        layout.executableSize = fileSize;
    };
    auto fail = [&](std::string why) {
        forget();
        return Status::Failed("damaged resource container: " + std::move(why));
    };
    if (regionSize < kTrailerSize) {
        // Too small for a trailer means no container at the end of a file, and an empty section
        // also means none. Only a nonempty section that is too short is an error.
        return exact && regionSize != 0
                   ? fail("section " + std::string(kSectionName) + " of " +
                          std::to_string(regionSize) + " bytes holds no container")
                   : Status();
    }
    std::string trailer;
    if (Status status = read(regionStart + regionSize - kTrailerSize, kTrailerSize, trailer);
        !status.ok()) {
        return status;
    }
    // The magic fills trailer bytes 24 to 31. An appended container without it simply means the
    // file has none.
    if (trailer.compare(24, 8, kMagic, 8) != 0) {
        return exact ? fail("section " + std::string(kSectionName) + " holds no container")
                     : Status();
    }
    // The trailer's own CRC covers its first 20 bytes and is stored at byte 20.
    if (Crc32(std::string_view(trailer).substr(0, 20)) != GetU32(&trailer[20])) {
        return fail("trailer checksum mismatch");
    }
    const uint64_t containerSize = GetU64(&trailer[0]);
    const uint32_t directorySize = GetU32(&trailer[8]);
    const uint32_t entryCount = GetU32(&trailer[12]);
    const uint32_t directoryCrc = GetU32(&trailer[16]);
    // Checking this first guarantees that dataSize below cannot underflow.
    if (containerSize < kTrailerSize + directorySize) {
        return fail("container size " + std::to_string(containerSize) +
                    " is smaller than its directory and trailer");
    }
    if (containerSize > regionSize) {
        return fail("container of " + std::to_string(containerSize) + " bytes in " +
                    (exact ? "a section" : "a file") + " of " + std::to_string(regionSize) +
                    " (truncated?)");
    }
    if (exact && containerSize != regionSize) {
        return fail("container of " + std::to_string(containerSize) + " bytes in a section of " +
                    std::to_string(regionSize));
    }
    // The product is taken in 64 bits so that a huge entry count cannot wrap. Every entry needs at
    // least kEntryFixedSize bytes of the directory.
    if (directorySize > kMaxDirectorySize ||
        uint64_t(entryCount) * kEntryFixedSize > directorySize) {
        return fail("directory of " + std::to_string(directorySize) + " bytes cannot hold " +
                    std::to_string(entryCount) + " entries");
    }
    layout.inSection = exact;
    // Example: a 1000-byte file with a 200-byte appended container and a 60-byte directory gives
    // executableSize 800, dataStart 800, and dataSize 200 - 32 - 60 = 108. The directory is then
    // read at 908.
    layout.executableSize = fileSize - containerSize;
    layout.dataStart = regionStart + regionSize - containerSize;
    layout.dataSize = containerSize - kTrailerSize - directorySize;

    std::string directory;
    if (Status status = read(layout.dataStart + layout.dataSize, directorySize, directory);
        !status.ok()) {
        forget();
        return status;
    }
    if (Crc32(directory) != directoryCrc) {
        return fail("directory checksum mismatch");
    }

    size_t pos = 0;
    for (uint32_t i = 0; i < entryCount; ++i) {
        const std::string where = "entry " + std::to_string(i) + ": ";
        // pos never exceeds directory.size(), so this subtraction cannot wrap.
        if (directory.size() - pos < kEntryFixedSize) {
            return fail(where + "runs past the end of the directory");
        }
        const char* p = directory.data() + pos;
        const uint8_t type = static_cast<uint8_t>(p[0]);
        const uint8_t keyKind = static_cast<uint8_t>(p[1]);
        const uint16_t id = GetU16(p + 2);
        ResourceEntry entry;
        entry.offset = GetU32(p + 4);
        entry.size = GetU32(p + 8);
        entry.crc = GetU32(p + 12);
        const uint16_t nameLength = GetU16(p + 16);
        pos += kEntryFixedSize;
        // Only RCData and String types are accepted.
        if (type != uint8_t(ResourceType::RCData) && type != uint8_t(ResourceType::String)) {
            return fail(where + "unknown type " + std::to_string(type));
        }
        entry.type = static_cast<ResourceType>(type);
        if (keyKind == kKeyId) {
            if (nameLength != 0) {
                return fail(where + "an id entry with a name");
            }
            entry.name = ResourceName(id);
        } else if (keyKind == kKeyName) {
            if (entry.type != ResourceType::RCData) {
                return fail(where + "a string-table entry with a name");
            }
            // A named entry must have id 0 and a name of 1 to kMaxNameLength bytes.
            if (id != 0 || nameLength == 0 || nameLength > kMaxNameLength) {
                return fail(where + "bad name length " + std::to_string(nameLength));
            }
            if (directory.size() - pos < nameLength) {
                return fail(where + "name runs past the end of the directory");
            }
            std::string name = directory.substr(pos, nameLength);
            pos += nameLength;
            if (!IsValidUtf8(name)) {
                return fail(where + "name is not UTF-8");
            }
            entry.name = ResourceName(std::move(name));
        } else {
            return fail(where + "unknown key kind " + std::to_string(keyKind));
        }
        // The sum is taken in 64 bits, so offset plus size cannot wrap past the check.
        if (uint64_t(entry.offset) + entry.size > layout.dataSize) {
            return fail(where + entry.name.ToString() + " lies outside the data area");
        }
        // Duplicates are found with Matches, so names differing only in case count as the same.
        // Each entry is compared with all the ones before it.
        for (const ResourceEntry& other : layout.entries) {
            if (other.type == entry.type && other.name.Matches(entry.name)) {
                return fail(where + entry.name.ToString() + " appears twice");
            }
        }
        layout.entries.push_back(std::move(entry));
    }
    // The directory must be used up exactly; leftover bytes are a fault.
    if (pos != directory.size()) {
        return fail(std::to_string(directory.size() - pos) + " stray bytes after the directory");
    }
    layout.hasContainer = true;
    return {};
}

}  // namespace

Status ReadLayout(uint64_t fileSize, const ReadAt& read, Layout& layout) {
    layout = Layout();
    layout.executableSize = fileSize;
    elf_sections::Lookup section;
    if (Status status = elf_sections::FindSection(fileSize, read, kSectionName, section);
        !status.ok()) {
        return status;
    }
    layout.isElf = section.isElf;
    if (section.found) {
        // A section must be filled exactly by its container.
        return ReadContainer(section.offset, section.size, true, fileSize, read, layout);
    }
    // Without the section, the container is looked for at the end of the whole file.
    Status status = ReadContainer(0, fileSize, false, fileSize, read, layout);
    if (!status.ok()) {
        return status;
    }
    // A container appended to an ELF file comes after its header; one that overlaps it would
    // be written back behind a header that is no longer whole.
    if (layout.isElf && layout.hasContainer &&
        layout.executableSize < elf_sections::kElf64HeaderSize) {
        layout = Layout();
        layout.isElf = true;
        layout.executableSize = fileSize;
        return Status::Failed("damaged resource container: it overlaps the ELF header");
    }
    return {};
}

Status CheckEntryBytes(const ResourceEntry& entry, std::string_view bytes) {
    // Both the size and the CRC must match before the bytes are accepted.
    if (bytes.size() != entry.size || Crc32(bytes) != entry.crc) {
        return Status::Failed(std::string("damaged resource container: ") +
                              ResourceTypeName(entry.type) + " " + entry.name.ToString() +
                              " fails its checksum");
    }
    return {};
}

}  // namespace resource_format
