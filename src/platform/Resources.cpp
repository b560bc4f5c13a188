#include "platform/Resources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/Process.h"
#include "platform/ResourceFormat.h"
#include "platform/Text.h"

namespace {

// Reads exactly `size` bytes at `offset`; a file that got shorter since it was opened is an
// error, not a short result.
bool ReadExactlyAt(int fd, uint64_t offset, size_t size, std::string& out, std::string& error) {
    out.assign(size, '\0');
    size_t have = 0;
    while (have < size) {
        ssize_t n = ::pread(fd, out.data() + have, size - have, static_cast<off_t>(offset + have));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = ErrorText(errno);
            return false;
        }
        if (n == 0) {
            error = "unexpected end of file";
            return false;
        }
        have += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

const char* ResourceTypeName(ResourceType type) {
    return type == ResourceType::String ? "STRING" : "RCDATA";
}

ResourceName::ResourceName(int id) {
    if (id < 0 || id > 0xFFFF) {
        throw std::invalid_argument("resource id " + std::to_string(id) + " outside 0..65535");
    }
    id_ = static_cast<uint16_t>(id);
}

ResourceName::ResourceName(std::string name) : isId_(false), name_(std::move(name)) {
    if (name_.empty()) {
        throw std::invalid_argument("empty resource name");
    }
}

bool ResourceName::Matches(const ResourceName& other) const {
    if (isId_ != other.isId_) {
        return false;
    }
    return isId_ ? id_ == other.id_ : EqualIgnoringCase(name_, other.name_);
}

std::string ResourceName::ToString() const {
    return isId_ ? "#" + std::to_string(id_) : name_;
}

bool ResourceModule::Open(const std::string& path, std::string& error) {
    int openError = 0;
    FileHandle file = OpenForRead(path, openError);
    if (!file.IsOpen()) {
        *this = ResourceModule();
        path_ = path;
        error = path + ": " + ErrorText(openError);
        return false;
    }
    return Open(std::move(file), path, error);
}

bool ResourceModule::Open(FileHandle file, const std::string& path, std::string& error) {
    *this = ResourceModule();
    path_ = path;
    struct stat st;
    if (::fstat(file.Fd(), &st) != 0) {
        error = path + ": " + ErrorText(errno);
        return false;
    }
    const int fd = file.Fd();
    resource_format::Layout layout;
    std::string why;
    auto read = [fd](uint64_t offset, size_t size, std::string& out, std::string& readError) {
        return ReadExactlyAt(fd, offset, size, out, readError);
    };
    if (!resource_format::ReadLayout(static_cast<uint64_t>(st.st_size), read, layout, why)) {
        error = path + ": " + why;
        executableSize_ = static_cast<uint64_t>(st.st_size);
        return false;
    }
    file_ = std::move(file);
    hasContainer_ = layout.hasContainer;
    inSection_ = layout.inSection;
    executableSize_ = layout.executableSize;
    dataStart_ = layout.dataStart;
    entries_ = std::move(layout.entries);
    return true;
}

const ResourceModule& ResourceModule::Self() {
    // /proc/self/exe opens the file the process was started from, even once its path names
    // another file (a self-replacement renames the new launcher over it); the descriptor
    // stays open, so every later load reads that same file. The path is for messages.
    static const ResourceModule self = [] {
        ResourceModule module;
        std::string path = ExecutablePath();
        if (path.empty()) {
            path = "/proc/self/exe";
        }
        int openError = 0;
        FileHandle file = OpenForRead("/proc/self/exe", openError);
        std::string error;
        if (!file.IsOpen()) {
            module.path_ = path;
            module.openError_ = path + ": " + ErrorText(openError);
        } else if (!module.Open(std::move(file), path, error)) {
            module.openError_ = error;
        }
        return module;
    }();
    return self;
}

const ResourceEntry* ResourceModule::Find(ResourceType type, const ResourceName& name) const {
    for (const ResourceEntry& entry : entries_) {
        if (entry.type == type && entry.name.Matches(name)) {
            return &entry;
        }
    }
    return nullptr;
}

bool ResourceModule::Load(const ResourceEntry& entry, LoadedResource& out,
                          std::string& error) const {
    out.Free();
    if (!file_.IsOpen()) {
        error = path_ + ": no resources";
        return false;
    }
    std::string bytes;
    std::string why;
    if (!ReadExactlyAt(file_.Fd(), dataStart_ + entry.offset, entry.size, bytes, why) ||
        !resource_format::CheckEntryBytes(entry, bytes, why)) {
        error = path_ + ": " + why;
        return false;
    }
    out.bytes_ = std::move(bytes);
    out.loaded_ = true;
    return true;
}

bool LoadResource(const ResourceModule& module, ResourceType type, const ResourceName& name,
                  LoadedResource& out, std::string& error) {
    const ResourceEntry* entry = module.Find(type, name);
    if (!entry) {
        out.Free();
        error =
            module.path() + ": " + ResourceTypeName(type) + " " + name.ToString() + " not found";
        return false;
    }
    return module.Load(*entry, out, error);
}

std::string LoadStringResource(const ResourceModule& module, int id) {
    if (id < 0 || id > 0xFFFF) {
        return {};
    }
    LoadedResource res;
    std::string error;
    if (!LoadResource(module, ResourceType::String, id, res, error)) {
        return {};
    }
    return std::string(res.bytes());
}
