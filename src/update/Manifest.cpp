#include "update/Manifest.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Exception.h"
#include "platform/GamePath.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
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
    const size_t count = std::strlen(value);
    bool valid = count > 0 && count <= 16;
    uint64_t bits = 0;
    for (size_t i = 0; valid && i < count; ++i) {
        const int digit = HexDigitValue(value[i]);
        valid = digit >= 0;
        bits = bits << 4 | static_cast<uint64_t>(digit & 15);
    }
    if (!valid) {
        throw EConvertError("'0x" + std::string(value) + "' is not a valid integer value");
    }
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

// The entry's "sha256": exactly 64 hexadecimal digits, either case.
bool ReadSha256(pugi::xml_attribute attribute, File& entry) {
    const char* text = attribute.value();
    if (std::strlen(text) != 64) {
        return false;
    }
    for (size_t i = 0; i < 32; ++i) {
        int high = HexDigitValue(text[2 * i]);
        int low = HexDigitValue(text[2 * i + 1]);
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

// An entry's attributes, found in one walk over them rather than one walk per name; as
// xml_node::attribute(name) does, the first of a name counts.
struct EntryAttributes {
    explicit EntryAttributes(pugi::xml_node node) {
        static constexpr std::pair<const char*, pugi::xml_attribute EntryAttributes::*> kNames[] = {
            {"path", &EntryAttributes::path},
            {"hash", &EntryAttributes::hash},
            {"size", &EntryAttributes::size},
            {"timestamp", &EntryAttributes::timestamp},
            {"sha256", &EntryAttributes::sha256},
            {"once", &EntryAttributes::once},
            {"executable", &EntryAttributes::executable}};
        for (pugi::xml_attribute at = node.first_attribute(); at; at = at.next_attribute()) {
            for (const auto& [name, member] : kNames) {
                if (std::strcmp(at.name(), name) == 0) {
                    if (!(this->*member)) {
                        this->*member = at;
                    }
                    break;
                }
            }
        }
    }
    pugi::xml_attribute path, hash, size, timestamp, sha256, once, executable;
};

// Calls work(i) for every i below count, spread over the processors when there is enough of
// it to pay for starting threads; on this thread alone when a thread cannot be started.
template <typename Work>
void ForEachInParallel(size_t count, const Work& work) {
    constexpr size_t kPerThread = 1024;  // fewer items are done sooner than a thread starts
    const size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8,
                                             std::max<size_t>(1, count / kPerThread)});
    auto range = [&](size_t part) {
        for (size_t i = count * part / threads; i < count * (part + 1) / threads; ++i) {
            work(i);
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads);  // no reallocation can throw once a thread runs
    size_t part = 1;
    for (; part < threads; ++part) {
        try {
            helpers.emplace_back(range, part);
        } catch (const std::system_error&) {
            break;
        }
    }
    for (size_t rest = part; rest < threads; ++rest) {
        range(rest);
    }
    range(0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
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
        if (readSha256 && !ReadSha256(node.attribute("sha256"), self)) {
            return RejectSha256(rawPath);
        }
        node = node.next_sibling();
    }

    list.clear();
    std::vector<pugi::xml_node> nodes;
    for (; node; node = node.next_sibling()) {
        nodes.push_back(node);
    }
    // Reading an entry (its path converted and checked, its digests decoded) and computing its
    // path's keys is most of the work of a large list: done on every processor, each entry on
    // its own. What refuses the list is then reported for the first entry in document order
    // that has a fault, as reading them one by one would.
    enum class Fault : uint8_t { None, TooLong, Path, Sha256, Thrown };
    struct Read {
        File entry;
        EntryNames::Keys keys;
        Fault fault = Fault::None;
        std::string problem;
        std::exception_ptr thrown;
    };
    std::vector<Read> read(nodes.size());
    ForEachInParallel(nodes.size(), [&](size_t i) {
        const pugi::xml_node n = nodes[i];
        Read& r = read[i];
        try {
            const EntryAttributes a(n);
            const char* rawPath = a.path.value();
            if (TooLong(rawPath)) {
                r.fault = Fault::TooLong;
                return;
            }
            int64_t size = a.size.as_llong(0);
            double timestamp = 0.0;
            if (a.timestamp) {
                timestamp = ParseTimestamp(a.timestamp.value());
            }
            r.entry = File(std::strcmp(n.name(), "critical") == 0, static_cast<bool>(a.once),
                           Utf8ToWide(rawPath), a.hash.value(), size, timestamp);
            r.entry.executable = static_cast<bool>(a.executable);
            if (auto problem = ManifestPathProblem(r.entry.path)) {
                r.fault = Fault::Path;
                r.problem = std::move(*problem);
                return;
            }
            if (readSha256 && !ReadSha256(a.sha256, r.entry)) {
                r.fault = Fault::Sha256;
                return;
            }
            r.keys = EntryNames::KeysOf(r.entry.path);
        } catch (...) {
            r.fault = Fault::Thrown;
            r.thrown = std::current_exception();
        }
    });
    for (size_t i = 0; i < read.size(); ++i) {
        if (read[i].fault == Fault::None) {
            continue;
        }
        const char* rawPath = nodes[i].attribute("path").value();
        switch (read[i].fault) {
            case Fault::None:
                break;
            case Fault::TooLong:
                return RejectPath(rawPath, "the path is too long");
            case Fault::Path:
                return RejectPath(rawPath, read[i].problem);
            case Fault::Sha256:
                return RejectSha256(rawPath);
            case Fault::Thrown:
                std::rethrow_exception(read[i].thrown);
        }
    }

    // Of entries that are one set element or name one local file, the first stays.
    EntryNames names;
    names.Reserve(read.size());
    std::vector<uint32_t> kept;  // the entries names accepted, in the order it accepted them
    kept.reserve(read.size());
    for (uint32_t i = 0; i < read.size(); ++i) {
        if (!names.Add(read[i].entry.path, std::move(read[i].keys))) {
            kept.push_back(i);
        }
    }
    // Ordered by the paths' collation keys, computed once each, rather than by comparing
    // paths through the collator again and again: the keys order as pathLess does.
    std::vector<uint32_t> order(kept.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&names](uint32_t a, uint32_t b) {
        return names.OrderKeyOf(a) < names.OrderKeyOf(b);
    });
    list.reserve(kept.size());
    for (uint32_t i : order) {
        list.push_back(std::move(read[kept[i]].entry));
    }
    return true;
}
