#include "update/ChunkStage.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/GamePath.h"
#include "platform/MessageBox.h"
#include "platform/PerfCounter.h"
#include "platform/Text.h"
#include "update/ChunkCutter.h"
#include "update/ChunkIndex.h"
#include "update/DownloaderThread.h"
#include "update/PackedData.h"
#include "update/Sha256.h"
#include "update/StreamWriter.h"
#include "update/Transfer.h"

namespace {

// A chunk batch asks for chunks until their stored sizes pass this, or for this many: the
// file batch's size, and a request body of about 260 KB.
constexpr uint64_t kRequestStoredBytes = 16u << 20;
constexpr size_t kRequestChunks = 4096;
// A file whose chunk was missing or damaged in this many answers goes the .bz2 way.
constexpr int kAnswersPerFile = 2;
// Requests in a row that deliver no chunk at all (a server without chunk batches, a store
// that lost its chunks, a broken connection): after this many the store is given up for the
// rest of the pass.
constexpr int kFruitlessRequests = 4;
constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr size_t kCutReadBytes = 1u << 20;

// Looking through the files the manifest does not list (a renamed file's old copy) is bounded:
// so many directory entries looked at, so deep, and a read budget of twice the bytes still
// wanted and this much more. A file that gave no wanted chunk in its first kUnlistedProbeBytes
// is not read further.
constexpr size_t kUnlistedEntries = 100000;
constexpr int kUnlistedDepth = 32;
constexpr uint64_t kUnlistedSlackBytes = 64u << 20;
constexpr uint64_t kUnlistedProbeBytes = 8u << 20;
// Files of the same size whose chunks lie at different offsets: at most this many ways of
// reading one file of that size.
constexpr size_t kLayoutsPerSize = 4;

struct DigestHash {
    size_t operator()(const Sha256Digest& digest) const {
        size_t h;
        std::memcpy(&h, digest.data(), sizeof(h));
        return h;
    }
};

// Where one chunk of a file comes from.
constexpr int32_t kFetched = -1;  // a chunk batch
constexpr int32_t kInPlace = -2;  // the temporary file holds it already, where it belongs
constexpr int32_t kEarlier = -3;  // the same bytes were written earlier in the file
struct Piece {
    int32_t source = kFetched;  // or an index into the job's sources
    uint64_t offset = 0;        // where the bytes lie in that source
};

struct Source {
    std::string path;
    bool check;  // a chunk read from it is compared with its digest (it was not cut here)
    bool followLinks = true;  // false for a file the manifest does not list
    // The job whose file this is, when it is one put together earlier in this stage (its
    // chunk is fetched once, for that file, and read back from it here); else -1.
    int64_t job = -1;
};

// One file the chunk stage puts together.
struct Job {
    File* entry;
    const ChunkIndex::File* content;
    std::string target;  // OS paths
    std::string temp;
    std::string folder;  // the OS folder of both, and their names in it
    std::string targetName;
    std::string tempName;
    // What stood there when the stage began: a file under the target's name; a resumable
    // file (false only when the pass knows every resumable file there is).
    bool targetExists = true;
    bool tempMayExist = true;
    bool planned = false;
    uint32_t inPlace = 0;  // leading chunks the temporary file held
    uint64_t inPlaceBytes = 0;
    std::vector<Piece> pieces;
    std::vector<Source> sources;
    std::unordered_map<size_t, int32_t> jobSources;  // earlier job -> its source
    int failedAnswers = 0;
    enum class State { Waiting, Done, ToBz2 } state = State::Waiting;
};

// A chunk asked for in the running request.
struct Ref {
    size_t job;
    uint32_t chunk;
};

bool ReadAt(int fd, char* buffer, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buffer += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// The folder of the files being written, open, so that they are created, looked at and renamed
// by their names alone rather than by a path the system walks each time. -1 when the folder
// cannot be opened: the caller then uses whole paths.
class OpenFolder {
public:
    OpenFolder() = default;
    ~OpenFolder() { Close(); }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    int Get(const std::string& folder) {
        if (fd_ < 0 || folder != folder_) {
            Close();
            folder_ = folder;
            fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        return fd_;
    }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    std::string folder_;
    int fd_ = -1;
};

// Unpacks and checks fetched chunks on a thread of its own, in the order they arrived, while the
// pass's thread receives the next ones and writes the files: a chunk that is a whole file also
// gets that file's digests there. At most kUnpackedChunks chunks, or kUnpackedBytes of them
// (and one chunk whatever its size), are on their way at a time.
constexpr size_t kUnpackedChunks = 64;
constexpr size_t kUnpackedBytes = 4u << 20;

class ChunkUnpacker {
public:
    struct Item {
        size_t ref = 0;      // the chunk's place in the running request
        std::string stored;  // as it arrived
        std::string raw;     // unpacked
        Sha256Digest digest{};
        bool wholeFile = false;  // the chunk is its file: it gets the file's MD5
        // Set by the unpacker:
        bool good = false;  // unpacked to its length, with its digest
        Md5Digest md5{};
    };

    ChunkUnpacker() : dctx_(ZSTD_createDCtx()) {
        try {
            thread_ = std::thread([this] { Work(); });
        } catch (const std::system_error&) {
            // No thread to be had: Submit unpacks on the caller's thread.
        }
    }
    ~ChunkUnpacker() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        ZSTD_freeDCtx(dctx_);
    }
    ChunkUnpacker(const ChunkUnpacker&) = delete;
    ChunkUnpacker& operator=(const ChunkUnpacker&) = delete;

    // An item to fill and Submit (one of those handed back before, when there are).
    std::unique_ptr<Item> Take() {
        if (spare_.empty()) {
            return std::make_unique<Item>();
        }
        std::unique_ptr<Item> item = std::move(spare_.back());
        spare_.pop_back();
        return item;
    }
    void Submit(std::unique_ptr<Item> item) {
        item->good = false;
        if (!thread_.joinable()) {
            Unpack(*item);
            std::lock_guard guard(lock_);
            queue_.push_back({std::move(item), true});
            ++unpacked_;
            return;
        }
        bool wake;
        {
            std::lock_guard guard(lock_);
            bytes_ += item->raw.capacity() + item->stored.size();
            queue_.push_back({std::move(item), false});
            wake = idle_;
        }
        if (wake) {
            wake_.notify_one();
        }
    }
    // Items on their way (unpacked or not).
    size_t Pending() {
        std::lock_guard guard(lock_);
        return queue_.size();
    }
    // Whether another item may be submitted now.
    bool HasRoom() {
        std::lock_guard guard(lock_);
        return queue_.empty() || (queue_.size() < kUnpackedChunks && bytes_ < kUnpackedBytes);
    }
    // Waits until the oldest `count` items are unpacked. The pass's thread waits for many at
    // once rather than for each, so that the two threads do not take turns chunk by chunk.
    void WaitFor(size_t count) {
        std::unique_lock guard(lock_);
        count = std::min(count, queue_.size());
        awaited_ = count;
        done_.wait(guard, [&] { return unpacked_ >= count; });
        awaited_ = 0;
    }
    // The oldest item when it is unpacked, else nullptr.
    std::unique_ptr<Item> NextDone() {
        std::lock_guard guard(lock_);
        if (queue_.empty() || !queue_.front().done) {
            return nullptr;
        }
        std::unique_ptr<Item> item = std::move(queue_.front().item);
        queue_.pop_front();
        --unpacked_;
        bytes_ -= std::min(bytes_, item->raw.capacity() + item->stored.size());
        return item;
    }
    void Return(std::unique_ptr<Item> item) {
        item->stored.clear();
        spare_.push_back(std::move(item));
    }

private:
    struct Entry {
        std::unique_ptr<Item> item;
        bool done;
    };

    void Work() {
        std::unique_lock guard(lock_);
        for (;;) {
            idle_ = true;
            wake_.wait(guard, [&] { return stop_ || unpacked_ < queue_.size(); });
            idle_ = false;
            if (stop_) {
                return;
            }
            Item& item = *queue_[unpacked_].item;
            guard.unlock();
            Unpack(item);
            guard.lock();
            queue_[unpacked_].done = true;
            ++unpacked_;
            if (awaited_ != 0 && unpacked_ >= awaited_) {
                done_.notify_one();
            }
        }
    }

    void Unpack(Item& item) {
        const size_t length = item.raw.size();
        const size_t made = dctx_ ? ZSTD_decompressDCtx(dctx_, item.raw.data(), length,
                                                        item.stored.data(), item.stored.size())
                                  : 0;
        item.good = dctx_ && !ZSTD_isError(made) && made == length;
        if (item.good) {
            sha256_.Init();
            sha256_.Update(item.raw.data(), length);
            item.good = sha256_.Final() == item.digest;
        }
        if (item.good && item.wholeFile) {
            md5_.Init();
            md5_.Update(item.raw.data(), length);
            item.md5 = md5_.Final();
        }
    }

    ZSTD_DCtx* dctx_;
    Sha256 sha256_;  // the unpacker's own
    Md5 md5_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;  // for the unpacker
    std::condition_variable done_;  // for the caller
    std::deque<Entry> queue_;       // oldest first
    size_t unpacked_ = 0;           // of queue_'s items, counted from the front
    size_t bytes_ = 0;
    size_t awaited_ = 0;  // the caller waits for this many
    bool idle_ = false;   // the unpacker waits for items
    bool stop_ = false;
    std::vector<std::unique_ptr<Item>> spare_;  // the caller's thread only
};

// An existing regular file for reading, links not followed for temporary files.
FileHandle OpenRegular(const std::string& path, bool followLinks) {
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW) | O_NONBLOCK);
    FileHandle file(fd);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        return FileHandle();
    }
    return file;
}

class ChunkAssembler {
public:
    ChunkAssembler(TDownloaderThread& pass, const ChunkIndex& index, std::vector<Job>& jobs,
                   const std::vector<File>& list)
        : pass_(pass),
          index_(index),
          jobs_(jobs),
          list_(list),
          local_(std::make_unique<char[]>(index.params().maxBytes)),
          stored_(unpacker_.Take()) {}
    ~ChunkAssembler() { CloseOutput(true); }

    // Finds the local chunks of every file other local files hold (intact files of the pass).
    void IndexIntactFiles();
    // Puts every file together. False after a reported failure that ends the stage.
    bool Run();

private:
    enum class Reached { Ready, Passed, Fatal };

    void Plan(Job& job);
    void CutOldContent(Job& job,
                       std::unordered_map<Sha256Digest, std::vector<uint32_t>, DigestHash>& wanted);
    // Looks once per stage through the files below the game folder that the manifest does
    // not list, for the chunks `wanted` (those `job` still lacks) and those of the jobs after
    // it that no intact file holds; what is found goes to unlisted_.
    void SearchUnlisted(
        const Job& job,
        const std::unordered_map<Sha256Digest, std::vector<uint32_t>, DigestHash>& wanted);
    // Writes every chunk before chunk `chunk` of job `job` (finishing the files before it).
    // Ready: the cursor rests on that chunk; Passed: its file went the .bz2 way meanwhile.
    Reached Advance(size_t job, uint32_t chunk);
    bool Open(Job& job);
    bool WriteLocal(Job& job, const Piece& piece, const ChunkEntry& chunk);
    // `wholeMd5`: the data is the whole file, whose MD5 this is (its SHA-256 is the chunk's).
    bool Append(Job& job, const char* data, size_t size, const Md5Digest* wholeMd5 = nullptr);
    bool FinishFile(Job& job);
    void GiveUp(Job& job, bool keepTemp);
    void CloseOutput(bool keep);
    void Progress(const Job& job);
    void MaybeHandOff();

    // The next request's chunks, from the cursor on.
    void CollectRequest(std::vector<Ref>& refs);
    enum class Outcome { Delivered, Failed, Fatal };
    Outcome Request(const std::vector<Ref>& refs);
    static size_t OnData(char* data, size_t size, size_t count, void* self);
    size_t Receive(const char* data, size_t size);
    // Writes the unpacked chunks in order, those unpacked so far or, with `wait`, all that are
    // on their way. False once one of them ended the answer (damaged, or a fatal failure):
    // nothing after it is written.
    bool Deliver(bool wait);
    bool DeliverOne(const ChunkUnpacker::Item& item);

    TDownloaderThread& pass_;
    const ChunkIndex& index_;
    std::vector<Job>& jobs_;
    const std::vector<File>& list_;
    std::unique_ptr<char[]> local_;  // a chunk read from a local file
    ChunkUnpacker unpacker_;
    std::unique_ptr<ChunkUnpacker::Item> stored_;  // a fetched chunk as it arrives

    // Intact files' chunks that the files to fetch use: digest -> (intact file, offset).
    std::unordered_map<Sha256Digest, std::pair<size_t, uint64_t>, DigestHash> intact_;
    std::vector<std::optional<std::string>> intactPaths_;
    // Chunks found in files the manifest does not list: digest -> (file, offset).
    std::unordered_map<Sha256Digest, std::pair<size_t, uint64_t>, DigestHash> unlisted_;
    std::vector<std::string> unlistedPaths_;
    bool searchedUnlisted_ = false;

    // The assembly: job `cur_`, whose next chunk is `next_`, open in `out_` when `open_`.
    size_t cur_ = 0;
    uint32_t next_ = 0;
    bool open_ = false;
    FileHandle out_;
    OpenFolder folder_;        // the current job's folder
    std::string notedFolder_;  // the last folder whose file system diskSync was told of
    uint64_t written_ = 0;
    Md5 md5_;
    Sha256 sha256_;
    std::optional<Md5Digest> wholeMd5_;  // when the unpacker hashed the whole file
    int32_t sourceIndex_ = -1;           // of the current job, open in sourceFile_
    FileHandle sourceFile_;
    bool firstFile_ = true;
    int64_t lastHandOff_ = 0;

    // Chunks asked for on behalf of a file of this stage: digest -> (its job, its offset in
    // that file). A later file that needs the same chunk reads it back from that file.
    std::unordered_map<Sha256Digest, std::pair<size_t, uint64_t>, DigestHash> askedFor_;

    // The running request.
    const std::vector<Ref>* refs_ = nullptr;
    size_t submitted_ = 0;  // chunks handed to the unpacker
    size_t delivered_ = 0;  // chunks written (or passed over with their file), in order
    bool ended_ = false;    // a chunk ended the answer
    bool badChunk_ = false;
    bool fatal_ = false;
};

void ChunkAssembler::IndexIntactFiles() {
    const std::vector<File>& intact = pass_.intactFiles;
    if (intact.empty()) {
        return;
    }
    std::unordered_set<Sha256Digest, DigestHash> wanted;
    for (const Job& job : jobs_) {
        for (uint32_t i = 0; i < job.content->chunkCount; ++i) {
            wanted.insert(index_.chunk(job.content->firstChunk + i).digest);
        }
    }
    intactPaths_.resize(intact.size());
    for (size_t f = 0; f < intact.size(); ++f) {
        const ChunkIndex::File* content = index_.Find(intact[f].hash);
        if (!content) {
            continue;
        }
        uint64_t offset = 0;
        for (uint32_t i = 0; i < content->chunkCount; ++i) {
            const ChunkEntry chunk = index_.chunk(content->firstChunk + i);
            if (wanted.count(chunk.digest) != 0) {
                intact_.emplace(chunk.digest, std::make_pair(f, offset));
            }
            offset += chunk.rawBytes;
        }
    }
}

void ChunkAssembler::Plan(Job& job) {
    job.planned = true;
    const uint32_t count = job.content->chunkCount;
    job.pieces.assign(count, Piece());
    auto chunkOf = [&](uint32_t i) { return index_.chunk(job.content->firstChunk + i); };

    // What an interrupted pass wrote: the file's first chunks, in order.
    if (FileHandle temp = job.tempMayExist ? OpenRegular(job.temp, false) : FileHandle();
        temp.IsOpen()) {
        uint64_t offset = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const ChunkEntry chunk = chunkOf(i);
            if (!ReadAt(temp.Fd(), local_.get(), chunk.rawBytes, offset) ||
                Sha256Of(std::string_view(local_.get(), chunk.rawBytes)) != chunk.digest) {
                break;
            }
            job.pieces[i] = {kInPlace, offset};
            offset += chunk.rawBytes;
            job.inPlace = i + 1;
        }
        job.inPlaceBytes = offset;
    }

    // Chunks of intact files, where the index puts them, and of unlisted files where a search
    // found them; the rest is looked for in the file's old content.
    std::unordered_map<size_t, int32_t> sourceOf;  // intact file -> the job's source
    std::unordered_map<size_t, int32_t> unlistedSourceOf;
    auto takeUnlisted = [&](uint32_t i, const Sha256Digest& digest) {
        auto found = unlisted_.find(digest);
        if (found == unlisted_.end()) {
            return false;
        }
        const size_t f = found->second.first;
        auto [at, added] = unlistedSourceOf.emplace(f, static_cast<int32_t>(job.sources.size()));
        if (added) {
            job.sources.push_back({unlistedPaths_[f], true, false});
        }
        job.pieces[i] = {at->second, found->second.second};
        return true;
    };
    std::unordered_map<Sha256Digest, std::vector<uint32_t>, DigestHash> wanted;
    for (uint32_t i = job.inPlace; i < count; ++i) {
        const ChunkEntry chunk = chunkOf(i);
        auto found = intact_.find(chunk.digest);
        if (found == intact_.end()) {
            if (!takeUnlisted(i, chunk.digest)) {
                wanted[chunk.digest].push_back(i);
            }
            continue;
        }
        const size_t f = found->second.first;
        if (!intactPaths_[f]) {
            intactPaths_[f] = pass_.gameFolder.Resolve(pass_.intactFiles[f].path);
            if (!intactPaths_[f]) {
                intactPaths_[f] = std::string();
            }
        }
        if (intactPaths_[f]->empty()) {
            if (!takeUnlisted(i, chunk.digest)) {
                wanted[chunk.digest].push_back(i);
            }
            continue;
        }
        auto [at, added] = sourceOf.emplace(f, static_cast<int32_t>(job.sources.size()));
        if (added) {
            job.sources.push_back({*intactPaths_[f], true});
        }
        job.pieces[i] = {at->second, found->second.second};
    }
    if (!wanted.empty() && index_.CanCutLikeThis()) {
        CutOldContent(job, wanted);
    }
    // What no listed file holds may lie in a file the manifest no longer lists: a renamed or
    // moved file's old copy, which the launcher leaves in the folder.
    if (!wanted.empty() && !searchedUnlisted_) {
        SearchUnlisted(job, wanted);
        for (const auto& [digest, places] : wanted) {
            for (uint32_t i : places) {
                takeUnlisted(i, digest);
            }
        }
    }

    // A chunk the file holds more than once is fetched once and copied from where it was
    // written first.
    std::unordered_map<Sha256Digest, uint64_t, DigestHash> firstAt;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ChunkEntry chunk = chunkOf(i);
        auto [at, added] = firstAt.emplace(chunk.digest, offset);
        if (!added && job.pieces[i].source == kFetched) {
            job.pieces[i] = {kEarlier, at->second};
        }
        offset += chunk.rawBytes;
    }
}

void ChunkAssembler::CutOldContent(
    Job& job, std::unordered_map<Sha256Digest, std::vector<uint32_t>, DigestHash>& wanted) {
    if (!job.targetExists) {
        return;  // a new file: no old content
    }
    FileHandle old = OpenRegular(job.target, true);
    if (!old.IsOpen()) {
        return;
    }
    std::unordered_set<uint32_t> lengths;  // only chunks of these lengths can be wanted
    for (const auto& [digest, places] : wanted) {
        lengths.insert(index_.chunk(job.content->firstChunk + places.front()).rawBytes);
    }
    const int32_t source = static_cast<int32_t>(job.sources.size());
    bool used = false;
    uint64_t offset = 0;
    auto take = [&](std::string_view chunk) {
        if (lengths.count(static_cast<uint32_t>(chunk.size())) != 0) {
            auto found = wanted.find(Sha256Of(chunk));
            if (found != wanted.end()) {
                for (uint32_t i : found->second) {
                    job.pieces[i] = {source, offset};
                }
                wanted.erase(found);
                used = true;
            }
        }
        offset += chunk.size();
    };
    ChunkCutter cutter(index_.params());
    std::string block(kCutReadBytes, '\0');
    for (;;) {
        const long n = ReadSome(old, block.data(), block.size());
        if (n <= 0) {
            break;
        }
        cutter.Add(std::string_view(block.data(), static_cast<size_t>(n)), take);
        if (wanted.empty()) {
            break;
        }
    }
    if (!wanted.empty()) {
        cutter.Finish(take);
    }
    if (used) {
        job.sources.push_back({job.target, false});
    }
}

// The last component of a manifest path, letter case folded.
std::u16string FoldedNameOf(std::u16string_view path) {
    const size_t slash = path.find_last_of(u"\\/");
    return FoldCaseSimple(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// What follows the last "." of a file name ("" for none, or a name that starts with it).
std::u16string_view ExtensionOf(std::u16string_view name) {
    const size_t dot = name.find_last_of(u'.');
    return dot == std::u16string_view::npos || dot == 0 ? std::u16string_view()
                                                        : name.substr(dot + 1);
}

// The launcher's own files in a game folder: temporary files and the pass's mark.
bool IsLauncherTemporary(std::string_view name) {
    return StreamWriter::IsTemporaryName(name) || IsResumableName(name) || name == ".~downloading";
}

// A file below the game folder that the manifest does not list and that may hold chunks.
struct Candidate {
    std::string path;  // OS path
    uint64_t size;
    int rank;           // 0: the size of a file that wants chunks; 1: its name; 2: a size near it
    uint64_t distance;  // for rank 2: how far the size is from it
};

void ChunkAssembler::SearchUnlisted(
    const Job& job,
    const std::unordered_map<Sha256Digest, std::vector<uint32_t>, DigestHash>& wanted) {
    searchedUnlisted_ = true;
    const bool cut = index_.CanCutLikeThis();
    std::unordered_set<Sha256Digest, DigestHash> digests;
    std::unordered_set<uint32_t> lengths;  // a cut chunk of another length is not hashed
    uint64_t wantedBytes = 0;
    // The files that want chunks, by size (at most a few ways their chunks lie), and for
    // cutting by name and by extension.
    std::unordered_map<uint64_t, std::vector<const Job*>> bySize;
    std::unordered_set<std::u16string> names;
    std::unordered_map<std::u16string, std::vector<uint64_t>> sizesByExtension;
    auto chunkOf = [&](const Job& j, uint32_t i) {
        return index_.chunk(j.content->firstChunk + i);
    };
    auto want = [&](const ChunkEntry& chunk) {
        if (digests.insert(chunk.digest).second) {
            wantedBytes += chunk.rawBytes;
            lengths.insert(chunk.rawBytes);
        }
    };
    auto note = [&](const Job& j) {
        std::vector<const Job*>& same = bySize[j.content->size];
        const bool known = std::any_of(same.begin(), same.end(), [&](const Job* other) {
            if (other->content->chunkCount != j.content->chunkCount) {
                return false;
            }
            for (uint32_t i = 0; i < j.content->chunkCount; ++i) {
                if (chunkOf(*other, i).rawBytes != chunkOf(j, i).rawBytes) {
                    return false;
                }
            }
            return true;
        });
        if (!known && same.size() < kLayoutsPerSize) {
            same.push_back(&j);
        }
        if (cut && j.content->size >= 2 * index_.params().minBytes) {
            const std::u16string name = FoldedNameOf(j.entry->path);
            sizesByExtension[std::u16string(ExtensionOf(name))].push_back(j.content->size);
            names.insert(name);
        }
    };
    for (const auto& [digest, places] : wanted) {
        want(chunkOf(job, places.front()));
    }
    note(job);
    for (size_t j = static_cast<size_t>(&job - jobs_.data()) + 1; j < jobs_.size(); ++j) {
        const Job& later = jobs_[j];
        if (later.state != Job::State::Waiting || later.planned) {
            continue;
        }
        bool wants = false;
        for (uint32_t i = 0; i < later.content->chunkCount; ++i) {
            const ChunkEntry chunk = chunkOf(later, i);
            if (intact_.count(chunk.digest) == 0) {
                want(chunk);
                wants = true;
            }
        }
        if (wants) {
            note(later);
        }
    }
    for (auto& [extension, sizes] : sizesByExtension) {
        std::sort(sizes.begin(), sizes.end());
    }

    // Which candidates are listed is asked only of files that look like candidates.
    std::unordered_set<std::u16string> listed;
    auto isListed = [&](const std::string& relative) {
        if (listed.empty()) {
            for (const File& entry : list_) {
                listed.insert(EntryNames::LocalFileKey(entry.path));
            }
            for (const File& entry : pass_.intactFiles) {
                listed.insert(EntryNames::LocalFileKey(entry.path));
            }
            listed.insert(EntryNames::LocalFileKey(pass_.selfEntry.path));
        }
        return listed.count(EntryNames::LocalFileKey(Utf8ToUtf16(relative))) != 0;
    };
    auto classify = [&](std::string_view fileName, uint64_t size, Candidate& c) {
        if (bySize.count(size) != 0) {
            c.rank = 0;
            return true;
        }
        if (!cut || size < 2 * index_.params().minBytes) {
            return false;
        }
        const std::u16string name = FoldCaseSimple(Utf8ToUtf16(fileName));
        if (names.count(name) != 0) {
            c.rank = 1;
            return true;
        }
        auto sizes = sizesByExtension.find(std::u16string(ExtensionOf(name)));
        if (sizes == sizesByExtension.end()) {
            return false;
        }
        // The nearest size of a file that wants chunks, when it is within an eighth.
        const std::vector<uint64_t>& near = sizes->second;
        auto above = std::lower_bound(near.begin(), near.end(), size);
        c.distance = UINT64_MAX;
        if (above != near.end()) {
            c.distance = *above - size;
        }
        if (above != near.begin()) {
            c.distance = std::min(c.distance, size - *std::prev(above));
        }
        if (c.distance > size / 8) {
            return false;
        }
        c.rank = 2;
        return true;
    };

    // One walk of the folder, relative to open folders; links are not followed, and neither
    // other file systems mounted below it nor the launcher's own files are looked at.
    std::vector<Candidate> candidates;
    size_t looked = 0;
    struct stat rootStat;
    const std::string& root = pass_.gameFolder.root();
    FileHandle rootDir(
        ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootDir.IsOpen() || ::fstat(rootDir.Fd(), &rootStat) != 0) {
        return;
    }
    auto walk = [&](auto& self, int dirFd, const std::string& osPath, const std::string& relative,
                    int depth) -> void {
        // Closed however the walk ends (a hand-off may throw).
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dirFd), &::closedir);
        if (!dir) {
            ::close(dirFd);
            return;
        }
        while (const dirent* item = ::readdir(dir.get())) {
            if (++looked > kUnlistedEntries) {
                break;
            }
            const std::string_view name = item->d_name;
            if (name == "." || name == ".." || item->d_type == DT_LNK ||
                IsLauncherTemporary(name)) {
                continue;
            }
            struct stat st;
            if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            const std::string childPath = JoinPath(osPath, std::string(name));
            const std::string childRelative =
                relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            if (S_ISDIR(st.st_mode)) {
                if (depth < kUnlistedDepth && st.st_dev == rootStat.st_dev) {
                    const int child = ::openat(::dirfd(dir.get()), item->d_name,
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (child >= 0) {
                        self(self, child, childPath, childRelative, depth + 1);
                    }
                }
                continue;
            }
            Candidate c{childPath, static_cast<uint64_t>(st.st_size), 0, 0};
            if (S_ISREG(st.st_mode) && st.st_size > 0 && classify(name, c.size, c) &&
                !isListed(childRelative)) {
                candidates.push_back(std::move(c));
            }
            MaybeHandOff();
        }
    };
    walk(walk, ::dup(rootDir.Fd()), root, std::string(), 0);
    rootDir = FileHandle();
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                         return a.rank != b.rank ? a.rank < b.rank : a.distance < b.distance;
                     });

    // Reads them, best first, until nothing is wanted or the budget is spent. Each chunk is
    // checked by its digest here and again when it is written.
    uint64_t budget = 2 * wantedBytes + kUnlistedSlackBytes;
    std::string block;
    for (const Candidate& c : candidates) {
        if (digests.empty() || budget == 0) {
            break;
        }
        FileHandle file = OpenRegular(c.path, false);
        if (!file.IsOpen()) {
            continue;
        }
        const size_t source = unlistedPaths_.size();
        bool used = false;
        auto found = [&](const Sha256Digest& digest, uint64_t offset) {
            if (digests.erase(digest) != 0) {
                unlisted_.emplace(digest, std::make_pair(source, offset));
                used = true;
            }
        };
        if (c.rank == 0) {
            // Where the chunks of a file of this size lie, for each way they lie.
            for (const Job* like : bySize[c.size]) {
                uint64_t offset = 0;
                for (uint32_t i = 0; i < like->content->chunkCount && !digests.empty(); ++i) {
                    const ChunkEntry chunk = chunkOf(*like, i);
                    if (!used && offset >= kUnlistedProbeBytes) {
                        break;
                    }
                    if (digests.count(chunk.digest) != 0) {
                        if (budget < chunk.rawBytes ||
                            !ReadAt(file.Fd(), local_.get(), chunk.rawBytes, offset)) {
                            break;
                        }
                        budget -= chunk.rawBytes;
                        found(Sha256Of(std::string_view(local_.get(), chunk.rawBytes)), offset);
                        MaybeHandOff();
                    }
                    offset += chunk.rawBytes;
                }
            }
        } else {
            // A renamed file that changed too: cut as the store was cut.
            ChunkCutter cutter(index_.params());
            block.resize(kCutReadBytes);
            uint64_t offset = 0;
            auto take = [&](std::string_view chunk) {
                if (lengths.count(static_cast<uint32_t>(chunk.size())) != 0) {
                    found(Sha256Of(chunk), offset);
                }
                offset += chunk.size();
            };
            uint64_t read = 0;
            for (;;) {
                const long n = budget == 0 ? 0
                                           : ReadSome(file, block.data(),
                                                      std::min<uint64_t>(block.size(), budget));
                if (n <= 0) {
                    cutter.Finish(take);
                    break;
                }
                budget -= static_cast<uint64_t>(n);
                read += static_cast<uint64_t>(n);
                cutter.Add(std::string_view(block.data(), static_cast<size_t>(n)), take);
                MaybeHandOff();
                if (digests.empty() || (!used && read >= kUnlistedProbeBytes)) {
                    break;
                }
            }
        }
        if (used) {
            unlistedPaths_.push_back(c.path);
        }
    }
}

bool ChunkAssembler::Open(Job& job) {
    const int dir = folder_.Get(job.folder);
    auto open = [&](int flags) {
        flags |= O_RDWR | O_CLOEXEC | O_NOFOLLOW;
        return FileHandle(dir >= 0 ? ::openat(dir, job.tempName.c_str(), flags, 0666)
                                   : ::open(job.temp.c_str(), flags, 0666));
    };
    // A file that starts empty is made new: then it is a regular file of no size that nobody
    // else has written, and needs no sizing (which would also make the file system write it
    // out when it is closed, as it does for a file emptied to be rewritten).
    FileHandle file;
    bool created = false;
    if (job.inPlace == 0) {
        file = open(O_CREAT | O_EXCL);
        created = file.IsOpen();
    }
    if (!created && (job.inPlace != 0 || errno == EEXIST)) {
        file = open(0);
    }
    struct stat st;
    // Another launcher on the same folder that assembles the same file holds the lock; what
    // an existing file holds beyond the chunks it was found to hold goes only once the lock
    // is taken.
    if (!file.IsOpen() || ::flock(file.Fd(), LOCK_EX | LOCK_NB) != 0 ||
        (!created && (::fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
                      static_cast<uint64_t>(st.st_size) < job.inPlaceBytes ||
                      ::ftruncate(file.Fd(), static_cast<off_t>(job.inPlaceBytes)) != 0 ||
                      ::lseek(file.Fd(), static_cast<off_t>(job.inPlaceBytes), SEEK_SET) < 0))) {
        // The .bz2 way opens its own file, and reports what is wrong with the folder.
        job.state = Job::State::ToBz2;
        pass_.spentResumables.push_back(job.temp);
        return false;
    }
    out_ = std::move(file);
    open_ = true;
    written_ = 0;
    md5_.Init();
    wholeMd5_.reset();
    if (job.entry->hasSha256) {
        sha256_.Init();
    }
    sourceIndex_ = -1;
    pass_.SetStatusWithArgument(-kStatusDownloadingFile, Utf16ToUtf8(job.entry->path), firstFile_);
    firstFile_ = false;
    pass_.SetFilePosition(0);
    pass_.SetFileMax(static_cast<int64_t>(job.content->size));
    return true;
}

bool ChunkAssembler::Append(Job& job, const char* data, size_t size, const Md5Digest* wholeMd5) {
    size_t done = 0;
    if (Status status = WriteAll(out_, data, size, done); !status.ok()) {
        // A full disk wants its space back more than the file's first chunks: nothing of the
        // file is kept.
        MessageBox(job.target + ": " + status.message(), std::to_string(status.code()),
                   MessageIcon::Error);
        GiveUp(job, false);
        return false;
    }
    if (wholeMd5) {
        wholeMd5_ = *wholeMd5;
    } else {
        md5_.Update(data, size);
        if (job.entry->hasSha256) {
            sha256_.Update(data, size);
        }
    }
    written_ += size;
    return true;
}

bool ChunkAssembler::WriteLocal(Job& job, const Piece& piece, const ChunkEntry& chunk) {
    char* bytes = local_.get();
    if (piece.source == kInPlace) {
        if (!ReadAt(out_.Fd(), bytes, chunk.rawBytes, piece.offset)) {
            return false;
        }
        md5_.Update(bytes, chunk.rawBytes);
        if (job.entry->hasSha256) {
            sha256_.Update(bytes, chunk.rawBytes);
        }
        written_ += chunk.rawBytes;
        pass_.fetched.localBytes += chunk.rawBytes;
        return true;
    }
    int fd = out_.Fd();
    bool check = false;
    if (piece.source >= 0) {
        if (piece.source != sourceIndex_) {
            const Source& source = job.sources[static_cast<size_t>(piece.source)];
            sourceFile_ = OpenRegular(source.path, source.followLinks);
            sourceIndex_ = piece.source;
        }
        fd = sourceFile_.Fd();
        check = job.sources[static_cast<size_t>(piece.source)].check;
    }
    if (fd < 0 || !ReadAt(fd, bytes, chunk.rawBytes, piece.offset) ||
        (check && Sha256Of(std::string_view(bytes, chunk.rawBytes)) != chunk.digest)) {
        return false;
    }
    pass_.fetched.localBytes += chunk.rawBytes;
    return true;
}

ChunkAssembler::Reached ChunkAssembler::Advance(size_t jobIndex, uint32_t chunk) {
    while (cur_ < jobs_.size()) {
        Job& job = jobs_[cur_];
        if (cur_ > jobIndex) {
            return Reached::Passed;
        }
        if (job.state != Job::State::Waiting) {
            ++cur_;
            next_ = 0;
            continue;
        }
        if (!job.planned) {
            Plan(job);
        }
        if (!open_) {
            if (!Open(job)) {
                continue;
            }
            next_ = 0;
        }
        if (cur_ == jobIndex && next_ == chunk) {
            return Reached::Ready;
        }
        if (next_ == job.content->chunkCount) {
            if (!FinishFile(job)) {
                return Reached::Fatal;
            }
            continue;
        }
        const Piece& piece = job.pieces[next_];
        const ChunkEntry entry = index_.chunk(job.content->firstChunk + next_);
        if (piece.source == kFetched) {
            GiveUp(job, true);  // not delivered: never reached in order
            continue;
        }
        if (!WriteLocal(job, piece, entry)) {
            GiveUp(job, true);
            continue;
        }
        if (piece.source != kInPlace && !Append(job, local_.get(), entry.rawBytes)) {
            return Reached::Fatal;
        }
        ++next_;
        Progress(job);
    }
    return Reached::Passed;
}

bool ChunkAssembler::FinishFile(Job& job) {
    const File& entry = *job.entry;
    bool matches;
    if (wholeMd5_) {
        // One fetched chunk: its digest, checked when it was unpacked, is the file's SHA-256.
        const ChunkEntry chunk = index_.chunk(job.content->firstChunk);
        matches = *wholeMd5_ == entry.hash && (!entry.hasSha256 || chunk.digest == entry.sha256);
    } else {
        matches =
            md5_.Final() == entry.hash && (!entry.hasSha256 || sha256_.Final() == entry.sha256);
    }
    if (!matches) {
        // The store does not agree with the list: the .bz2 copy decides.
        GiveUp(job, false);
        return true;
    }
    TakeOverMode(out_.Fd(), job.target, entry.executable, job.targetExists);
    // A file lies on its folder's file system: one note per folder.
    if (job.folder != notedFolder_) {
        pass_.diskSync.Note(out_);
        notedFolder_ = job.folder;
    }
    Status status = out_.Close();
    open_ = false;
    const int dir = folder_.Get(job.folder);
    if (status.ok() &&
        (dir >= 0 ? ::renameat(dir, job.tempName.c_str(), dir, job.targetName.c_str())
                  : ::rename(job.temp.c_str(), job.target.c_str())) != 0) {
        status = Status::FromErrno(errno, job.target);
    }
    if (!status.ok()) {
        ::unlink(job.temp.c_str());
        MessageBox(job.target, std::to_string(status.code()), MessageIcon::Error);
        return false;
    }
    pass_.gameFolder.NoteCreated(job.target);
    job.state = Job::State::Done;
    ++pass_.fetched.chunkFiles;
    PassTransfer& t = pass_.transfer();
    t.doneBefore += static_cast<uint64_t>(entry.size);
    if (pass_.settings.fileLog) {
        pass_.pending.finishedFiles.emplace_back(Utf16ToUtf8(entry.path), true);
    }
    ++cur_;
    next_ = 0;
    pass_.SetTotalPosition(static_cast<int64_t>(t.doneBefore));
    MaybeHandOff();
    return true;
}

void ChunkAssembler::GiveUp(Job& job, bool keepTemp) {
    const bool current = open_ && &job == &jobs_[cur_];
    if (current) {
        CloseOutput(keepTemp);
        ++cur_;
        next_ = 0;
    } else if (keepTemp) {
        pass_.spentResumables.push_back(job.temp);
    }
    if (!keepTemp) {
        ::unlink(job.temp.c_str());
    }
    job.state = Job::State::ToBz2;
    job.pieces = std::vector<Piece>();
    job.sources = std::vector<Source>();
}

void ChunkAssembler::CloseOutput(bool keep) {
    if (!open_) {
        return;
    }
    out_.Close().IgnoreError();
    open_ = false;
    sourceFile_ = FileHandle();
    sourceIndex_ = -1;
    // What was written is the file's first chunks, checked: the next pass goes on from there.
    // Once the downloads succeed it is of no use.
    if (keep) {
        pass_.spentResumables.push_back(jobs_[cur_].temp);
    }
}

void ChunkAssembler::Progress(const Job& job) {
    const PassTransfer& t = pass_.transfer();
    pass_.SetFilePosition(static_cast<int64_t>(written_));
    const uint64_t share = job.content->size == 0
                               ? 0
                               : static_cast<uint64_t>(static_cast<double>(job.entry->size) *
                                                       written_ / job.content->size);
    pass_.SetTotalPosition(static_cast<int64_t>(t.doneBefore + share));
    MaybeHandOff();
}

void ChunkAssembler::MaybeHandOff() {
    TDownloaderThread::RateSampling& rate = pass_.rate;
    const int64_t now = QueryPerformanceCounter();
    if (now - lastHandOff_ < rate.frequency / 50) {
        return;
    }
    lastHandOff_ = now;
    const PassTransfer& t = pass_.transfer();
    pass_.SetSizeText(SizeProgressText(t.doneBefore, t.total));
    const uint64_t received = pass_.fetched.chunkBytes;
    if (now - rate.sampleTime > rate.frequency) {
        const double seconds = static_cast<double>(now - rate.sampleTime) / rate.frequency;
        pass_.SetSpeedText(RateText((received - rate.receivedAtLastSample) / seconds));
        rate.sampleTime = now;
        rate.receivedAtLastSample = received;
    }
    pass_.HandOff();
}

void ChunkAssembler::CollectRequest(std::vector<Ref>& refs) {
    refs.clear();
    uint64_t stored = 0;
    for (size_t j = cur_; j < jobs_.size(); ++j) {
        Job& job = jobs_[j];
        if (job.state != Job::State::Waiting) {
            continue;
        }
        if (!job.planned) {
            Plan(job);
        }
        const uint32_t from = j == cur_ && open_ ? next_ : job.inPlace;
        uint64_t offset = 0;
        for (uint32_t i = 0; i < job.content->chunkCount; ++i) {
            const ChunkEntry chunk = index_.chunk(job.content->firstChunk + i);
            const uint64_t at = offset;
            offset += chunk.rawBytes;
            if (i < from) {
                continue;
            }
            Piece& piece = job.pieces[i];
            if (piece.source >= 0) {
                // A file of this stage that went the .bz2 way holds none of its chunks now.
                const int64_t owner = job.sources[static_cast<size_t>(piece.source)].job;
                if (owner < 0 || jobs_[static_cast<size_t>(owner)].state != Job::State::ToBz2) {
                    continue;
                }
                piece = Piece();
            } else if (piece.source != kFetched) {
                continue;
            }
            // A chunk already asked for on behalf of an earlier file is read back from it.
            auto [known, added] = askedFor_.try_emplace(chunk.digest, j, at);
            if (!added && known->second.first < j &&
                jobs_[known->second.first].state != Job::State::ToBz2) {
                const size_t owner = known->second.first;
                auto [source, fresh] =
                    job.jobSources.try_emplace(owner, static_cast<int32_t>(job.sources.size()));
                if (fresh) {
                    job.sources.push_back(
                        {jobs_[owner].target, true, false, static_cast<int64_t>(owner)});
                }
                piece = {source->second, known->second.second};
                continue;
            }
            if (!added && known->second.first != j) {
                known->second = {j, at};  // that file went the .bz2 way
            }
            if (!refs.empty() && (refs.size() >= kRequestChunks ||
                                  stored + chunk.storedBytes > kRequestStoredBytes)) {
                return;
            }
            refs.push_back({j, i});
            stored += chunk.storedBytes;
        }
    }
}

ChunkAssembler::Outcome ChunkAssembler::Request(const std::vector<Ref>& refs) {
    PassTransfer& t = pass_.transfer();
    std::string body = "chunks=";
    body.reserve(7 + refs.size() * 65);
    for (const Ref& ref : refs) {
        const Job& job = jobs_[ref.job];
        body += Sha256Hex(index_.chunk(job.content->firstChunk + ref.chunk).digest);
        body += '*';
    }
    body.pop_back();
    const std::string url = pass_.settings.baseAddress + "download.php";
    CURL* handle = t.handle;
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    t.curlError[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, t.curlError);
    SetTransferOptions(handle, pass_.settings);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    refs_ = &refs;
    submitted_ = 0;
    delivered_ = 0;
    ended_ = false;
    badChunk_ = false;
    fatal_ = false;
    stored_->stored.clear();
    ++pass_.fetched.chunkRequests;
    curl_easy_perform(handle);
    // What is still being unpacked when the answer has ended is written now, as if it had
    // been written while the answer came in.
    try {
        Deliver(true);
    } catch (const std::exception& e) {
        pass_.transfer().deferredError = e.what();
        fatal_ = true;
        ended_ = true;
    }
    unpacker_.WaitFor(unpacker_.Pending());
    while (auto item = unpacker_.NextDone()) {
        unpacker_.Return(std::move(item));  // after the end of the answer: not wanted
    }
    const long status = ResponseCode(handle);
    curl_easy_reset(handle);
    refs_ = nullptr;
    if (fatal_) {
        return Outcome::Fatal;
    }
    if (delivered_ == refs.size()) {
        return Outcome::Delivered;
    }
    // The first chunk not delivered: missing, damaged, or the answer ended before it. An
    // answer that is no chunk batch at all is not that file's fault.
    if (status == 200 || badChunk_) {
        const Ref& ref = refs[delivered_];
        Job& job = jobs_[ref.job];
        if (job.state == Job::State::Waiting && ++job.failedAnswers >= kAnswersPerFile) {
            GiveUp(job, true);
        }
    }
    return Outcome::Failed;
}

size_t ChunkAssembler::OnData(char* data, size_t size, size_t count, void* self) {
    auto& assembler = *static_cast<ChunkAssembler*>(self);
    try {
        return assembler.Receive(data, size * count);
    } catch (const std::exception& e) {
        // Nothing may unwind through libcurl.
        assembler.pass_.transfer().deferredError = e.what();
        assembler.fatal_ = true;
        assembler.ended_ = true;
        return 0;
    }
}

size_t ChunkAssembler::Receive(const char* data, size_t size) {
    if (ResponseCode(pass_.transfer().handle) != 200) {
        return 0;  // an error page
    }
    pass_.fetched.chunkBytes += size;
    const std::vector<Ref>& refs = *refs_;
    size_t left = size;
    while (left > 0) {
        if (submitted_ == refs.size()) {
            Deliver(true);
            return 0;  // more than was asked for
        }
        const Ref& ref = refs[submitted_];
        const Job& job = jobs_[ref.job];
        const ChunkEntry chunk = index_.chunk(job.content->firstChunk + ref.chunk);
        std::string& stored = stored_->stored;
        const size_t have = stored.size();
        const size_t take = std::min<size_t>(left, chunk.storedBytes - have);
        // A stored chunk is a zstd frame; anything else is the server's text for a chunk it
        // does not have.
        for (size_t i = have; i < 4 && i - have < take; ++i) {
            if (static_cast<unsigned char>(data[i - have]) != kZstdMagic[i]) {
                if (Deliver(true)) {
                    ended_ = true;
                    badChunk_ = true;
                }
                return 0;
            }
        }
        stored.append(data, take);
        data += take;
        left -= take;
        if (stored.size() < chunk.storedBytes) {
            break;
        }
        // The chunk is complete: unpacked while the next ones come in.
        stored_->ref = submitted_;
        stored_->raw.resize(chunk.rawBytes);
        stored_->digest = chunk.digest;
        stored_->wholeFile = job.content->chunkCount == 1;
        ++submitted_;
        while (!unpacker_.HasRoom()) {
            unpacker_.WaitFor(std::max<size_t>(1, unpacker_.Pending() / 2));
            if (!Deliver(false)) {
                return 0;
            }
        }
        unpacker_.Submit(std::move(stored_));
        stored_ = unpacker_.Take();
    }
    if (!Deliver(false)) {
        return 0;
    }
    MaybeHandOff();
    return size;
}

bool ChunkAssembler::Deliver(bool wait) {
    if (wait && !ended_) {
        unpacker_.WaitFor(unpacker_.Pending());
    }
    while (!ended_) {
        std::unique_ptr<ChunkUnpacker::Item> item = unpacker_.NextDone();
        if (!item) {
            break;
        }
        DeliverOne(*item);
        unpacker_.Return(std::move(item));
    }
    return !ended_;
}

bool ChunkAssembler::DeliverOne(const ChunkUnpacker::Item& item) {
    if (ended_) {
        return false;
    }
    const Ref& ref = (*refs_)[item.ref];
    Job& job = jobs_[ref.job];
    const ChunkEntry chunk = index_.chunk(job.content->firstChunk + ref.chunk);
    if (!item.good) {
        badChunk_ = true;
        ended_ = true;
        return false;
    }
    switch (Advance(ref.job, ref.chunk)) {
        case Reached::Fatal:
            fatal_ = true;
            ended_ = true;
            return false;
        case Reached::Passed:
            ++delivered_;
            return true;  // its file goes the .bz2 way
        case Reached::Ready:
            break;
    }
    if (!Append(job, item.raw.data(), chunk.rawBytes, item.wholeFile ? &item.md5 : nullptr)) {
        fatal_ = true;
        ended_ = true;
        return false;
    }
    ++next_;
    ++delivered_;
    Progress(job);
    return true;
}

bool ChunkAssembler::Run() {
    std::vector<Ref> refs;
    int fruitless = 0;
    for (;;) {
        CollectRequest(refs);
        if (refs.empty()) {
            break;
        }
        const Outcome outcome = Request(refs);
        if (outcome == Outcome::Fatal) {
            return false;
        }
        fruitless = delivered_ > 0 ? 0 : fruitless + 1;
        if (fruitless >= kFruitlessRequests) {
            // The store gives nothing: what is left goes the .bz2 way.
            for (size_t j = cur_; j < jobs_.size(); ++j) {
                if (jobs_[j].state == Job::State::Waiting) {
                    GiveUp(jobs_[j], true);
                }
            }
            return true;
        }
    }
    return Advance(jobs_.size(), 0) != Reached::Fatal;
}

// Fetches and reads the index files.xml names. False when there is none to use.
bool FetchIndex(TDownloaderThread& pass, ChunkIndex& index) {
    Sha256Digest name;
    if (!ParseSha256Hex(pass.chunkIndexName, name)) {
        return false;
    }
    PassTransfer& t = pass.transfer();
    std::string bytes;
    long status = 0;
    const CURLcode result =
        FetchToMemory(t.handle, pass.settings, pass.settings.baseAddress + ChunkIndexPath(name),
                      pass.settings.manifestLimit, bytes, status, t.curlError);
    pass.fetched.chunkBytes += bytes.size();
    if (result != CURLE_OK || status != 200 || Sha256Of(bytes) != name) {
        return false;
    }
    return ParseChunkIndex(std::move(bytes), index).ok();
}

// Maps manifest paths to files below the game folder as GameFolder::Resolve does, a folder at a
// time: the folder of the last path stays open, so that each further file in it costs one look
// at its own name, which also tells whether a file stands there.
class TargetFinder {
public:
    explicit TargetFinder(GameFolder& folder) : gameFolder_(folder) {}

    struct Target {
        std::string folder;  // OS folder path
        std::string name;    // the file's name in it
        bool exists;         // a file stands there (or may: found by another spelling)
    };
    std::optional<Target> Find(std::u16string_view path) {
        if (ManifestPathProblem(path)) {
            return std::nullopt;
        }
        const size_t slash = path.find_last_of(u"\\/");
        const std::u16string_view folder =
            slash == std::u16string_view::npos ? std::u16string_view() : path.substr(0, slash);
        if (!known_ || folder != manifestFolder_) {
            std::optional<std::string> resolved =
                folder.empty() ? gameFolder_.root() : gameFolder_.Resolve(folder);
            if (!resolved) {
                return std::nullopt;
            }
            known_ = true;
            manifestFolder_ = folder;
            osFolder_ = std::move(*resolved);
            open_.Close();
        }
        std::string name =
            Utf16ToUtf8(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
        const int dir = open_.Get(osFolder_);
        struct stat st;
        if (dir >= 0 ? ::fstatat(dir, name.c_str(), &st, 0) == 0
                     : PathExists(JoinPath(osFolder_, name))) {
            return Target{osFolder_, std::move(name), true};
        }
        if (auto other = gameFolder_.OtherSpelling(osFolder_, name)) {
            return Target{osFolder_, std::move(*other), true};
        }
        return Target{osFolder_, std::move(name), false};
    }

private:
    GameFolder& gameFolder_;
    bool known_ = false;
    std::u16string manifestFolder_;
    std::string osFolder_;
    OpenFolder open_;
};

bool IsLauncherItself(const TDownloaderThread& pass, const File& entry) {
    return !pass.settings.launcherName.empty() &&
           entry.path == Utf8ToUtf16(pass.settings.launcherName);
}

}  // namespace

bool RunChunkStage(TDownloaderThread& pass, std::vector<File>& list) {
    // The intact files are of no use after this stage, whichever way it ends.
    struct Release {
        TDownloaderThread& pass;
        ~Release() { std::vector<File>().swap(pass.intactFiles); }
    } release{pass};
    if (!pass.settings.useChunks || pass.chunkIndexName.empty() || list.size() < 2) {
        return true;
    }
    ChunkIndex index;
    if (!FetchIndex(pass, index)) {
        return true;  // every file goes the .bz2 way
    }
    // The resumable files there are, when the pass knows them: no other file is looked for.
    std::unordered_set<std::string> resumables;
    if (pass.resumablesListed) {
        resumables.insert(pass.spentResumables.begin(), pass.spentResumables.end());
    }
    std::vector<Job> jobs;
    jobs.reserve(list.size());
    TargetFinder finder(pass.gameFolder);
    for (File& entry : list) {
        if (entry.IsEndMarker() || IsLauncherItself(pass, entry)) {
            continue;
        }
        const ChunkIndex::File* content = index.Find(entry.hash);
        auto target = content ? finder.Find(entry.path) : std::nullopt;
        if (!target) {
            continue;
        }
        Job job;
        job.entry = &entry;
        job.content = content;
        job.tempName = ResumableName(entry.hash);
        job.temp = JoinPath(target->folder, job.tempName);
        job.target = JoinPath(target->folder, target->name);
        job.folder = std::move(target->folder);
        job.targetName = std::move(target->name);
        job.targetExists = target->exists;
        job.tempMayExist = !pass.resumablesListed || resumables.count(job.temp) != 0;
        jobs.push_back(std::move(job));
    }
    if (jobs.empty()) {
        return true;
    }
    pass.SetDetailVisibility(DetailLabels::Both, true);
    pass.SetSpeedText("");
    pass.rate.sampleTime = QueryPerformanceCounter();
    pass.rate.receivedAtLastSample = pass.fetched.chunkBytes;
    bool ok;
    {
        ChunkAssembler assembler(pass, index, jobs, list);
        assembler.IndexIntactFiles();
        ok = assembler.Run();
    }
    // The files put together leave the list; the rest stays for the .bz2 requests.
    std::vector<bool> done(list.size(), false);
    for (const Job& job : jobs) {
        if (job.state == Job::State::Done) {
            done[static_cast<size_t>(job.entry - list.data())] = true;
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!done[i]) {
            if (kept != i) {
                list[kept] = std::move(list[i]);
            }
            ++kept;
        }
    }
    list.resize(kept);
    pass.HandOff();
    return ok;
}
