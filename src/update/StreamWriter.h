#pragma once
// Unpacks one entry's bzip2 stream into its file: decompresses, hashes what comes out and
// writes it to a hidden ".<name>.part" beside the target, which replaces the target (keeping
// its permission bits) only once the stream is complete. A stream that breaks off leaves the
// old file as it was.
//
// The update thread uses one for the streams it unpacks as they arrive; each batch worker has
// its own. Not for use by two threads at once.

#include <bzlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/FileIo.h"
#include "update/Md5.h"

class GameFolder;
struct File;

class StreamWriter {
public:
    StreamWriter();
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Opens the output of `entry` below `folder`; `asNewCopy` writes path + ".new" instead of
    // path. Abandons an output still open. False with errno in `error`.
    bool Open(GameFolder& folder, const File& entry, bool asNewCopy, int& error);

    // Sets digest and decompressor up for a new stream. Input not yet consumed stays: the next
    // stream may start in the same chunk.
    void Begin();

    void SetInput(char* data, unsigned size);
    unsigned InputLeft() const { return strm_.avail_in; }
    char* InputAt() const { return strm_.next_in; }

    struct Step {
        int result;        // BZ2_bzDecompress's result
        size_t produced;   // bytes it produced (hashed, then written)
        size_t written;    // of those, what reached the file
        int writeError;    // errno when the write failed, else 0
    };
    // One decompression step into the 64 KiB output buffer. Without a stream set up (after
    // the last one ended) the library answers BZ_PARAM_ERROR.
    Step Decompress();

    // The digest of the stream that has just ended.
    const Md5Digest& Digest() const { return digest_; }

    // After the stream's end: closes the output and moves it over its target. False with
    // errno in `error` (the hidden file is removed then).
    bool Finish(GameFolder& folder, int& error);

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

private:
    bz_stream strm_{};
    bool active_ = false;
    Md5 md5_;
    Md5Digest digest_{};
    FileHandle file_;
    std::string temp_;
    std::string target_;
    std::unique_ptr<char[]> buffer_;
};
