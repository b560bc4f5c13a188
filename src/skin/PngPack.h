#pragma once
// The image pack: the skin's pictures in one resource (RCDATA 1 of the launcher), a series of
// PNG streams followed by an index of 12-byte records, scrambled with the SHA-1 digest of the
// plain data and followed by that digest (format in docs/image-pack.md).
//
// TPngPack owns the unscrambled pack, checks it when loading and decodes single images by id.
// Main thread only. A pack that is missing or damaged ends the process with exit status 1.

#include <QImage>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Resources.h"

// One record of the pack's index.
struct PackEntry {
    int32_t id = 0;
    uint32_t aux = 0;    // carried, never interpreted (kitforge stores the PNG's length)
    int32_t offset = 0;  // of the image's PNG signature within the plain data
};

class TPngPack {
public:
    // An empty pack; nothing is loaded.
    TPngPack() = default;
    // Loads resource `name` of the running executable.
    explicit TPngPack(const ResourceName& name);

    // Reads RCDATA `name` of the running executable (or of `module`), unscrambles and checks
    // it and reads its index. A null name (std::nullopt) returns at once and keeps what the
    // pack held. A missing resource or a damaged pack ends the process with exit status 1
    // (through ExitProcess), after one line on stderr saying why.
    void Load(const std::optional<ResourceName>& name);
    void Load(const ResourceModule& module, const std::optional<ResourceName>& name);
    // The same without ending the process: fails, with the pack empty, when the resource is
    // missing or the pack damaged. Any thread; the pack is then handed to the main thread.
    Status TryLoad(const ResourceModule& module, const ResourceName& name);

    // Replaces `image` with the decoded image `id`: of two records with one id, the one stored
    // later. Throws Exception("No such image!") for an id not in the index, or an Exception
    // naming the id when its PNG cannot be decoded; `image` is then unchanged.
    void GetImage(int32_t id, QImage& image) const;

    // The records in the order Load read them: the one stored last comes first.
    const std::vector<PackEntry>& index() const { return index_; }
    const std::string& data() const { return data_; }

private:
    std::string data_;
    std::vector<PackEntry> index_;
};

// Unscrambles and checks a pack resource, then reads its index. Fails with the fault when the
// resource is shorter than the digest and one record, its digest does not match, an offset
// lies outside the images, or the index runs to the start of the data without a record of
// offset 0.
Status DecodePngPack(std::string_view resource, std::string& data, std::vector<PackEntry>& index);

// The resource for plain data D: D scrambled with its SHA-1 digest, then the digest.
std::string ScramblePngPack(std::string_view plain);

struct PackImage {
    int32_t id = 0;
    std::string png;  // one complete PNG stream, not empty
};

// A pack resource holding `images` in their order (the first at offset 0) with index records
// in the same order, each with the PNG's length as aux. Throws std::invalid_argument when
// `images` is empty or holds an empty stream.
std::string EncodePngPack(const std::vector<PackImage>& images);
