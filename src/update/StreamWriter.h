#pragma once
// Unpacks one entry's bzip2 stream into its file: decompresses, hashes what comes out and
// writes it to a hidden temporary file beside the target, which replaces the target (keeping
// its permission bits) only once the stream is complete. A stream that breaks off leaves the
// old file as it was.
//
// Temporary files are named ".~" + 16 hexadecimal digits + ".part", created exclusively: a
// short name that fits beside any target name, never an existing file, and never one that
// another writer of the process uses. RemoveLeftoverParts removes those that an interrupted
// pass left.
//
// A stream is never fed more than its copy's declared size (the entry's `size`): a stream
// that needs more is damaged data.
//
// The update thread uses one for the streams it unpacks as they arrive; each batch worker has
// its own. Not for use by two threads at once.

#include <bzlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileIo.h"
#include "update/Md5.h"

class GameFolder;
struct File;

class StreamWriter {
public:
    // Targets are resolved in `folder`; every finished file is noted in `sync`.
    StreamWriter(GameFolder& folder, DiskSync& sync);
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Opens the output of `entry`; `asNewCopy` writes path + ".new" instead of path. The file
    // gets the target's permission bits, and execute permission where it can be read when the
    // entry is executable. Abandons an output still open. Fails with EINVAL for a path that
    // may not be used.
    Status Open(const File& entry, bool asNewCopy);

    // Sets digest and decompressor up for a new stream whose copy holds `copySize` bytes.
    void Begin(uint64_t copySize);

    // Offers `size` bytes at `data`; the stream takes at most what is left of its copy.
    void SetInput(char* data, size_t size);
    unsigned InputLeft() const { return strm_.avail_in; }
    char* InputAt() const { return strm_.next_in; }

    struct Step {
        int result;       // BZ2_bzDecompress's result, or BZ_DATA_ERROR for a stream that
                          // needs more than its copy's declared size
        size_t produced;  // bytes it produced (hashed, then written)
        size_t written;   // of those, what reached the file
        Status write;     // how writing them ended
    };
    // One decompression step into the 64 KiB output buffer. Without a stream set up (after
    // the last one ended) the library answers BZ_PARAM_ERROR.
    Step Decompress();

    // The digest of the stream that has just ended.
    const Md5Digest& Digest() const { return digest_; }
    // Whether the stream that has just ended has the digests of `entry`, the one it was opened
    // for: its MD5 and, when the entry carries one, its SHA-256. nullptr when it has, else the
    // name of the digest that differs ("MD5", "SHA-256").
    const char* DigestThatDiffers(const File& entry) const;

    // After the stream's end: closes the output and moves it over its target. On failure the
    // temporary file is removed.
    Status Finish();

    // Closes an unfinished output and removes what was written of it.
    void Abandon();

    // Ends the decompressor; with `restart`, sets a fresh one up on the same input position
    // (false when that fails).
    bool EndStream(bool restart = false);

    bool HasOutput() const { return file_.IsOpen(); }
    const std::string& target() const { return target_; }
    // Compressed bytes the current stream has consumed.
    uint64_t ConsumedIn() const {
        return (uint64_t(strm_.total_in_hi32) << 32) | strm_.total_in_lo32;
    }

    // Whether `name` (a file name without folder) has the form of a temporary file.
    static bool IsTemporaryName(std::string_view name);

private:
    GameFolder& folder_;
    DiskSync& sync_;
    bz_stream strm_{};
    bool active_ = false;
    uint64_t copySize_ = 0;
    Md5 md5_;
    Md5Digest digest_{};
    bool withSha256_ = false;  // the entry carries a SHA-256: it is computed too
    Sha256 sha256_;
    Sha256Digest sha256Digest_{};
    FileHandle file_;
    std::string temp_;
    std::string target_;
    std::unique_ptr<char[]> buffer_;
};

// Gives the new file open at `fd` the permission bits of the file it replaces at `target`, and
// execute permission wherever it can be read when `executable` (the entry was published with
// an execute bit). A caller that knows no file stands at `target` says so with
// `targetMayExist` false, which saves looking.
void TakeOverMode(int fd, const std::string& target, bool executable, bool targetMayExist = true);

// The name of a file's resumable temporary file in its folder: ".~" + the 32 hexadecimal
// digits of the MD5 it is assembled to + ".chunks" (ChunkStage.h). It holds the file's first
// chunks in order, so a pass that was interrupted goes on where it stopped.
std::string ResumableName(const Md5Digest& md5);
// Whether `name` (a file name without folder) has that form.
bool IsResumableName(std::string_view name);

// Removes the temporary files that interrupted passes left in the folders of `entries`
// (and the game folder itself), except any that an entry names. A resumable file
// (ResumableName) stays when an entry of its folder has its MD5: its path goes to `kept`,
// which the pass removes once its downloads have ended.
void RemoveLeftoverParts(GameFolder& folder, const std::vector<File>& entries,
                         std::vector<std::string>* kept = nullptr);

// The mark of a game folder in which a pass may have left temporary files: the file
// ".~downloading" in the game folder, made before a pass's first download and removed once
// its downloads have ended (every way they end removes the pass's temporary files, except
// the process being killed or the machine stopping). So the next pass needs to search the
// folders for leftovers only when it finds the mark, and a quick check of a current folder
// lists no folder at all. Unusable (every operation does nothing, and the folders are always
// searched) when the manifest lists a file of that name.
class DownloadMark {
public:
    DownloadMark(const std::string& gameRoot, const std::vector<File>& entries);

    // True when the folders must be searched: the mark is there, or cannot be used.
    bool Found() const;
    // Makes the mark, durably (its folder is synced), once per pass.
    void Set();
    void Clear();

private:
    std::string path_;  // empty when unusable
    bool set_ = false;
};
