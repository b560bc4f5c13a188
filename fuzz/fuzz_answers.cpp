// A pass's handling of the answers to its download requests, driven through its own write
// callback (OnPackedData) as the download stage drives it, over a scratch game folder:
//   - a batch answer: the entries' copies back to back, cut into streams by the sizes the
//     manifest gives and unpacked by the batch workers (or here, for copies over 1 MiB),
//     possibly broken off by the server's "Missing" text for an entry it lacks;
//   - a single file's answer: one stream, unpacked as it arrives, nothing after it.
//
// Input, little-endian:
//   byte 0     bit 0: a batch answer (else a single file's); bits 1-3: the chunk size libcurl
//              hands over (1, 7, 64, 512, 4096, 16384, 65536 or the whole answer)
//   byte 1     entry count - 1 (mod 4)
//   per entry  the copy's size (u32) and the content's MD5 digest (16 bytes), as the manifest
//              gives them; the paths are fixed: "a.bin", "Data\b.txt", "launcher" (the
//              launcher's own file, written beside itself), "data\c.bin"
//   the rest   the answer's body
//
// Checks: no temporary file outlives the request (finished, abandoned or failed), a request
// whose bytes were all taken never took more than the copies' sizes add up to, and no stream
// consumed more than its copy's size.

#include <dirent.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "FuzzSupport.h"
#include "update/BatchUnpacker.h"
#include "update/DownloadStage.h"
#include "update/DownloaderThread.h"
#include "update/PackedData.h"
#include "update/StreamWriter.h"
#include "update/Transfer.h"

namespace {

const char16_t* const kPaths[] = {u"a.bin", u"Data\\b.txt", u"launcher", u"data\\c.bin"};
constexpr size_t kChunks[] = {1, 7, 64, 512, 4096, 16384, 65536, 0};

struct Fixture {
    Fixture() : folder(ScratchFolder() + "game/") {
        SilenceMessageBoxes();
        // Every pass initialises libcurl and cleans it up; holding one reference keeps that
        // from being done all over again for each input.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        WriteScratchFile(folder + "keep", "");
        settings = controls.Settings(folder);
    }
    std::string folder;
    NullControls controls;
    DownloadSettings settings;
    double lastTimestamp = 0.0;
};

// Temporary files of a pass anywhere below `folder`.
size_t CountPartFiles(const std::string& folder) {
    size_t count = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return 0;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (entry->d_type == DT_DIR) {
            count += CountPartFiles(folder + name + "/");
        } else if (StreamWriter::IsTemporaryName(name)) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

// Feeds `answer` in chunks as libcurl would; false once the callback stopped the transfer.
bool Feed(TDownloaderThread& pass, std::string_view answer, size_t chunk, uint64_t& taken) {
    taken = 0;
    for (size_t at = 0; at < answer.size(); at += chunk) {
        std::string piece(answer.substr(at, chunk));
        if (OnPackedData(piece.data(), 1, piece.size(), &pass) != piece.size()) {
            return false;
        }
        taken += piece.size();
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    InputReader input(data, size);
    const uint8_t flags = input.U8();
    const bool batch = (flags & 1) != 0;
    const size_t count = 1 + input.U8() % 4;
    std::vector<File> list;
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        File entry;
        entry.path = kPaths[i];
        entry.size = input.U32();
        const std::string digest = input.Bytes(16);
        std::copy(digest.begin(), digest.end(), entry.hash.begin());
        entry.timestamp = 1.0;
        total += static_cast<uint64_t>(entry.size);
        list.push_back(entry);
    }
    list.push_back(File());  // the end marker
    const std::string_view answer = input.Rest();
    size_t chunk = kChunks[(flags >> 1) & 7];
    chunk = chunk == 0 ? std::max<size_t>(answer.size(), 1) : chunk;

    ClearFolder(fixture.folder);
    TDownloaderThread pass(true, fixture.settings, &fixture.controls.taskbar,
                           &fixture.lastTimestamp);
    PassTransfer& t = pass.transfer();
    t.total = total;
    FuzzCheck(CreateFileDirectories(pass, list), "cannot make the entries' folders");
    // The download stage skips entries of size 0 (nothing to fetch) in the same way.
    t.current = list.data();
    while (t.current->size == 0 && !t.current->IsEndMarker()) {
        ++t.current;
    }
    if (t.current->IsEndMarker()) {
        return 0;
    }
    const File* const first = t.current;
    t.end = batch ? &list.back() : first + 1;

    uint64_t taken = 0;
    bool whole = false;
    if (batch) {
        BatchUnpacker workers(pass, 1);
        pass.batch.workers = &workers;
        whole = Feed(pass, answer, chunk, taken);
        whole = workers.Wait() && whole;
        pass.batch.workers = nullptr;
    } else {
        whole = Feed(pass, answer, chunk, taken);
    }
    if (t.lastBzResult == BZ_DATA_ERROR_MAGIC) {
        MissingAnswerName(t.serverAnswer);  // what the stage's box names
    }
    if (whole) {
        FuzzCheck(taken <= total, "a request took more bytes than its copies hold");
    }
    if (!t.current->IsEndMarker() && t.writer.HasOutput()) {
        FuzzCheck(t.writer.ConsumedIn() <= static_cast<uint64_t>(t.current->size),
                  "a stream consumed more than its copy's size");
    }
    AbandonOutput(pass);  // as a failed stage does
    FuzzCheck(CountPartFiles(fixture.folder) == 0, "a temporary file outlived its request");
    return 0;
}
