/*
 * Implements the reading side of resources. ResourceName is either a 16-bit id or a non-empty
 * name, with names compared ignoring case. ResourceModule opens a file, runs ReadLayout over
 * pread, and keeps the descriptor and the directory; LoadResource and LoadStringResource look up
 * one entry and read its bytes. Open must succeed before Find or Load return anything: Find
 * searches the stored entries, and Load reads and checks an entry's bytes at dataStart_ + offset
 * on every call. Self opens the running executable once and caches the resulting module together
 * with its error text.
 */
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
Status ReadExactlyAt(int fd, uint64_t offset, size_t size, std::string& out) {
    out.assign(size, '\0');
    size_t have = 0;
    while (have < size) {
        // pread may return fewer bytes than asked for, so the loop continues from the reached
        // offset. It does not move the descriptor's file position, so reads at different offsets
        // do not disturb each other.
        ssize_t n = ::pread(fd, out.data() + have, size - have, static_cast<off_t>(offset + have));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Status::FromErrno(errno, {});
        }
        // Zero bytes before size is reached means the file ended early.
        if (n == 0) {
            return Status::Failed("unexpected end of file");
        }
        have += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

const char* ResourceTypeName(ResourceType type) {
    return type == ResourceType::String ? "STRING" : "RCDATA";
}

ResourceName::ResourceName(int id) {
    // Ids must fit in the directory's 16-bit id field.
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
    // An id never matches a name, even a name spelled like an id.
    if (isId_ != other.isId_) {
        return false;
    }
    return isId_ ? id_ == other.id_ : EqualIgnoringCase(name_, other.name_);
}

std::string ResourceName::ToString() const {
    // Ids print as "#" followed by the number, for example "#5".
    return isId_ ? "#" + std::to_string(id_) : name_;
}

Status ResourceModule::Open(const std::string& path) {
    FileHandle file;
    if (Status status = OpenForRead(path, file); !status.ok()) {
        *this = ResourceModule();
        path_ = path;
        return status;
    }
    return Open(std::move(file), path);
}

Status ResourceModule::Open(FileHandle file, const std::string& path) {
    *this = ResourceModule();
    path_ = path;
    struct stat st;
    if (::fstat(file.Fd(), &st) != 0) {
        return Status::FromErrno(errno, path);
    }
    const int fd = file.Fd();
    resource_format::Layout layout;
    auto read = [fd](uint64_t offset, size_t size, std::string& out) {
        return ReadExactlyAt(fd, offset, size, out);
    };
    if (Status status =
            resource_format::ReadLayout(static_cast<uint64_t>(st.st_size), read, layout);
        !status.ok()) {
        // On failure the whole file counts as executable, and file_ stays closed, so Load reports
        // "no resources".
        executableSize_ = static_cast<uint64_t>(st.st_size);
        return std::move(status).About(path);
    }
    // The descriptor is kept only on success; every later Load reads through it.
    file_ = std::move(file);
    hasContainer_ = layout.hasContainer;
    inSection_ = layout.inSection;
    executableSize_ = layout.executableSize;
    dataStart_ = layout.dataStart;
    entries_ = std::move(layout.entries);
    return {};
}

const ResourceModule& ResourceModule::Self() {
    // /proc/self/exe opens the file the process was started from, even once its path names
    // another file (a self-replacement renames the new launcher over it); the descriptor
    // stays open, so every later load reads that same file. The path is for messages.
    static const ResourceModule self = [] {
        // Built once, on the first call, through the static's initialization. The error text is
        // stored instead of returned, because Self gives back only the module.
        ResourceModule module;
        std::string path = ExecutablePath();
        if (path.empty()) {
            path = "/proc/self/exe";
        }
        FileHandle file;
        // The file is opened through /proc/self/exe rather than through path, so it is the
        // process's own image.
        Status status = OpenForRead("/proc/self/exe", file);
        if (!status.ok()) {
            module.path_ = path;
            status = Status::FromErrno(status.code(), path);
        } else {
            status = module.Open(std::move(file), path);
        }
        module.openError_ = status.ToString();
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

Status ResourceModule::Load(const ResourceEntry& entry, LoadedResource& out) const {
    // out is freed first, so on failure it holds nothing.
    out.Free();
    if (!file_.IsOpen()) {
        return Status::Failed("no resources", path_);
    }
    std::string bytes;
    // The bytes are read again and their CRC checked on each Load; nothing is cached.
    Status status = ReadExactlyAt(file_.Fd(), dataStart_ + entry.offset, entry.size, bytes);
    if (status.ok()) {
        status = resource_format::CheckEntryBytes(entry, bytes);
    }
    if (!status.ok()) {
        return std::move(status).About(path_);
    }
    out.bytes_ = std::move(bytes);
    out.loaded_ = true;
    return {};
}

Status LoadResource(const ResourceModule& module, ResourceType type, const ResourceName& name,
                    LoadedResource& out) {
    const ResourceEntry* entry = module.Find(type, name);
    if (!entry) {
        out.Free();
        return Status::Failed(
            std::string(ResourceTypeName(type)) + " " + name.ToString() + " not found",
            module.path());
    }
    return module.Load(*entry, out);
}

std::string LoadStringResource(const ResourceModule& module, int id) {
    // Ids outside 0..65535 give an empty string here, instead of the exception that converting the
    // id to a ResourceName would throw.
    if (id < 0 || id > 0xFFFF) {
        return {};
    }
    LoadedResource res;
    // A missing or damaged string gives an empty string, the same result as a string resource that
    // is empty.
    if (!LoadResource(module, ResourceType::String, id, res).ok()) {
        return {};
    }
    return std::string(res.bytes());
}
