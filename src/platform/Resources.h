#pragma once
// Resources of an executable: named byte blocks (RCDATA) and string-table entries carried in a
// container inside the executable's file, in an ELF section of its own (format in
// docs/resource-format.md). The program reads its own with ResourceModule::Self(), from the
// file it was started from; the build and kitforge write them with ResourceEditor
// (ResourceEditor.h).
//
// Use goes in four steps, find, load, size and release:
//   const ResourceEntry* entry = module.Find(ResourceType::RCData, 64832);
//   LoadedResource res;
//   if (entry && module.Load(*entry, res).ok()) { use res.data(), res.size(); res.Free(); }

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileIo.h"

enum class ResourceType : uint8_t {
    RCData = 1,  // a named or numbered block of bytes
    String = 2,  // a string-table entry: UTF-8 text, by integer id only
};

// "RCDATA" or "STRING".
const char* ResourceTypeName(ResourceType type);

// How a resource is named: an integer id (0 to 65535) or a non-empty UTF-8 name. Names compare
// without regard to letter case ("Cambria" finds "CAMBRIA"); an id never equals a name.
class ResourceName {
public:
    // Throws std::invalid_argument for an id outside 0..65535.
    ResourceName(int id);  // NOLINT: implicit, as `Load(1)` reads
    ResourceName(std::string name);
    ResourceName(const char* name) : ResourceName(std::string(name)) {}

    bool IsId() const { return isId_; }
    uint16_t Id() const { return id_; }
    const std::string& Name() const { return name_; }

    // The same id, or names equal ignoring case.
    bool Matches(const ResourceName& other) const;
    // "#64832" for ids, the name itself otherwise; for messages and listings.
    std::string ToString() const;

private:
    bool isId_ = true;
    uint16_t id_ = 0;
    std::string name_;
};

// One directory entry of a container.
struct ResourceEntry {
    ResourceType type = ResourceType::RCData;
    ResourceName name = 0;
    uint32_t offset = 0;  // of the bytes within the container's data area
    uint32_t size = 0;
    uint32_t crc = 0;  // CRC-32 of the bytes
};

// A resource's bytes once loaded: an owned copy, released by Free or the destructor.
class LoadedResource {
public:
    const unsigned char* data() const {
        return reinterpret_cast<const unsigned char*>(bytes_.data());
    }
    size_t size() const { return bytes_.size(); }
    std::string_view bytes() const { return bytes_; }
    bool IsLoaded() const { return loaded_; }
    void Free() {
        bytes_ = std::string();
        loaded_ = false;
    }

private:
    friend class ResourceModule;
    std::string bytes_;
    bool loaded_ = false;
};

// The resources of one file. Opening reads and checks the container's trailer and directory;
// each Load reads one resource's bytes and checks them against their CRC, so a damaged
// container is refused with an error and nothing outside it is ever read. The file stays open
// for the module's life. Find and Load may be called from several threads at once.
class ResourceModule {
public:
    // A module without resources.
    ResourceModule() = default;
    ResourceModule(ResourceModule&&) = default;
    ResourceModule& operator=(ResourceModule&&) = default;

    // Opens `path` and reads its container's directory. A file without a container opens as a
    // module without resources. Fails, naming the path and the fault, when the file cannot be
    // read or its container is damaged; the module is then empty.
    Status Open(const std::string& path);
    // The same for a file already open; `path` names it in messages.
    Status Open(FileHandle file, const std::string& path);

    // The running executable's resources, opened at the first call from the file the process
    // was started from (/proc/self/exe), not from its path, which may name another file by
    // then; the file stays open for the process's life. When its container is refused the
    // module is empty and openError() says why.
    static const ResourceModule& Self();
    const std::string& openError() const { return openError_; }

    // FindResource: the entry of that type and name, or nullptr.
    const ResourceEntry* Find(ResourceType type, const ResourceName& name) const;

    // LoadResource: reads the entry's bytes into `out`. Fails, naming the path and the
    // resource, when they cannot be read or fail their check (`out` is then freed).
    Status Load(const ResourceEntry& entry, LoadedResource& out) const;

    // SizeofResource.
    static uint32_t SizeOf(const ResourceEntry& entry) { return entry.size; }

    const std::vector<ResourceEntry>& entries() const { return entries_; }
    const std::string& path() const { return path_; }
    bool hasContainer() const { return hasContainer_; }
    // The container is an ELF section (rather than appended to the file).
    bool inSection() const { return inSection_; }
    // Bytes of the file that are not the container (the whole file when there is none).
    uint64_t executableSize() const { return executableSize_; }

private:
    std::string path_;
    FileHandle file_;
    bool hasContainer_ = false;
    bool inSection_ = false;
    uint64_t executableSize_ = 0;
    uint64_t dataStart_ = 0;  // file offset of the container's data area
    std::vector<ResourceEntry> entries_;
    std::string openError_;
};

// Find and Load in one step. Fails ("... not found") when there is no such entry.
Status LoadResource(const ResourceModule& module, ResourceType type, const ResourceName& name,
                    LoadedResource& out);

// The string-table entry `id`, or "" when it is absent or cannot be read (as the launcher's
// string loading treats both).
std::string LoadStringResource(const ResourceModule& module, int id);
