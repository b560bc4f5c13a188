#pragma once
// The section table of an ELF file, as far as the resource container needs it: find one named
// section, and give a file's named section new contents, without any other tool. Only 64-bit
// little-endian files are read and written (what the launchers are built as).
//
// A section that no program header maps is never loaded, so its bytes do not change how the
// program runs, and tools that rewrite an ELF (strip, objcopy, packagers) keep it: unlike bytes
// appended after the last section, which they drop.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace elf_sections {

// Reads exactly `size` bytes at `offset` into `out`; fails with the reason.
using ReadAt = std::function<Status(uint64_t offset, size_t size, std::string& out)>;

// The ELF header of a 64-bit file: the bytes that come before anything else in it.
inline constexpr uint64_t kElf64HeaderSize = 64;

// Which ELF files are read and written: the first bytes of a 64-bit little-endian ELF file.
bool IsElf64(std::string_view head);

// Where section `name` lies in a file of `fileSize` bytes read through `read`.
struct Lookup {
    bool isElf = false;  // the file is a 64-bit little-endian ELF file
    bool found = false;  // it has a section of that name
    uint32_t type = 0;   // sh_type
    uint64_t flags = 0;  // sh_flags
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Reads the ELF header, the section table and the section names. A file that is not a 64-bit
// little-endian ELF file gives isElf = false and success. Fails with the fault when the
// header, the table or a name lies outside the file or is malformed.
Status FindSection(uint64_t fileSize, const ReadAt& read, std::string_view name, Lookup& out);

// Gives section `name` of the ELF file `file` the bytes `contents` (added, with its name, when
// the file has no such section), as a section that is not loaded (type PROGBITS, no flags).
// Every byte that a program header maps and every other section keep their offsets and bytes;
// the old contents are cut off when they lie behind everything else. Fails with the fault
// (and `file` unchanged) when the file is not an ELF file this can edit or its section of
// that name is one that the program loads.
Status SetSection(std::string& file, std::string_view name, std::string_view contents);

}  // namespace elf_sections
