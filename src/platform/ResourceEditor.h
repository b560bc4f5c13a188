#pragma once
// Writes the resources of an executable (format in docs/resource-format.md): the build uses it
// to attach the default resources, kitforge to brand a launcher. In an ELF executable the
// container is the section ".kitres", which strip and packagers keep; every byte the program
// loads and every other section stay as they were, so the program stays runnable. Any other
// file (a stand-in, the build's bundle) gets the container appended.

#include <string>
#include <string_view>
#include <vector>

#include "platform/Resources.h"

class ResourceEditor {
public:
    struct Item {
        ResourceType type;
        ResourceName name;
        std::string bytes;
    };

    // Reads a whole file: its executable part and every resource, each checked. A file without
    // a container gives an empty list. An ELF file whose container an earlier build appended
    // gets it as a section when written. Fails, naming the path and the fault, when the file
    // cannot be read or its container is damaged (the editor is then empty).
    Status Read(const std::string& path);
    // The same for a file's content held in memory (the fault without a path).
    Status Parse(std::string content);

    // The file without an appended container; an ELF file as read, its resource section
    // included (Serialize replaces that section).
    const std::string& executable() const { return executable_; }
    void SetExecutable(std::string bytes) { executable_ = std::move(bytes); }

    const std::vector<Item>& items() const { return items_; }
    const Item* Get(ResourceType type, const ResourceName& name) const;

    // Adds the resource, or replaces the bytes of the one with that type and name (keeping
    // its place in the directory and taking the new spelling of a name). Throws
    // std::invalid_argument for a string-table entry given a name.
    void Set(ResourceType type, const ResourceName& name, std::string bytes);
    // True when there was such a resource.
    bool Remove(ResourceType type, const ResourceName& name);
    void RemoveAll() { items_.clear(); }

    // The file with the resources: an ELF executable with its resource section holding the
    // container (empty when there are no resources), any other file followed by the container
    // (nothing when there are none). Fails when the resources are too large for the format
    // (4 GiB of data), the ELF file cannot be edited, or an executable part that is not an
    // ELF file starts like one (it would be read as a damaged ELF file).
    Status Serialize(std::string& out) const;
    // The container alone (empty when there are no resources).
    Status SerializeContainer(std::string& out) const;

    // Writes Serialize() to `path` through a temporary file renamed over it, keeping an
    // existing file's permission bits. Fails naming the path.
    Status Write(const std::string& path) const;

private:
    // The bytes of an ELF file's identification that tell it from any other file: the magic,
    // the class and the byte order.
    static constexpr size_t kElfIdentificationSize = 6;

    // The container with `leadingZeros` zero bytes ahead of the first resource's bytes.
    Status SerializeContainer(std::string& out, size_t leadingZeros) const;

    std::string executable_;
    std::vector<Item> items_;
};
