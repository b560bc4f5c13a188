#include "update/StreamWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Assert.h"
#include "platform/GamePath.h"
#include "update/File.h"

namespace {
constexpr unsigned kOutputBufferSize = 65536;
}

StreamWriter::StreamWriter() : buffer_(std::make_unique<char[]>(kOutputBufferSize)) {}

StreamWriter::~StreamWriter() {
    Abandon();
    EndStream();
}

bool StreamWriter::Open(GameFolder& folder, const File& entry, bool asNewCopy, int& error) {
    Abandon();
    auto target = folder.Resolve(entry.path);
    if (!target) {
        error = EINVAL;
        return false;
    }
    if (asNewCopy) {
        *target += ".new";
    }
    std::string temp = FolderOf(*target) + "." + FileNameOf(*target) + ".part";
    file_ = OpenForWrite(temp, error);
    if (!file_.IsOpen()) {
        return false;
    }
    struct stat existing;
    if (::stat(target->c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(file_.Fd(), existing.st_mode & 07777);
    }
    temp_ = std::move(temp);
    target_ = std::move(*target);
    return true;
}

void StreamWriter::Begin() {
    md5_.Init();
    char* nextIn = strm_.next_in;
    unsigned availIn = strm_.avail_in;
    EndStream();
    strm_.next_in = nextIn;
    strm_.avail_in = availIn;
    KIT_ASSERT_TEXT(BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK,
                    "BZ2_bzDecompressInit(&strm, 0, 0) == BZ_OK");
    active_ = true;
}

void StreamWriter::SetInput(char* data, unsigned size) {
    strm_.next_in = data;
    strm_.avail_in = size;
}

StreamWriter::Step StreamWriter::Decompress() {
    strm_.next_out = buffer_.get();
    strm_.avail_out = kOutputBufferSize;
    Step step{BZ2_bzDecompress(&strm_), 0, 0, 0};
    step.produced = kOutputBufferSize - strm_.avail_out;
    if (step.result != BZ_OK && step.result != BZ_STREAM_END) {
        return step;
    }
    md5_.Update(buffer_.get(), step.produced);
    if (step.result == BZ_STREAM_END) {
        digest_ = md5_.Final();
    }
    WriteAll(file_, buffer_.get(), step.produced, step.written, step.writeError);
    return step;
}

bool StreamWriter::Finish(GameFolder& folder, int& error) {
    error = file_.Close();
    if (error == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp_.c_str());
    } else {
        folder.NoteCreated(target_);
    }
    temp_.clear();
    return error == 0;
}

void StreamWriter::Abandon() {
    file_.Close();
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
