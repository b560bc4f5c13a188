/*
 * Reads and writes the XML file list. FormatManifest builds the text by concatenation and escapes
 * values through XmlAttributeText. ReadPreviousManifest parses with pugixml, validates hashes and
 * turns them to lower case, and records the newest timestamp. Timestamps are written as the 16 hex
 * digits of a double's bit pattern, so TimestampText and ParseTimestampText round-trip exactly.
 * NextTimestamp gives a new run a time above every previous one.
 */
#include "mkpatch/ManifestFile.h"

#include <pugixml.hpp>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "platform/FileIo.h"
#include "update/ChunkIndex.h"

namespace {

// Only the first `length` characters are checked, so longer text passes: IsHex("abcz", 3) is true.
// Callers that need an exact length check the size themselves.
bool IsHex(const std::string& text, size_t length) {
    if (text.size() < length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A self entry carries only path, size, hash and sha256. A timestamp of 0 is left out, and reading
// it back gives the default.
std::string EntryLine(const char* element, const PublishedEntry& entry, bool isSelf) {
    std::string line = "<" + std::string(element) + " path=\"" + XmlAttributeText(entry.path) +
                       "\" size=\"" + std::to_string(entry.size) + "\" hash=\"" + entry.hash + "\"";
    if (!isSelf && entry.timestamp != 0) {
        line += " timestamp=\"" + TimestampText(entry.timestamp) + "\"";
    }
    if (!isSelf && entry.once) {
        line += " once=\"once\"";
    }
    // Launchers that know it write the file executable; readers of the format ignore it.
    if (!isSelf && entry.executable) {
        line += " executable=\"executable\"";
    }
    // Launchers that verify signed lists check it beside the MD5; others pass over it.
    if (!entry.sha256.empty()) {
        line += " sha256=\"" + entry.sha256 + "\"";
    }
    return line + "/>\n";
}

}  // namespace

// Values are always written inside double quotes, so the apostrophe needs no escape. Control
// characters pass through unchanged.
std::string XmlAttributeText(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string TimestampText(double timestamp) {
    uint64_t bits;
    std::memcpy(&bits, &timestamp, sizeof(bits));
    // 16 hex digits plus the terminating null. For example, 1.0 has bits 0x3ff0000000000000 and is
    // written "3ff0000000000000".
    char text[17];
    std::snprintf(text, sizeof(text), "%016" PRIx64, bits);
    return text;
}

bool ParseTimestampText(const std::string& text, double& timestamp) {
    // The length and hex checks keep stoull from throwing or overflowing. Shorter text is read as
    // if padded with leading zeros: "1" gives bits 1, a tiny subnormal. NaN and infinity bit
    // patterns still parse, and the caller rejects them.
    if (text.empty() || text.size() > 16 || !IsHex(text, text.size())) {
        return false;
    }
    uint64_t bits = std::stoull(text, nullptr, 16);
    std::memcpy(&timestamp, &bits, sizeof(bits));
    return true;
}

std::string FormatManifest(const std::optional<PublishedEntry>& self,
                           const std::vector<PublishedEntry>& entries,
                           const std::string& chunkIndex) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files";
    if (!chunkIndex.empty()) {
        text +=
            " " + std::string(kChunkIndexAttribute) + "=\"" + XmlAttributeText(chunkIndex) + "\"";
    }
    text += ">\n";
    if (self) {
        text += EntryLine("self", *self, true);
    }
    for (const PublishedEntry& entry : entries) {
        text += EntryLine(entry.critical ? "critical" : "normal", entry, false);
    }
    return text + "</files>\n";
}

Status ReadPreviousManifest(const std::string& path, PreviousManifest& previous) {
    // Reset first, so that a missing file (ENOENT) returns success with an empty manifest.
    previous = PreviousManifest();
    std::string text;
    if (Status status = ReadWholeFile(path, text); !status.ok()) {
        return status.code() == ENOENT ? Status() : status;
    }
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    if (!parsed || !doc.document_element()) {
        // parsed is true but the root is empty, so description() would not explain the failure.
        return Status::Failed(parsed ? "no document element" : parsed.description(), path);
    }
    // An index name that is not a digest is passed over: the run then cuts every file again.
    const std::string chunkIndex = doc.document_element().attribute(kChunkIndexAttribute).value();
    if (Sha256Digest digest; ParseSha256Hex(chunkIndex, digest)) {
        previous.chunkIndex = chunkIndex;
    }
    for (pugi::xml_node node : doc.document_element().children()) {
        if (node.type() != pugi::node_element) {
            continue;
        }
        PublishedEntry entry;
        entry.path = node.attribute("path").value();
        // A missing or non-numeric size becomes 0.
        entry.size = node.attribute("size").as_llong(0);
        // The hash is cut to 32 characters before it is checked, so a longer hex value is accepted
        // by its first 32 digits.
        entry.hash = Lower(std::string(node.attribute("hash").value()).substr(0, 32));
        entry.critical = std::strcmp(node.name(), "critical") == 0;
        entry.once = static_cast<bool>(node.attribute("once"));
        entry.executable = static_cast<bool>(node.attribute("executable"));
        if (!IsHex(entry.hash, 32)) {
            return Status::Failed("entry \"" + entry.path + "\" has no valid hash", path);
        }
        // Kept only when well-formed: a run compares it, never publishes it unread.
        std::string sha256 = Lower(node.attribute("sha256").value());
        if (sha256.size() == 64 && IsHex(sha256, 64)) {
            entry.sha256 = std::move(sha256);
        }
        // "self" counts only as the root's first child. A "self" element elsewhere is read as an
        // ordinary entry. The self entry skips the timestamp checks.
        if (std::strcmp(node.name(), "self") == 0 && node == doc.document_element().first_child()) {
            previous.self = entry;
            continue;
        }
        if (pugi::xml_attribute stamp = node.attribute("timestamp")) {
            if (!ParseTimestampText(stamp.value(), entry.timestamp) ||
                !std::isfinite(entry.timestamp)) {
                return Status::Failed("entry \"" + entry.path + "\" has an invalid timestamp",
                                      path);
            }
        }
        if (entry.timestamp > previous.newestTimestamp) {
            previous.newestTimestamp = entry.timestamp;
        }
        // For a duplicate path, emplace keeps the first entry and ignores later ones.
        previous.entries.emplace(entry.path, entry);
    }
    return {};
}

double NextTimestamp(double newestPrevious) {
    using namespace std::chrono;
    double now = duration<double>(system_clock::now().time_since_epoch()).count();
    if (now > newestPrevious) {
        return now;
    }
    // When the clock is not past the newest previous time (for example, now is 999.0 and the
    // newest is 1000.0), the result is the next double above 1000.0. The result is therefore
    // always strictly greater.
    return std::nextafter(newestPrevious, INFINITY);
}
