#include "FuzzSupport.h"

#include <ftw.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/FileIo.h"
#include "platform/MessageBox.h"
#include "update/StringTable.h"

namespace {

std::atomic<uint64_t> boxCount{0};

class CountingSink : public IMessageBoxSink {
public:
    void Show(const std::string&, const std::string&, MessageIcon) override { ++boxCount; }
};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW* ftw) {
    if (ftw->level > 0) {
        ::remove(path);
    }
    return 0;
}

int RemoveAll(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

std::string scratch;

void RemoveScratch() {
    if (!scratch.empty()) {
        ::nftw(scratch.c_str(), RemoveAll, 16, FTW_DEPTH | FTW_PHYS);
    }
}

}  // namespace

void SilenceMessageBoxes() {
    static CountingSink sink;
    static const bool installed = (SetMessageBoxSink(&sink), true);
    (void)installed;
}

uint64_t MessageBoxCount() {
    return boxCount.load();
}

void FuzzCheck(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

const std::string& ScratchFolder() {
    if (scratch.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kit-fuzz-XXXXXX";
        FuzzCheck(::mkdtemp(pattern.data()) != nullptr, "cannot make the scratch folder");
        scratch = pattern + "/";
        std::atexit(RemoveScratch);
    }
    return scratch;
}

void ClearFolder(const std::string& folder) {
    ::nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void WriteScratchFile(const std::string& path, std::string_view content) {
    int error = 0;
    FuzzCheck(MakeDirectories(FolderOf(path), error) &&
                  WriteFileAtomically(path, content, error),
              "cannot write a scratch file");
}

NullControls::NullControls() {
    texts.Assign(LanguageBlock(BuiltinStringTable(), 0));
}

DownloadSettings NullControls::Settings(const std::string& folder) {
    DownloadSettings s;
    s.baseAddress = "http://127.0.0.1:1/";
    s.gamePath = "system\\game.bin";
    s.statusLabel = &status;
    s.downloadLabel = &size;
    s.speedLabel = &speed;
    s.fileBar = &fileBar;
    s.totalBar = &totalBar;
    s.startButton = &start;
    s.fullCheckButton = &fullCheck;
    s.texts = &texts;
    s.launcherFolder = folder;
    s.launcherName = "launcher";
    return s;
}

uint8_t InputReader::U8() {
    return at_ < size_ ? data_[at_++] : 0;
}

uint32_t InputReader::U32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= uint32_t(U8()) << (8 * i);
    }
    return value;
}

std::string InputReader::Bytes(size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
}

std::string_view InputReader::Rest() const {
    return std::string_view(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
}
