#include "update/Manifest.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/Exception.h"
#include "platform/GamePath.h"
#include "platform/MessageBox.h"
#include "update/ChunkIndex.h"
#include "update/FileUtils.h"

namespace {

constexpr const char* kCaption = "Error in XML file!";

bool Reject(const std::string& text) {
    MessageBox(text, kCaption, MessageIcon::Error);
    return false;
}

// The 64 bits of a double written as hexadecimal digits ("0x" is put in front, as the
// format's reader has always done).
double ParseTimestamp(const char* value) {
    const char* digits = value;
    size_t count = std::strlen(digits);
    bool valid = count > 0 && count <= 16;
    for (size_t i = 0; valid && i < count; ++i) {
        valid = std::isxdigit(static_cast<unsigned char>(digits[i])) != 0;
    }
    if (!valid) {
        throw EConvertError("'0x" + std::string(value) + "' is not a valid integer value");
    }
    uint64_t bits = std::stoull(digits, nullptr, 16);
    double timestamp;
    std::memcpy(&timestamp, &bits, 8);
    return timestamp;
}

// A path longer than the conversion buffers would be cut and then name another file.
bool TooLong(const char* raw) {
    return std::strlen(raw) + 1 >= kUtf8BufferBytes;
}

bool RejectPath(const char* raw, const std::string& problem) {
    return Reject("Refused path \"" + std::string(raw) + "\": " + problem + ".");
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The entry's "sha256": exactly 64 hexadecimal digits, either case.
bool ReadSha256(pugi::xml_node node, File& entry) {
    const char* text = node.attribute("sha256").value();
    if (std::strlen(text) != 64) {
        return false;
    }
    for (size_t i = 0; i < 32; ++i) {
        int high = HexValue(text[2 * i]);
        int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        entry.sha256[i] = static_cast<uint8_t>(high * 16 + low);
    }
    entry.hasSha256 = true;
    return true;
}

bool RejectSha256(const char* raw) {
    return Reject("Entry \"" + std::string(raw) +
                  "\" carries no valid sha256 digest; a signed update list must give one for "
                  "every file (publish it with mkpatch --sign). Nothing was fetched or changed.");
}

}  // namespace

bool ParseManifest(std::string_view body, FileSet& set, File& self, bool readSha256) {
    std::string copy(body);
    return ParseManifestInPlace(copy, set, self, readSha256);
}

bool ParseManifestInPlace(std::string& body, FileSet& set, File& self, bool readSha256) {
    std::vector<File> list;
    set.clear();
    if (!ParseManifestInPlace(body, list, self, readSha256)) {
        return false;
    }
    // In order already: each insertion is one comparison with the last element.
    for (File& entry : list) {
        set.insert(set.end(), std::move(entry));
    }
    return true;
}

bool ParseManifestInPlace(std::string& body, std::vector<File>& list, File& self, bool readSha256,
                          std::string* chunkIndex) {
    if (chunkIndex) {
        chunkIndex->clear();
    }
    // The text ends at its first zero byte, as a zero-terminated text would. The parser turns
    // the line ends CR LF and CR into LF itself (end-of-line normalisation), so the body is
    // parsed where it lies instead of being copied into a normalised text first.
    size_t length = body.find('\0');
    if (length == std::string::npos) {
        length = body.size();
    }
    pugi::xml_document doc;
    pugi::xml_parse_result result =
        doc.load_buffer_inplace(body.data(), length, pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        return Reject(result.description());
    }
    pugi::xml_node root = doc.document_element();
    if (!root) {
        return Reject("No document element found");
    }
    pugi::xml_node node = root.first_child();
    if (chunkIndex) {
        *chunkIndex = root.attribute(kChunkIndexAttribute).value();
    }

    if (doc.find_node([](pugi::xml_node n) {
            return n.type() == pugi::node_element && std::strcmp(n.name(), "timestamp") == 0;
        })) {
        return Reject("Invalid XML (contains <timestamp />)!");
    }

    self = File();
    if (node && std::strcmp(node.name(), "self") == 0) {
        const char* rawPath = node.attribute("path").value();
        if (TooLong(rawPath)) {
            return RejectPath(rawPath, "the path is too long");
        }
        self.path = Utf8ToWide(rawPath);
        ParseHash(self, node.attribute("hash").value());
        self.size = node.attribute("size").as_llong(-1);
        if (!self.path.empty()) {
            if (auto problem = ManifestPathProblem(self.path)) {
                return RejectPath(rawPath, *problem);
            }
        }
        if (readSha256 && !ReadSha256(node, self)) {
            return RejectSha256(rawPath);
        }
        node = node.next_sibling();
    }

    list.clear();
    size_t count = 0;
    for (pugi::xml_node n = node; n; n = n.next_sibling()) {
        ++count;
    }
    std::vector<File> entries;  // in document order, the kept ones
    entries.reserve(count);
    EntryNames names;
    names.Reserve(count);
    for (; node; node = node.next_sibling()) {
        bool critical = std::strcmp(node.name(), "critical") == 0;
        bool once = static_cast<bool>(node.attribute("once"));
        const char* rawPath = node.attribute("path").value();
        if (TooLong(rawPath)) {
            return RejectPath(rawPath, "the path is too long");
        }
        int64_t size = node.attribute("size").as_llong(0);
        double timestamp = 0.0;
        if (pugi::xml_attribute stamp = node.attribute("timestamp")) {
            timestamp = ParseTimestamp(stamp.value());
        }
        File entry(critical, once, Utf8ToWide(rawPath), node.attribute("hash").value(), size,
                   timestamp);
        entry.executable = static_cast<bool>(node.attribute("executable"));
        if (auto problem = ManifestPathProblem(entry.path)) {
            return RejectPath(rawPath, *problem);
        }
        if (readSha256 && !ReadSha256(node, entry)) {
            return RejectSha256(rawPath);
        }
        // Of entries that are one set element or name one local file, the first stays.
        if (!names.Add(entry.path)) {
            entries.push_back(std::move(entry));
        }
    }
    // Ordered by the paths' collation keys, computed once each, rather than by comparing
    // paths through the collator again and again: the keys order as pathLess does.
    std::vector<uint32_t> order(entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&names](uint32_t a, uint32_t b) {
        return names.OrderKeyOf(a) < names.OrderKeyOf(b);
    });
    list.reserve(entries.size());
    for (uint32_t i : order) {
        list.push_back(std::move(entries[i]));
    }
    return true;
}
