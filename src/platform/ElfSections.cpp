#include "platform/ElfSections.h"

#include <algorithm>
#include <vector>

namespace elf_sections {

namespace {

// ELF64 sizes and the fields this code touches (offsets within their structures).
constexpr uint64_t kHeaderSize = kElf64HeaderSize;
constexpr uint64_t kProgramHeaderSize = 56;
constexpr uint64_t kSectionHeaderSize = 64;
constexpr uint16_t kExtendedCount = 0xFFFF;  // PN_XNUM / SHN_XINDEX
constexpr uint64_t kFirstReservedIndex = 0xFF00;
constexpr uint32_t kTypeProgbits = 1;
constexpr uint32_t kTypeStrtab = 3;
constexpr uint32_t kTypeNobits = 8;
constexpr uint64_t kFlagAlloc = 2;
// Larger tables are refused, so a damaged header cannot ask for a huge allocation.
constexpr uint64_t kMaxTableBytes = uint64_t(16) << 20;

uint64_t Get(const std::string& bytes, size_t at, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

void Put(std::string& bytes, size_t at, int size, uint64_t value) {
    for (int i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

struct SectionHeader {
    uint32_t name, type;
    uint64_t flags, offset, size;
};

SectionHeader HeaderAt(const std::string& headers, uint64_t index) {
    const size_t at = static_cast<size_t>(index * kSectionHeaderSize);
    return {static_cast<uint32_t>(Get(headers, at, 4)),
            static_cast<uint32_t>(Get(headers, at + 4, 4)), Get(headers, at + 8, 8),
            Get(headers, at + 24, 8), Get(headers, at + 32, 8)};
}

// True when [offset, offset + size) lies inside a file of `fileSize` bytes.
bool Inside(uint64_t offset, uint64_t size, uint64_t fileSize) {
    return offset <= fileSize && size <= fileSize - offset;
}

// The ELF header, the section table and the section names of one file.
struct Table {
    bool isElf = false;
    std::string header;  // the 64-byte ELF header
    uint64_t phoff = 0, phnum = 0;
    uint64_t shoff = 0, shnum = 0, shstrndx = 0;
    std::string headers;  // shnum section headers
    std::string names;    // the section name table
};

Status ReadTable(uint64_t fileSize, const ReadAt& read, Table& table) {
    table = Table();
    std::string head;
    if (fileSize < kHeaderSize) {
        return {};
    }
    if (Status status = read(0, kHeaderSize, head); !status.ok()) {
        return status;
    }
    if (!IsElf64(head)) {
        return {};
    }
    table.isElf = true;
    table.header = head;
    auto fail = [](const std::string& why) { return Status::Failed("damaged ELF file: " + why); };
    table.phoff = Get(head, 32, 8);
    table.phnum = Get(head, 56, 2);
    table.shoff = Get(head, 40, 8);
    const uint64_t phentsize = Get(head, 54, 2);
    const uint64_t shentsize = Get(head, 58, 2);
    table.shnum = Get(head, 60, 2);
    table.shstrndx = Get(head, 62, 2);
    if (table.phnum != 0 && phentsize != kProgramHeaderSize) {
        return fail("program header size " + std::to_string(phentsize));
    }
    if (table.shoff == 0) {
        table.shnum = 0;
        return {};  // no section table
    }
    if (shentsize != kSectionHeaderSize) {
        return fail("section header size " + std::to_string(shentsize));
    }
    // With many sections the counts live in the first section header.
    std::string first;
    if (!Inside(table.shoff, kSectionHeaderSize, fileSize)) {
        return fail("the section table lies outside the file");
    }
    if (Status status = read(table.shoff, kSectionHeaderSize, first); !status.ok()) {
        return status;
    }
    if (table.shnum == 0) {
        table.shnum = Get(first, 32, 8);
    }
    if (table.shstrndx == kExtendedCount) {
        table.shstrndx = Get(first, 40, 4);
    }
    if (table.phnum == kExtendedCount) {
        table.phnum = Get(first, 44, 4);
    }
    if (table.shnum == 0 || table.shnum > kMaxTableBytes / kSectionHeaderSize ||
        !Inside(table.shoff, table.shnum * kSectionHeaderSize, fileSize)) {
        return fail("the section table lies outside the file");
    }
    if (!Inside(table.phoff, table.phnum * kProgramHeaderSize, fileSize)) {
        return fail("the program headers lie outside the file");
    }
    Status status =
        read(table.shoff, static_cast<size_t>(table.shnum * kSectionHeaderSize), table.headers);
    if (!status.ok()) {
        return status;
    }
    if (table.shstrndx == 0) {
        return {};  // sections without names
    }
    if (table.shstrndx >= table.shnum) {
        return fail("the section name table's index is out of range");
    }
    const SectionHeader names = HeaderAt(table.headers, table.shstrndx);
    if (names.type != kTypeStrtab || names.size > kMaxTableBytes ||
        !Inside(names.offset, names.size, fileSize)) {
        return fail("the section name table lies outside the file");
    }
    return read(names.offset, static_cast<size_t>(names.size), table.names);
}

// The index of the section called `name`, or 0 when there is none. Fails when a section's
// name does not lie within the name table.
Status IndexOf(const Table& table, std::string_view name, uint64_t& index) {
    index = 0;
    // Without a name table the sections have no names. A name table that is there must hold
    // every section's name, also when it is empty: a writer that adds a name to it would
    // otherwise leave the other names pointing past its end.
    if (table.shstrndx == 0) {
        return {};
    }
    for (uint64_t i = 1; i < table.shnum; ++i) {
        const uint32_t at = HeaderAt(table.headers, i).name;
        const size_t end = at < table.names.size() ? table.names.find('\0', at) : std::string::npos;
        if (end == std::string::npos) {
            return Status::Failed("damaged ELF file: the name of section " + std::to_string(i) +
                                  " lies outside the name table");
        }
        if (index == 0 && std::string_view(table.names).substr(at, end - at) == name) {
            index = i;
        }
    }
    return {};
}

ReadAt ReaderOf(const std::string& file) {
    return [&file](uint64_t offset, size_t size, std::string& out) {
        if (!Inside(offset, size, file.size())) {
            return Status::Failed("unexpected end of file");
        }
        out = file.substr(static_cast<size_t>(offset), size);
        return Status();
    };
}

}  // namespace

bool IsElf64(std::string_view head) {
    constexpr std::string_view kMagic(
        "\x7f"
        "ELF",
        4);
    // ELFCLASS64 and ELFDATA2LSB
    return head.size() >= 16 && head.substr(0, 4) == kMagic && head[4] == 2 && head[5] == 1;
}

Status FindSection(uint64_t fileSize, const ReadAt& read, std::string_view name, Lookup& out) {
    out = Lookup();
    Table table;
    uint64_t index = 0;
    Status status = ReadTable(fileSize, read, table);
    if (status.ok()) {
        status = IndexOf(table, name, index);
    }
    if (!status.ok()) {
        return status;
    }
    out.isElf = table.isElf;
    if (index == 0) {
        return {};
    }
    const SectionHeader header = HeaderAt(table.headers, index);
    out.found = true;
    out.type = header.type;
    out.flags = header.flags;
    out.offset = header.offset;
    out.size = header.type == kTypeNobits ? 0 : header.size;
    if (!Inside(out.offset, out.size, fileSize)) {
        out = Lookup();
        return Status::Failed("damaged ELF file: section " + std::string(name) +
                              " lies outside the file");
    }
    return {};
}

Status SetSection(std::string& file, std::string_view name, std::string_view contents) {
    Table table;
    uint64_t index = 0;
    Status status = ReadTable(file.size(), ReaderOf(file), table);
    if (status.ok()) {
        status = IndexOf(table, name, index);
    }
    if (!status.ok()) {
        return status;
    }
    if (!table.isElf) {
        return Status::Failed("not a 64-bit little-endian ELF file");
    }
    if (table.shnum == 0 || table.shstrndx == 0) {
        return Status::Failed(
            "the ELF file has no section table with names (was it stripped with sstrip?)");
    }
    if (index != 0) {
        const SectionHeader header = HeaderAt(table.headers, index);
        if (header.type != kTypeProgbits || (header.flags & kFlagAlloc) != 0 ||
            index == table.shstrndx) {
            return Status::Failed("section " + std::string(name) + " is one the program loads");
        }
    }
    const bool addName = index == 0;

    // What stays: the headers, every byte a segment maps and every other section. Old
    // contents of the section that lie behind all of that are cut off with the old section
    // table; contents in the middle stay unused.
    uint64_t end = kHeaderSize;
    end = std::max(end, table.phoff + table.phnum * kProgramHeaderSize);
    for (uint64_t i = 0; i < table.phnum; ++i) {
        const size_t at = static_cast<size_t>(table.phoff + i * kProgramHeaderSize);
        const uint64_t offset = Get(file, at + 8, 8);
        const uint64_t size = Get(file, at + 32, 8);
        if (!Inside(offset, size, file.size())) {
            return Status::Failed("damaged ELF file: segment " + std::to_string(i) +
                                  " lies outside the file");
        }
        end = std::max(end, offset + size);
    }
    for (uint64_t i = 1; i < table.shnum; ++i) {
        const SectionHeader header = HeaderAt(table.headers, i);
        if (i == index || (addName && i == table.shstrndx) || header.type == kTypeNobits) {
            continue;
        }
        if (!Inside(header.offset, header.size, file.size())) {
            return Status::Failed("damaged ELF file: section " + std::to_string(i) +
                                  " lies outside the file");
        }
        end = std::max(end, header.offset + header.size);
    }

    std::string out = file.substr(0, static_cast<size_t>(end));
    std::string headers = table.headers;
    uint64_t nameOffset = 0;
    if (addName) {
        std::string names = table.names;
        nameOffset = names.size();
        names.append(name);
        names += '\0';
        const size_t at = static_cast<size_t>(table.shstrndx * kSectionHeaderSize);
        Put(headers, at + 24, 8, out.size());
        Put(headers, at + 32, 8, names.size());
        out += names;
        index = table.shnum;
        headers.append(kSectionHeaderSize, '\0');
    } else {
        nameOffset = HeaderAt(headers, index).name;
    }
    const size_t at = static_cast<size_t>(index * kSectionHeaderSize);
    Put(headers, at, 4, nameOffset);
    Put(headers, at + 4, 4, kTypeProgbits);
    Put(headers, at + 8, 8, 0);   // flags
    Put(headers, at + 16, 8, 0);  // address
    Put(headers, at + 24, 8, out.size());
    Put(headers, at + 32, 8, contents.size());
    Put(headers, at + 40, 4, 0);  // link
    Put(headers, at + 44, 4, 0);  // info
    Put(headers, at + 48, 8, 1);  // alignment
    Put(headers, at + 56, 8, 0);  // entry size
    out.append(contents);

    // The section table, 8-byte aligned, and the counts (in the first header once too many).
    out.append((8 - out.size() % 8) % 8, '\0');
    const uint64_t count = headers.size() / kSectionHeaderSize;
    Put(out, 40, 8, out.size());
    Put(out, 60, 2, count < kFirstReservedIndex ? count : 0);
    Put(headers, 32, 8, count < kFirstReservedIndex ? 0 : count);
    Put(out, 62, 2, table.shstrndx < kFirstReservedIndex ? table.shstrndx : kExtendedCount);
    Put(headers, 40, 4, table.shstrndx < kFirstReservedIndex ? 0 : table.shstrndx);
    out += headers;
    file = std::move(out);
    return {};
}

}  // namespace elf_sections
