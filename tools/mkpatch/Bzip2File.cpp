/*
 * Streams a file through fixed 1 MiB buffers and feeds each chunk it reads to MD5, to SHA-256 when
 * asked, to an optional byte callback and to a progress callback. HashFile does only that.
 * CompressFile also pushes the same bytes through one libbz2 stream at block size 9 and writes its
 * output to the target as it goes. It takes libbz2's work arrays from the calling thread's cache,
 * so compressing one file after another on a thread reuses them.
 */
#include "mkpatch/Bzip2File.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "mkpatch/Bzip2Join.h"
#include "platform/FileIo.h"

namespace {

// Each ReadSome asks for at most this much, so the callbacks see pieces of up to 1 MiB.
constexpr size_t kReadBufferBytes = 1 << 20;
// Room for one BZ2_bzCompress call's output, which is written out before the next call.
constexpr size_t kWriteBufferBytes = 1 << 20;

}  // namespace

Status HashFile(const std::string& path, Md5Digest& digest, const ReadProgress& progress,
                Sha256Digest* sha256, const ReadBytes& bytes) {
    FileHandle file;
    if (Status status = OpenForRead(path, file); !status.ok()) {
        return status;
    }
    ::posix_fadvise(file.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Heap rather than stack: 1 MiB is large for a thread's stack.
    auto buffer = std::make_unique<char[]>(kReadBufferBytes);
    Md5 md5;
    md5.Init();
    Sha256 sha;
    if (sha256) {
        sha.Init();
    }
    for (;;) {
        // A short read is normal; only 0 (end of file) or a negative count (errno set) ends the
        // loop.
        long n = ReadSome(file, buffer.get(), kReadBufferBytes);
        if (n < 0) {
            // On a read error `digest` and `*sha256` are left as they were.
            return Status::FromErrno(errno, path);
        }
        if (n == 0) {
            break;
        }
        md5.Update(buffer.get(), static_cast<size_t>(n));
        if (sha256) {
            sha.Update(buffer.get(), static_cast<size_t>(n));
        }
        if (bytes) {
            bytes(std::string_view(buffer.get(), static_cast<size_t>(n)));
        }
        if (progress) {
            progress(static_cast<uint64_t>(n));
        }
    }
    // The digests are assigned only once the whole file has been read.
    digest = md5.Final();
    if (sha256) {
        *sha256 = sha.Final();
    }
    return {};
}

Status CompressFile(const std::string& source, const std::string& target, CompressedFile& result,
                    const ReadProgress& progress, bool withSha256, const ReadBytes& bytes) {
    // Cleared first so that bytesIn and bytesOut count from zero, and a failed call leaves no
    // stale digest.
    result = CompressedFile();
    FileHandle in, out;
    if (Status status = OpenForRead(source, in); !status.ok()) {
        return status;
    }
    ::posix_fadvise(in.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The target is opened only after the source opened, so a missing source does not create the
    // target.
    if (Status status = OpenForWrite(target, out); !status.ok()) {
        return status;
    }

    bz_stream strm{};
    // Must come before BZ2_bzCompressInit, which allocates the work arrays through these hooks.
    UseThreadArrayCache(strm);
    if (BZ2_bzCompressInit(&strm, 9, 0, 0) != BZ_OK) {
        ::unlink(target.c_str());
        return Status::Failed("cannot set up compression (out of memory?)", "bzip2");
    }
    auto input = std::make_unique<char[]>(kReadBufferBytes);
    auto output = std::make_unique<char[]>(kWriteBufferBytes);
    Md5 md5;
    md5.Init();
    Sha256 sha;
    if (withSha256) {
        sha.Init();
    }
    Status status;
    bool atEnd = false;
    for (;;) {
        // Refills only once libbz2 has taken all the pending input; after the end of file nothing
        // more is read.
        if (strm.avail_in == 0 && !atEnd) {
            long n = ReadSome(in, input.get(), kReadBufferBytes);
            if (n < 0) {
                status = Status::FromErrno(errno, source);
                break;
            }
            // A read of 0 bytes marks the end; avail_in then stays 0 and only BZ_FINISH calls
            // follow.
            atEnd = n == 0;
            md5.Update(input.get(), static_cast<size_t>(n));
            if (withSha256) {
                sha.Update(input.get(), static_cast<size_t>(n));
            }
            if (bytes && n > 0) {
                bytes(std::string_view(input.get(), static_cast<size_t>(n)));
            }
            result.bytesIn += static_cast<uint64_t>(n);
            if (progress && n > 0) {
                progress(static_cast<uint64_t>(n));
            }
            strm.next_in = input.get();
            strm.avail_in = static_cast<unsigned>(n);
        }
        // Once the input has ended, BZ_FINISH is repeated until the stream is complete.
        strm.next_out = output.get();
        strm.avail_out = kWriteBufferBytes;
        int r = BZ2_bzCompress(&strm, atEnd ? BZ_FINISH : BZ_RUN);
        if (r != BZ_RUN_OK && r != BZ_FINISH_OK && r != BZ_STREAM_END) {
            status = Status::Failed("bzip2 error " + std::to_string(r), source);
            break;
        }
        // Can be 0 while BZ_RUN is still filling a block; writing zero bytes is harmless.
        size_t produced = kWriteBufferBytes - strm.avail_out;
        size_t written = 0;
        status = WriteAll(out, output.get(), produced, written).About(target);
        if (!status.ok()) {
            break;
        }
        result.bytesOut += produced;
        if (r == BZ_STREAM_END) {
            break;
        }
    }
    // Returns the work arrays to the thread cache on every path, the failed ones included.
    BZ2_bzCompressEnd(&strm);
    if (status.ok()) {
        // Close is checked, so a write error reported only on close still fails the call.
        status = out.Close().About(target);
    }
    if (!status.ok()) {
        // A second close error is ignored, so the first failure is the one returned.
        out.Close().IgnoreError();
        ::unlink(target.c_str());
        return status;
    }
    result.digest = md5.Final();
    if (withSha256) {
        result.sha256 = sha.Final();
    }
    return {};
}
