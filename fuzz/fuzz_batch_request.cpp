// patchserver's batch endpoint behind the checks of the request line and headers: the body
// decoded (form field "files", percent-decoding, bzip2 streams under the server's limits),
// and the answer produced from a repository for the names it lists, as the server sends it.
//
// Input: byte 0 even: the request body follows as sent ("files=" and the escaped bzip2 list);
// odd: a name list follows (names joined by "*"), which the target packs and escapes into a
// body as a launcher does, so that mutated names reach the repository past bzip2's CRCs.
//
// The repository is RepositoryFixture.h's. Checks: no answer carries the bytes of a file that
// may not be served (files.xml included: it is no copy), an answer that stops at a name ends
// with the text for it, and a refused body says why.

#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "FuzzSupport.h"
#include "RepositoryFixture.h"
#include "patchserver/BatchAnswer.h"
#include "patchserver/BatchList.h"
#include "patchserver/RepoServer.h"
#include "update/DownloadStage.h"

namespace {

// Answers are cut off here: a list may name one copy two million times, and that answer
// goes on as it began.
constexpr size_t kAnswerLimit = 4 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const RepoRoot& root = FixtureRepository();
    static const RepoServer::Options limits;
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string body(rest);
    if (data[0] & 1) {
        const std::string packed = Bzip2Compress(rest);
        char* escaped = curl_easy_escape(nullptr, packed.data(), static_cast<int>(packed.size()));
        body = std::string("files=") + escaped;
        curl_free(escaped);
    }
    BatchListResult list = DecodeBatchList(body, limits.maxListBytes, limits.maxListNames);
    if (list.status != 200) {
        FuzzCheck(list.status >= 400 && !list.message.empty(), "a refusal without a reason");
        return 0;
    }

    BatchAnswer answer(root, "", std::move(list.names));
    std::string sent;
    std::vector<char> buffer(65536);
    for (;;) {
        long n = answer.Fill(buffer.data(), buffer.size());
        FuzzCheck(n >= 0, "a repository file could not be read");
        if (n == 0 || sent.size() > kAnswerLimit) {
            break;
        }
        sent.append(buffer.data(), static_cast<size_t>(n));
    }
    if (sent.size() <= kAnswerLimit && !answer.missingName().empty()) {
        // The text for the missing name ends the answer; it repeats the name as requested.
        const std::string tail = "Missing " + answer.missingName();
        FuzzCheck(sent.size() >= tail.size() &&
                      sent.compare(sent.size() - tail.size(), tail.size(), tail) == 0,
                  "an answer with a missing name does not end with its text");
        sent.resize(sent.size() - tail.size());
    }
    // files.xml is no copy: a batch never serves it either.
    FuzzCheck(sent.find("<files/>") == std::string::npos, "the answer holds a file it may not");
    for (const char* secret : kUnservable) {
        FuzzCheck(sent.find(secret) == std::string::npos, "the answer holds a file it may not");
    }
    return 0;
}
