#include "update/StreamWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <unordered_set>

#include "platform/Assert.h"
#include "platform/GamePath.h"
#include "platform/Text.h"
#include "update/File.h"

namespace {

constexpr unsigned kOutputBufferSize = 65536;
constexpr size_t kTemporaryNameLength = 2 + 16 + 5;  // ".~" digits ".part"

// A temporary name no other writer of this process uses: a random prefix per process and a
// counter. A name that exists already (another process's) is skipped by the exclusive create.
std::string NextTemporaryName() {
    static const uint32_t prefix = std::random_device{}();
    static std::atomic<uint32_t> counter{0};
    char name[kTemporaryNameLength + 1];
    std::snprintf(name, sizeof(name), ".~%08x%08x.part", prefix, counter.fetch_add(1));
    return name;
}

}  // namespace

StreamWriter::StreamWriter(GameFolder& folder, DiskSync& sync)
    : folder_(folder), sync_(sync), buffer_(std::make_unique<char[]>(kOutputBufferSize)) {}

StreamWriter::~StreamWriter() {
    Abandon();
    EndStream();
}

bool StreamWriter::IsTemporaryName(std::string_view name) {
    if (name.size() != kTemporaryNameLength || name.substr(0, 2) != ".~" ||
        name.substr(18) != ".part") {
        return false;
    }
    return std::all_of(name.begin() + 2, name.begin() + 18,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status StreamWriter::Open(const File& entry, bool asNewCopy) {
    Abandon();
    withSha256_ = entry.hasSha256;
    auto target = folder_.Resolve(entry.path);
    if (!target) {
        return Status::FromErrno(EINVAL, Utf16ToUtf8(entry.path));
    }
    if (asNewCopy) {
        *target += ".new";
    }
    std::string temp;
    Status status;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = FolderOf(*target) + NextTemporaryName();
        status = CreateNewFile(temp, file_);
        if (status.ok() || status.code() != EEXIST) {
            break;
        }
    }
    if (!status.ok()) {
        return status;
    }
    TakeOverMode(file_.Fd(), *target, entry.executable);
    temp_ = std::move(temp);
    target_ = std::move(*target);
    return {};
}

void StreamWriter::Begin(uint64_t copySize) {
    md5_.Init();
    if (withSha256_) {
        sha256_.Init();
    }
    char* nextIn = strm_.next_in;
    unsigned availIn = strm_.avail_in;
    EndStream();
    strm_.next_in = nextIn;
    strm_.avail_in = availIn;
    copySize_ = copySize;
    KIT_ASSERT_TEXT(BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK,
                    "BZ2_bzDecompressInit(&strm, 0, 0) == BZ_OK");
    active_ = true;
}

void StreamWriter::SetInput(char* data, size_t size) {
    uint64_t consumed = ConsumedIn();
    uint64_t room = copySize_ > consumed ? copySize_ - consumed : 0;
    strm_.next_in = data;
    strm_.avail_in = static_cast<unsigned>(std::min<uint64_t>({size, room, UINT32_MAX}));
}

StreamWriter::Step StreamWriter::Decompress() {
    strm_.next_out = buffer_.get();
    strm_.avail_out = kOutputBufferSize;
    Step step{BZ2_bzDecompress(&strm_), 0, 0, {}};
    step.produced = kOutputBufferSize - strm_.avail_out;
    if (step.result != BZ_OK && step.result != BZ_STREAM_END) {
        return step;
    }
    md5_.Update(buffer_.get(), step.produced);
    if (withSha256_) {
        sha256_.Update(buffer_.get(), step.produced);
    }
    if (step.result == BZ_STREAM_END) {
        digest_ = md5_.Final();
        if (withSha256_) {
            sha256Digest_ = sha256_.Final();
        }
    }
    step.write = WriteAll(file_, buffer_.get(), step.produced, step.written);
    // The decompressor stops short of a full buffer only when it wants more input. With the
    // whole copy consumed, the stream goes on past its declared size: damaged data.
    if (step.result == BZ_OK && step.write.ok() && strm_.avail_in == 0 && strm_.avail_out > 0 &&
        active_ && ConsumedIn() >= copySize_) {
        step.result = BZ_DATA_ERROR;
    }
    return step;
}

const char* StreamWriter::DigestThatDiffers(const File& entry) const {
    if (digest_ != entry.hash) {
        return "MD5";
    }
    if (entry.hasSha256 && (!withSha256_ || sha256Digest_ != entry.sha256)) {
        return "SHA-256";
    }
    return nullptr;
}

Status StreamWriter::Finish() {
    sync_.Note(file_);
    Status status = file_.Close();
    if (status.ok() && ::rename(temp_.c_str(), target_.c_str()) != 0) {
        status = Status::FromErrno(errno, target_);
    }
    if (!status.ok()) {
        ::unlink(temp_.c_str());
    } else {
        folder_.NoteCreated(target_);
    }
    temp_.clear();
    return status;
}

void StreamWriter::Abandon() {
    file_.Close().IgnoreError();
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

bool StreamWriter::EndStream(bool restart) {
    if (active_) {
        BZ2_bzDecompressEnd(&strm_);
        active_ = false;
    }
    char* nextIn = strm_.next_in;
    unsigned availIn = strm_.avail_in;
    strm_ = bz_stream{};
    strm_.next_in = nextIn;
    strm_.avail_in = availIn;
    if (!restart) {
        return true;
    }
    active_ = BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK;
    return active_;
}

void TakeOverMode(int fd, const std::string& target, bool executable, bool targetMayExist) {
    // The new file takes over the old one's permission bits; an entry published with an
    // execute bit gets execute permission wherever it can be read.
    mode_t mode = 0;
    struct stat existing;
    if (targetMayExist && ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    } else if (executable && ::fstat(fd, &existing) == 0) {
        mode = existing.st_mode & 07777;
    }
    if (executable) {
        mode |= (mode & 0444) >> 2;
    }
    if (mode != 0) {
        ::fchmod(fd, mode);
    }
}

std::string ResumableName(const Md5Digest& md5) {
    static const char kDigits[] = "0123456789abcdef";
    std::string name = ".~";
    for (uint8_t byte : md5) {
        name += kDigits[byte >> 4];
        name += kDigits[byte & 15];
    }
    return name + ".chunks";
}

bool IsResumableName(std::string_view name) {
    constexpr size_t kLength = 2 + 32 + 7;
    if (name.size() != kLength || name.substr(0, 2) != ".~" || name.substr(34) != ".chunks") {
        return false;
    }
    return std::all_of(name.begin() + 2, name.begin() + 34,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void RemoveLeftoverParts(GameFolder& folder, const std::vector<File>& entries,
                         std::vector<std::string>* kept) {
    // The folders, in manifest form ("" for the game folder itself), with every level above
    // a file's own: a file that left the manifest leaves its temporary files in a folder that
    // may now hold only folders.
    std::set<std::u16string> folders = {std::u16string()};
    for (const File& entry : entries) {
        for (size_t slash = entry.path.find_first_of(u"\\/"); slash != std::u16string::npos;
             slash = entry.path.find_first_of(u"\\/", slash + 1)) {
            folders.insert(entry.path.substr(0, slash));
        }
    }
    std::unordered_set<std::u16string> listed;  // filled at the first temporary-looking name
    std::unordered_set<std::u16string> wanted;  // resumable files of the entries' contents
    for (const std::u16string& manifestFolder : folders) {
        std::string local = folder.root();
        if (!manifestFolder.empty()) {
            auto resolved = folder.Resolve(manifestFolder);
            if (!resolved) {
                continue;
            }
            local = *resolved;
        }
        DIR* dir = ::opendir(local.empty() ? "." : local.c_str());
        if (!dir) {
            continue;
        }
        while (const dirent* item = ::readdir(dir)) {
            std::string_view name = item->d_name;
            const bool resumable = IsResumableName(name);
            if (!resumable && !StreamWriter::IsTemporaryName(name)) {
                continue;
            }
            if (listed.empty()) {
                for (const File& entry : entries) {
                    listed.insert(EntryNames::LocalFileKey(entry.path));
                    // The resumable file this entry's content would be assembled in.
                    const size_t slash = entry.path.find_last_of(u"\\/");
                    const std::u16string resumableName = Utf8ToUtf16(ResumableName(entry.hash));
                    wanted.insert(EntryNames::LocalFileKey(slash == std::u16string::npos
                                                               ? resumableName
                                                               : entry.path.substr(0, slash + 1) +
                                                                     resumableName));
                }
            }
            std::u16string asEntry = manifestFolder.empty()
                                         ? Utf8ToUtf16(name)
                                         : manifestFolder + u"\\" + Utf8ToUtf16(name);
            const std::u16string key = EntryNames::LocalFileKey(asEntry);
            if (listed.count(key) != 0) {
                continue;  // a file of the game that is named like a temporary file
            }
            std::string path = JoinPath(local, std::string(name));
            if (resumable && wanted.count(key) != 0) {
                if (kept) {
                    kept->push_back(path);  // a file of this manifest, partly assembled
                }
                continue;
            }
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                ::unlink(path.c_str());
            }
        }
        ::closedir(dir);
    }
}

namespace {

constexpr char16_t kMarkName[] = u".~downloading";

}  // namespace

DownloadMark::DownloadMark(const std::string& gameRoot, const std::vector<File>& entries) {
    const std::u16string_view name = kMarkName;
    const std::u16string_view tail = name.substr(2);  // letters only: compared folded
    for (const File& entry : entries) {
        if (entry.path.size() >= tail.size() &&
            FoldCaseSimple(
                std::u16string_view(entry.path).substr(entry.path.size() - tail.size())) == tail &&
            EntryNames::LocalFileKey(entry.path) == name) {
            return;  // a game file of that name: never written or removed as a mark
        }
    }
    path_ = JoinPath(gameRoot, Utf16ToUtf8(name));
}

bool DownloadMark::Found() const {
    return path_.empty() || ::access(path_.c_str(), F_OK) == 0 || errno != ENOENT;
}

void DownloadMark::Set() {
    if (path_.empty() || set_) {
        return;
    }
    set_ = true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return;  // the downloads meet the same folder and say what is wrong with it
    }
    ::close(fd);
    // The mark must be on disk before any temporary file it speaks for can be.
    std::string folder = FolderOf(path_);
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

void DownloadMark::Clear() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        set_ = false;
    }
}
