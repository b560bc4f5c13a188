/*
 * Keeps a content-addressed store of zstd-compressed chunks. Open records the chunk files already
 * in the repository in present_ and the chunk lists of readable indexes in listed_, keyed by
 * content MD5, then creates the 256 fan-out folders in staging. During the run, Known lets a
 * caller skip a file whose chunks are all still present. ChunkSink feeds a ChunkCutter whose
 * chunks go to Put, which claims each new digest under the lock, then compresses and writes it
 * outside the lock. Afterwards WriteIndex fills in the stored sizes and writes the index named by
 * its own SHA-256, and StagedFiles lists what to move into place.
 */
#include "mkpatch/ChunkStore.h"

#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <memory>

#include "platform/FileIo.h"

namespace fs = std::filesystem;

namespace {

// One compression context per thread, kept for the thread's life: setting one up costs more
// than compressing a small chunk.
struct CompressionContext {
    // ZSTD_createCCtx can return null; Put then reports a failure instead of compressing.
    CompressionContext() : context(ZSTD_createCCtx()) {
        if (context) {
            ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, kChunkZstdLevel);
            // The frame records the chunk's length, so a reader can size its buffer before it
            // unpacks, and a checksum is left out: the chunk's SHA-256 is checked instead.
            ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
            ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
        }
    }
    // ZSTD_freeCCtx accepts a null context, so a failed create needs no check here.
    ~CompressionContext() { ZSTD_freeCCtx(context); }
    ZSTD_CCtx* context;
};

// The digest that a store file's name spells, given the part of the name before `suffix`.
bool DigestOfName(const std::string& name, std::string_view suffix, Sha256Digest& digest) {
    // The name must be exactly 64 digest digits followed by the suffix: "<64 digits>.zst" is 68
    // characters, so any longer or shorter name is rejected.
    return name.size() == 64 + suffix.size() && name.compare(64, suffix.size(), suffix) == 0 &&
           ParseSha256Hex(std::string_view(name).substr(0, 64), digest);
}

// Close is checked, so an error that shows up only on close still fails the write.
Status WriteNewFile(const std::string& path, std::string_view bytes) {
    FileHandle out;
    Status status = OpenForWrite(path, out);
    size_t written = 0;
    if (status.ok()) {
        status = WriteAll(out, bytes.data(), bytes.size(), written).About(path);
    }
    if (status.ok()) {
        status = out.Close().About(path);
    }
    return status;
}

// Digests of every chunk the index `hex` names; false when it cannot be read.
bool ReadIndexChunks(const std::string& repo, const std::string& hex, ChunkIndex& index) {
    Sha256Digest digest;
    std::string bytes;
    // An index counts only when its bytes hash to the digest in its name, so a damaged or renamed
    // file is rejected.
    if (!ParseSha256Hex(hex, digest) ||
        !ReadWholeFile(repo + "/" + ChunkIndexPath(digest), bytes).ok() ||
        Sha256Of(bytes) != digest) {
        return false;
    }
    return ParseChunkIndex(std::move(bytes), index).ok();
}

}  // namespace

ChunkStore::ChunkStore(std::string repo, std::string staging)
    : repo_(std::move(repo)), staging_(std::move(staging)) {}

Status ChunkStore::Open(const std::vector<std::string>& indexes) {
    std::error_code ec;
    const std::string store = repo_ + "/" + kChunkStoreFolder;
    // A directory error ends the scan quietly; with no store folder, present_ stays empty and
    // every chunk is written anew.
    for (fs::directory_iterator folder(store, ec), end; !ec && folder != end;
         folder.increment(ec)) {
        const std::string prefix = folder->path().filename().string();
        if (prefix.size() != 2 || !folder->is_directory(ec)) {
            continue;
        }
        std::error_code inner;
        for (fs::directory_iterator file(folder->path(), inner); !inner && file != end;
             file.increment(inner)) {
            Sha256Digest digest;
            const std::string name = file->path().filename().string();
            // A chunk counts only in the folder named by its first two digits.
            if (!DigestOfName(name, ".zst", digest) || name.compare(0, 2, prefix) != 0 ||
                !file->is_regular_file(inner)) {
                continue;
            }
            uint64_t size = file->file_size(inner);
            // A chunk of size 0 or above the stored bound is not treated as present, so Put writes
            // it again.
            if (!inner && size > 0 && size <= MaxStoredChunkBytes(kMaxChunkBytes)) {
                present_[digest] = static_cast<uint32_t>(size);
            }
            // Cleared so that one failed size lookup does not stop the loop over this folder.
            inner.clear();
        }
    }
    for (const std::string& hex : indexes) {
        ChunkIndex index;
        if (!ReadIndexChunks(repo_, hex, index)) {
            continue;
        }
        for (size_t f = 0; f < index.fileCount(); ++f) {
            const ChunkIndex::File& file = index.file(f);
            std::vector<ChunkEntry> chunks;
            for (uint32_t c = 0; c < file.chunkCount; ++c) {
                chunks.push_back(index.chunk(file.firstChunk + c));
            }
            // emplace keeps the first listing of an MD5; a later index listing the same content
            // does not replace it.
            listed_.emplace(file.md5, std::move(chunks));
        }
    }
    // The fan-out folders of the staged chunks, made once.
    Status status = MakeDirectories(staging_ + "/" + kChunkStoreFolder);
    for (int i = 0; i < 256 && status.ok(); ++i) {
        static const char kDigits[] = "0123456789abcdef";
        // Two lowercase hex digits: i = 171 gives kDigits[10] and kDigits[11], the folder "ab".
        const char name[3] = {kDigits[i >> 4], kDigits[i & 15], 0};
        status = MakeDirectory(staging_ + "/" + kChunkStoreFolder + "/" + name);
    }
    return status;
}

std::optional<std::vector<ChunkEntry>> ChunkStore::Known(const Md5Digest& md5) const {
    std::lock_guard guard(lock_);
    auto it = listed_.find(md5);
    if (it == listed_.end()) {
        return std::nullopt;
    }
    // Only what the store still has: an index may name chunks deleted by hand.
    for (const ChunkEntry& chunk : it->second) {
        // Chunks staged in this run do not count; every chunk must have been in the store when
        // Open ran.
        if (!present_.count(chunk.digest)) {
            return std::nullopt;
        }
    }
    // Returns a copy of the listed entries, with the stored sizes the index recorded.
    return it->second;
}

Status ChunkStore::Put(std::string_view chunk, ChunkEntry& entry) {
    // Hashing happens before the lock is taken, so threads hash in parallel.
    entry.digest = Sha256Of(chunk);
    entry.rawBytes = static_cast<uint32_t>(chunk.size());
    entry.storedBytes = 0;
    {
        std::lock_guard guard(lock_);
        // A staged_ entry of 0 claims the digest. A second Put of the same chunk returns at once,
        // with storedBytes 0, which WriteIndex fills in later.
        if (present_.count(entry.digest) || !staged_.emplace(entry.digest, 0).second) {
            return {};  // stored already, or being stored by another thread
        }
    }
    thread_local CompressionContext zstd;
    thread_local std::string packed;
    // The thread's buffer is reused, grown to zstd's worst case for this chunk.
    packed.resize(ZSTD_compressBound(chunk.size()));
    size_t size = zstd.context ? ZSTD_compress2(zstd.context, packed.data(), packed.size(),
                                                chunk.data(), chunk.size())
                               : 0;
    Status status;
    if (!zstd.context || ZSTD_isError(size)) {
        status = Status::Failed("zstd could not compress a chunk");
    } else {
        status = WriteNewFile(staging_ + "/" + ChunkStorePath(entry.digest),
                              std::string_view(packed.data(), size));
    }
    // The lock is taken again to publish the result. On failure the claim is dropped, so a later
    // Put of the same chunk tries again.
    std::lock_guard guard(lock_);
    if (!status.ok()) {
        staged_.erase(entry.digest);
        return status;
    }
    // Only chunks actually written count towards newChunks_ and newChunkBytes_.
    staged_[entry.digest] = static_cast<uint32_t>(size);
    ++newChunks_;
    newChunkBytes_ += size;
    return {};
}

Status ChunkStore::WriteIndex(std::vector<ChunkedContent> contents, std::string& indexHex) {
    {
        std::lock_guard guard(lock_);
        for (ChunkedContent& content : contents) {
            for (ChunkEntry& chunk : content.chunks) {
                // Every chunk went through Put or Known, so one of the two has it.
                auto staged = staged_.find(chunk.digest);
                auto present = present_.find(chunk.digest);
                // A digest is never in both maps, since Put skips chunks already present; 0
                // remains only for a chunk that neither map has.
                chunk.storedBytes = staged != staged_.end()     ? staged->second
                                    : present != present_.end() ? present->second
                                                                : 0;
            }
        }
    }
    const std::string bytes = FormatChunkIndex(kChunkParams, std::move(contents));
    const Sha256Digest digest = Sha256Of(bytes);
    // The index is named by the SHA-256 of its own bytes, so identical contents give the same
    // name.
    indexHex = Sha256Hex(digest);
    stagedIndex_ = ChunkIndexPath(digest);
    return WriteNewFile(staging_ + "/" + stagedIndex_, bytes);
}

std::vector<std::pair<std::string, std::string>> ChunkStore::StagedFiles() const {
    std::lock_guard guard(lock_);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [digest, size] : staged_) {
        const std::string relative = ChunkStorePath(digest);
        files.emplace_back(staging_ + "/" + relative, relative);
    }
    // The index is appended after every chunk, so moving the files in this order never leaves an
    // index naming a chunk not yet in place.
    if (!stagedIndex_.empty()) {
        files.emplace_back(staging_ + "/" + stagedIndex_, stagedIndex_);
    }
    return files;
}

void ChunkSink::Take(std::string_view chunk) {
    // The entry is appended before Put, so chunks_ keeps the cut order even when a Put fails; only
    // the first failure is kept.
    ChunkEntry& entry = chunks_.emplace_back();
    if (Status status = store_.Put(chunk, entry); !status.ok() && status_.ok()) {
        status_ = std::move(status);
    }
}

void ChunkSink::Add(std::string_view bytes) {
    // The cutter calls back for each complete chunk and holds any remainder until Finish.
    cutter_.Add(bytes, [this](std::string_view chunk) { Take(chunk); });
}

Status ChunkSink::Finish() {
    // Hands out the last, possibly short, chunk.
    cutter_.Finish([this](std::string_view chunk) { Take(chunk); });
    return status_;
}

size_t CollectChunkGarbage(const std::string& repo, const std::set<std::string>& keep,
                           std::vector<std::string>& warnings) {
    std::set<Sha256Digest> used;
    for (const std::string& hex : keep) {
        ChunkIndex index;
        // An unreadable kept index stops everything, since its chunks would otherwise look unused
        // and be deleted.
        if (!ReadIndexChunks(repo, hex, index)) {
            warnings.push_back(repo + "/" + kChunkStoreFolder + "/" + hex +
                               ".idx: cannot be read; no chunks were deleted");
            return 0;
        }
        for (uint64_t c = 0; c < index.chunkCount(); ++c) {
            used.insert(index.chunk(c).digest);
        }
    }
    size_t deleted = 0;
    auto remove = [&](const fs::path& path) {
        // A file that is already gone (ENOENT) is neither counted nor reported.
        if (::unlink(path.c_str()) == 0) {
            ++deleted;
        } else if (errno != ENOENT) {
            warnings.push_back(
                Status::FromErrno(errno, path.string(), "could not be deleted").ToString());
        }
    };
    // Only names of the store's own forms are looked at: a game folder called "chunks" has its
    // copies (ending in ".bz2") there too.
    std::error_code ec;
    const std::string store = repo + "/" + kChunkStoreFolder;
    for (fs::directory_iterator entry(store, ec), end; !ec && entry != end; entry.increment(ec)) {
        const std::string name = entry->path().filename().string();
        Sha256Digest digest;
        if (DigestOfName(name, ".idx", digest)) {
            // Index names are compared with `keep` as strings, so a kept digest must be written
            // exactly as the file name spells it.
            if (!keep.count(name.substr(0, 64))) {
                remove(entry->path());
            }
            continue;
        }
        if (name.size() != 2 || !entry->is_directory()) {
            continue;
        }
        std::error_code inner;
        for (fs::directory_iterator file(entry->path(), inner); !inner && file != end;
             file.increment(inner)) {
            const std::string chunk = file->path().filename().string();
            // Only well-formed chunk names in their matching fan-out folder are candidates for
            // deletion.
            if (DigestOfName(chunk, ".zst", digest) && chunk.compare(0, 2, name) == 0 &&
                !used.count(digest)) {
                remove(file->path());
            }
        }
    }
    return deleted;
}

uint64_t ChunkStoreBytes(const std::string& repo) {
    uint64_t total = 0;
    std::error_code ec;
    // Counts every ".zst" file below the store at any depth, and ends quietly at the first
    // directory error.
    for (fs::recursive_directory_iterator it(repo + "/" + kChunkStoreFolder, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code inner;
        if (it->is_regular_file(inner) && it->path().extension() == ".zst") {
            total += it->file_size(inner);
        }
    }
    return total;
}
