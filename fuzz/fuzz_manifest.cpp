// The manifest request as a pass receives it: the answer's header lines through the header
// callback (Content-Length), its body through the data callback under the manifest limit,
// the body parsed in place, and every accepted path mapped below a game folder.
//
// Input: an answer that starts with "HTTP/" is header lines up to the first empty line, then
// the body; any other input is the body alone (a files.xml as mkpatch writes it).
//
// Checks: two entries the parser keeps never name one local file, and every path maps to a
// file strictly below the game folder, with no empty or ".." component.

#include <exception>
#include <set>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "FuzzSupport.h"
#include "update/DownloaderThread.h"
#include "update/Manifest.h"
#include "update/Transfer.h"

namespace {

// Small enough for inputs to reach it, both announced and sent.
constexpr uint64_t kManifestLimit = 16 << 10;
// What libcurl hands the data callback at most per call.
constexpr size_t kChunk = 16384;

struct Fixture {
    Fixture() : folder(ScratchFolder() + "game/") {
        SilenceMessageBoxes();
        // Every pass initialises libcurl and cleans it up; holding one reference keeps that
        // from being done all over again for each input.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Entries that differ from manifest paths in letter case only.
        WriteScratchFile(folder + "Data/Maps/a.bin", "a");
        WriteScratchFile(folder + "System/game.bin", "g");
        WriteScratchFile(folder + "readme.TXT", "r");
        settings = controls.Settings(folder);
        settings.manifestLimit = kManifestLimit;
    }
    std::string folder;
    NullControls controls;
    DownloadSettings settings;
    double lastTimestamp = 0.0;
};

bool HasParentOrEmptyComponent(std::string_view path) {
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        std::string_view part =
            path.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "..") {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        start = end + 1;
    }
}

void CheckPath(TDownloaderThread& pass, const std::string& root, const std::u16string& path,
               std::set<std::string>& seen) {
    std::optional<std::string> local = pass.LocalPath(path);
    FuzzCheck(local.has_value(), "an accepted path does not map to a local file");
    FuzzCheck(local->size() > root.size() && local->compare(0, root.size(), root) == 0,
              "a path maps outside the game folder");
    FuzzCheck(!HasParentOrEmptyComponent(std::string_view(*local).substr(root.size())),
              "a mapped path has an empty or \"..\" component");
    FuzzCheck(seen.insert(*local).second, "two kept entries name one local file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    TDownloaderThread pass(true, fixture.settings, &fixture.controls.taskbar,
                           &fixture.lastTimestamp);

    std::string_view body = input;
    if (input.substr(0, 5) == "HTTP/") {
        size_t at = 0;
        body = {};
        while (at < input.size()) {
            size_t end = input.find('\n', at);
            end = end == std::string_view::npos ? input.size() : end + 1;
            std::string line(input.substr(at, end - at));
            at = end;
            if (OnManifestHeader(line.data(), 1, line.size(), &pass) != line.size()) {
                FuzzCheck(!pass.transfer().problem.empty(), "a header stopped without a reason");
                return 0;
            }
            if (line == "\r\n" || line == "\n") {
                body = input.substr(at);
                break;
            }
        }
    }
    for (size_t at = 0; at < body.size(); at += kChunk) {
        std::string chunk(body.substr(at, kChunk));
        if (OnManifestData(chunk.data(), 1, chunk.size(), &pass) != chunk.size()) {
            FuzzCheck(!pass.transfer().problem.empty(), "the body stopped without a reason");
            FuzzCheck(pass.transfer().manifest.size() <= kManifestLimit, "the limit was passed");
            return 0;
        }
    }
    FuzzCheck(pass.transfer().manifest.size() <= kManifestLimit, "the limit was passed");

    FileSet set = MakeFileSet();
    File self;
    try {
        if (!ParseManifestInPlace(pass.transfer().manifest, set, self)) {
            return 0;
        }
    } catch (const std::exception&) {
        return 0;  // a malformed hash or timestamp: the pass shows it and ends
    }
    std::set<std::string> seen;
    for (const File& entry : set) {
        CheckPath(pass, fixture.folder, entry.path, seen);
    }
    if (!self.path.empty()) {
        std::set<std::string> own;
        CheckPath(pass, fixture.folder, self.path, own);
    }
    return 0;
}
