/*
 * Packs a list of PNG streams into one byte block and reads that block back. The images are
 * concatenated, followed by one 12-byte little-endian record per image (id, length, offset). This
 * plain block is XORed with its own SHA-1 digest repeated over its length, and the digest is
 * appended. DecodePngPack undoes the XOR, recomputes the digest to check the block, walks the
 * index backwards to the record of offset 0, and checks every offset. TPngPack loads a pack from a
 * program resource through DecodePngPack, and GetImage decodes the stream of the requested id on
 * each call.
 */
#include "skin/PngPack.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

#include "platform/Assert.h"
#include "platform/Exception.h"
#include "platform/Process.h"

namespace {

constexpr size_t kDigestSize = 20;
constexpr size_t kRecordSize = 12;

std::string Sha1(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    KIT_ASSERT(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) == 1);
    KIT_ASSERT(length == kDigestSize);
    return std::string(reinterpret_cast<char*>(digest), length);
}

void XorWithDigest(std::string& data, std::string_view digest) {
    for (size_t i = 0; i < data.size(); ++i) {
        // The digest repeats every 20 bytes: byte 45 of the data is XORed with digest byte 5.
        data[i] = static_cast<char>(data[i] ^ digest[i % kDigestSize]);
    }
}

uint32_t GetU32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    // Little-endian, whatever the host byte order, matching PutU32.
    return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

void PutU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

[[noreturn]] void PackFailed(const std::string& why) {
    std::fprintf(stderr, "image pack: %s\n", why.c_str());
    ExitProcess(1);
}

}  // namespace

TPngPack::TPngPack(const ResourceName& name) {
    Load(name);
}

void TPngPack::Load(const std::optional<ResourceName>& name) {
    if (name) {
        Load(ResourceModule::Self(), name);
    }
}

void TPngPack::Load(const ResourceModule& module, const std::optional<ResourceName>& name) {
    if (!name) {
        return;
    }
    // Load turns any failure into PackFailed, which prints the reason to stderr and calls
    // ExitProcess(1); callers that want to handle the failure use TryLoad.
    if (Status status = TryLoad(module, *name); !status.ok()) {
        PackFailed(status.ToString());
    }
}

Status TPngPack::TryLoad(const ResourceModule& module, const ResourceName& name) {
    // Cleared first, so a failed load leaves the pack with no images.
    data_.clear();
    index_.clear();
    LoadedResource res;
    if (Status status = LoadResource(module, ResourceType::RCData, name, res); !status.ok()) {
        // When the module itself could not be opened, its open error is reported instead of the
        // lookup failure.
        return module.openError().empty() ? status : Status::Failed(module.openError());
    }
    if (Status status = DecodePngPack(res.bytes(), data_, index_); !status.ok()) {
        data_.clear();
        index_.clear();
        return std::move(status).About(module.path());
    }
    return {};
}

void TPngPack::GetImage(int32_t id, QImage& image) const {
    for (const PackEntry& entry : index_) {
        if (entry.id != id) {
            continue;
        }
        // The stream's length is not recorded: the decoder reads up to its IEND chunk, and
        // whatever follows in the data is left unread.
        QImage decoded;
        const auto* start = reinterpret_cast<const uchar*>(data_.data()) + entry.offset;
        // The length passed is everything from the image's offset to the end of the data, later
        // images and the index included.
        if (!decoded.loadFromData(start, static_cast<int>(data_.size() - entry.offset), "PNG")) {
            throw Exception("Image " + std::to_string(id) + " of the image pack is not a PNG");
        }
        image = std::move(decoded);
        return;
    }
    // The search is linear and the first record with a matching id wins.
    throw Exception("No such image!");
}

Status DecodePngPack(std::string_view resource, std::string& data, std::vector<PackEntry>& index) {
    data.clear();
    index.clear();
    // Under 32 bytes there is no room for the 20-byte digest plus one record.
    if (resource.size() < kDigestSize + kRecordSize) {
        return Status::Failed("damaged: " + std::to_string(resource.size()) +
                              " bytes cannot hold a digest and an index record");
    }
    const size_t length = resource.size() - kDigestSize;
    const std::string_view digest = resource.substr(length);
    std::string plain(resource.substr(0, length));
    XorWithDigest(plain, digest);
    // The digest is computed over the unscrambled bytes, so any changed byte, or a changed digest,
    // changes either the unscrambled data or the stored digest and fails this comparison.
    if (Sha1(plain) != digest) {
        return Status::Failed("damaged: digest mismatch");
    }
    // The index is read from its end backwards up to the record of offset 0, which the
    // writer puts first; reaching the start of the data without it means the index is broken.
    std::vector<PackEntry> records;
    // Two images of 100 and 50 bytes give 150 image bytes and records at 150 (offset 0) and 162
    // (offset 100); the walk starts at 162, stops at 150, and leaves position at 150.
    size_t position = length - kRecordSize;
    while (true) {
        const char* p = plain.data() + position;
        PackEntry entry{static_cast<int32_t>(GetU32(p)), GetU32(p + 4),
                        static_cast<int32_t>(GetU32(p + 8))};
        records.push_back(entry);
        if (entry.offset == 0) {
            break;
        }
        // Stops position from wrapping below zero in size_t.
        if (position < kRecordSize) {
            return Status::Failed("damaged: the index has no record of offset 0");
        }
        position -= kRecordSize;
    }
    // Images lie in front of the index; an offset anywhere else cannot start one.
    for (const PackEntry& entry : records) {
        // After the walk, position is the size of the image area, so every offset must lie in 0 to
        // position - 1.
        if (entry.offset < 0 || static_cast<size_t>(entry.offset) >= position) {
            return Status::Failed("damaged: image " + std::to_string(entry.id) + " has offset " +
                                  std::to_string(entry.offset) + " outside the " +
                                  std::to_string(position) + " bytes of images");
        }
    }
    data = std::move(plain);
    index = std::move(records);
    return {};
}

std::string ScramblePngPack(std::string_view plain) {
    const std::string digest = Sha1(plain);
    std::string out(plain);
    XorWithDigest(out, digest);
    return out + digest;
}

std::string EncodePngPack(const std::vector<PackImage>& images) {
    if (images.empty()) {
        throw std::invalid_argument("an image pack needs at least one image");
    }
    std::string plain;
    std::string records;
    for (const PackImage& image : images) {
        if (image.png.empty()) {
            throw std::invalid_argument("empty image " + std::to_string(image.id));
        }
        // The limit is INT32_MAX, because offsets are written as 32 bits and read back as int32_t.
        if (plain.size() + image.png.size() > 0x7FFFFFFF) {
            throw std::invalid_argument("image pack larger than 2 GiB");
        }
        PutU32(records, static_cast<uint32_t>(image.id));
        PutU32(records, static_cast<uint32_t>(image.png.size()));
        // The offset is the block's size before this image is appended, so the first image always
        // has offset 0, the record the decoder walks back to.
        PutU32(records, static_cast<uint32_t>(plain.size()));
        plain += image.png;
    }
    // The records follow the images and the digest follows both, the layout DecodePngPack expects.
    return ScramblePngPack(plain + records);
}
