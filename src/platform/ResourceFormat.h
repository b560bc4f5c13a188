#pragma once
// The byte layout of the resource container (docs/resource-format.md), shared by the reader
// (ResourceModule) and the writer (ResourceEditor), and where it lives: in an ELF executable
// the section kSectionName, in any other file (a stand-in, the build's bundle) the end of the
// file. Not for other callers.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ElfSections.h"
#include "platform/Resources.h"

namespace resource_format {

inline constexpr char kMagic[8] = {'L', 'K', 'I', 'T', 'R', 'E', 'S', '1'};
// The ELF section that holds an executable's container.
inline constexpr char kSectionName[] = ".kitres";
inline constexpr uint64_t kTrailerSize = 32;
inline constexpr uint64_t kEntryFixedSize = 18;
inline constexpr size_t kMaxNameLength = 1024;
// Larger directories are refused, so a damaged trailer cannot ask for a huge allocation.
inline constexpr uint32_t kMaxDirectorySize = 16u << 20;
inline constexpr uint8_t kKeyId = 0;
inline constexpr uint8_t kKeyName = 1;

// CRC-32 (the polynomial and bit order of zlib and PNG), continuing from `crc`.
uint32_t Crc32(std::string_view bytes, uint32_t crc = 0);

void PutU16(std::string& out, uint16_t value);
void PutU32(std::string& out, uint32_t value);
void PutU64(std::string& out, uint64_t value);
uint16_t GetU16(const char* p);
uint32_t GetU32(const char* p);
uint64_t GetU64(const char* p);

// Where the container lies in a file and what its directory says.
struct Layout {
    bool isElf = false;      // the file is an ELF file (64-bit little-endian)
    bool inSection = false;  // the container is the ELF section kSectionName
    bool hasContainer = false;
    uint64_t executableSize = 0;  // bytes of the file that are not the container
    uint64_t dataStart = 0;       // file offset of the data area
    uint64_t dataSize = 0;
    std::vector<ResourceEntry> entries;
};

// Reads exactly `size` bytes at `offset` into `out`; fails with the reason.
using ReadAt = elf_sections::ReadAt;

// Finds the container of a file of `fileSize` bytes read through `read`, reads its trailer
// and directory and checks every rule of the format. An ELF file's container is its section
// kSectionName, which it fills exactly (an empty section: no container); a file without that
// section (any other file, or an ELF file branded by an earlier build) has its container at
// its end when it ends with the magic, and none otherwise. Fails with the fault (without the
// path) when the container or the ELF file's section table is damaged.
Status ReadLayout(uint64_t fileSize, const ReadAt& read, Layout& layout);

// Checks bytes read for `entry` against its CRC.
Status CheckEntryBytes(const ResourceEntry& entry, std::string_view bytes);

}  // namespace resource_format
