// patchserver's answer to a GET or HEAD of one file: the request path mapped below the
// repository (RepoRoot::OpenFile) and the request's conditional and Range header fields
// (AnswerFileRequest with its entity tags and HTTP dates), for the file found and again for a
// file of the size the input gives.
//
// Input: byte 0 bit 0: HEAD; bytes 1-8 a file size (little-endian); then lines: the path
// (after the leading "/"), If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since,
// Range, If-Range (missing lines are absent fields).
//
// The repository is RepositoryFixture.h's. Checks: no file that may not be served is opened;
// a 200 is the whole file, a 206 one range inside it with the Content-Range that says so, a
// 416 "bytes */size"; every date the reader accepts reads back from the date it writes.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "RepositoryFixture.h"
#include "patchserver/FileAnswer.h"

namespace {

void CheckAnswer(const FileAnswer& answer, uint64_t size, bool head) {
    switch (answer.status) {
        case 200:
            FuzzCheck(answer.offset == 0 && answer.length == size && answer.contentRange.empty(),
                      "a 200 that is not the whole file");
            break;
        case 206:
            FuzzCheck(
                !head && answer.length > 0 && answer.offset < size &&
                    answer.length <= size - answer.offset &&
                    answer.contentRange == "bytes " + std::to_string(answer.offset) + "-" +
                                               std::to_string(answer.offset + answer.length - 1) +
                                               "/" + std::to_string(size),
                "a 206 outside the file or with another Content-Range");
            break;
        case 416:
            FuzzCheck(answer.contentRange == "bytes */" + std::to_string(size),
                      "a 416 without its Content-Range");
            break;
        case 304:
        case 412:
            break;
        default:
            FuzzCheck(false, "an answer of another status");
    }
}

void CheckDate(const std::string& text) {
    if (auto when = ParseHttpDate(text)) {
        FuzzCheck(ParseHttpDate(HttpDate(*when)) == when, "a date does not read back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const RepoRoot& root = FixtureRepository();
    InputReader input(data, size);
    FileRequest request;
    request.head = (input.U8() & 1) != 0;
    const uint64_t otherSize = uint64_t(input.U32()) | uint64_t(input.U32()) << 32;
    std::vector<std::string> lines;
    std::string_view rest = input.Rest();
    while (!rest.empty() && lines.size() < 7) {
        const size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    lines.resize(7);
    request.ifMatch = lines[1];
    request.ifNoneMatch = lines[2];
    request.ifModifiedSince = lines[3];
    request.ifUnmodifiedSince = lines[4];
    request.range = lines[5];
    request.ifRange = lines[6];
    for (const std::string& date : {lines[3], lines[4], lines[6]}) {
        CheckDate(date);
    }

    const time_t now = 1800000000;
    struct stat info;
    FileHandle file = root.OpenFile(lines[0], info);
    if (file.IsOpen()) {
        char head[64] = {};
        const ssize_t n = ::pread(file.Fd(), head, sizeof(head) - 1, 0);
        FuzzCheck(n >= 0, "an opened file cannot be read");
        for (const char* secret : kUnservable) {
            FuzzCheck(std::string_view(head).find(secret) == std::string_view::npos,
                      "a file that may not be served was opened");
        }
        const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
        const std::string etag = EntityTag(fileSize, info.st_mtim);
        CheckAnswer(AnswerFileRequest(request, fileSize, etag, info.st_mtim.tv_sec, now), fileSize,
                    request.head);
    }
    const timespec modified{now - 100, 0};
    const std::string etag = EntityTag(otherSize, modified);
    CheckAnswer(AnswerFileRequest(request, otherSize, etag, modified.tv_sec, now), otherSize,
                request.head);
    return 0;
}
