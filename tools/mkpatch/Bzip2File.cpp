#include "Bzip2File.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "Bzip2Join.h"
#include "platform/FileIo.h"

namespace {

constexpr size_t kReadBufferBytes = 1 << 20;
constexpr size_t kWriteBufferBytes = 1 << 20;

std::string Failure(const std::string& path, int error) {
    return path + ": " + ErrorText(error);
}

}  // namespace

bool HashFile(const std::string& path, Md5Digest& digest, const ReadProgress& progress,
              std::string& error) {
    int errorNumber = 0;
    FileHandle file = OpenForRead(path, errorNumber);
    if (!file.IsOpen()) {
        error = Failure(path, errorNumber);
        return false;
    }
    ::posix_fadvise(file.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto buffer = std::make_unique<char[]>(kReadBufferBytes);
    Md5 md5;
    md5.Init();
    for (;;) {
        long n = ReadSome(file, buffer.get(), kReadBufferBytes);
        if (n < 0) {
            error = Failure(path, errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        md5.Update(buffer.get(), static_cast<size_t>(n));
        if (progress) {
            progress(static_cast<uint64_t>(n));
        }
    }
    digest = md5.Final();
    return true;
}

bool CompressFile(const std::string& source, const std::string& target, CompressedFile& result,
                  const ReadProgress& progress, std::string& error) {
    result = CompressedFile();
    int errorNumber = 0;
    FileHandle in = OpenForRead(source, errorNumber);
    if (!in.IsOpen()) {
        error = Failure(source, errorNumber);
        return false;
    }
    ::posix_fadvise(in.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    FileHandle out = OpenForWrite(target, errorNumber);
    if (!out.IsOpen()) {
        error = Failure(target, errorNumber);
        return false;
    }

    bz_stream strm{};
    UseThreadArrayCache(strm);
    if (BZ2_bzCompressInit(&strm, 9, 0, 0) != BZ_OK) {
        error = "bzip2: cannot set up compression (out of memory?)";
        ::unlink(target.c_str());
        return false;
    }
    auto input = std::make_unique<char[]>(kReadBufferBytes);
    auto output = std::make_unique<char[]>(kWriteBufferBytes);
    Md5 md5;
    md5.Init();
    bool ok = true;
    bool atEnd = false;
    for (;;) {
        if (strm.avail_in == 0 && !atEnd) {
            long n = ReadSome(in, input.get(), kReadBufferBytes);
            if (n < 0) {
                error = Failure(source, errno);
                ok = false;
                break;
            }
            atEnd = n == 0;
            md5.Update(input.get(), static_cast<size_t>(n));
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
            error = source + ": bzip2 error " + std::to_string(r);
            ok = false;
            break;
        }
        size_t produced = kWriteBufferBytes - strm.avail_out;
        size_t written = 0;
        if (!WriteAll(out, output.get(), produced, written, errorNumber)) {
            error = Failure(target, errorNumber);
            ok = false;
            break;
        }
        result.bytesOut += produced;
        if (r == BZ_STREAM_END) {
            break;
        }
    }
    BZ2_bzCompressEnd(&strm);
    if (ok && (errorNumber = out.Close()) != 0) {
        error = Failure(target, errorNumber);
        ok = false;
    }
    if (!ok) {
        out.Close();
        ::unlink(target.c_str());
        return false;
    }
    result.digest = md5.Final();
    return true;
}
