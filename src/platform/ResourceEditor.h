#pragma once
// Writes the resources of an executable (format in docs/resource-format.md): the build uses it
// to attach the default resources, kitforge to brand a launcher. The executable part in front
// of the container is kept byte for byte, so the program stays runnable.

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
    // a container gives an empty list. False, with `error` naming the path and the fault, when
    // the file cannot be read or its container is damaged (the editor is then empty).
    bool Read(const std::string& path, std::string& error);
    // The same for a file's content held in memory.
    bool Parse(std::string content, std::string& error);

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

    // The executable part followed by the container; just the executable part when there are
    // no resources. False when the resources are too large for the format (4 GiB of data).
    bool Serialize(std::string& out, std::string& error) const;

    // Writes Serialize() to `path` through a temporary file renamed over it, keeping an
    // existing file's permission bits. False with `error` naming the path.
    bool Write(const std::string& path, std::string& error) const;

private:
    std::string executable_;
    std::vector<Item> items_;
};
