/*
 * Implements the shared fuzz helpers. Message boxes go to a sink that only counts them. A scratch
 * folder is made lazily with mkdtemp and removed at exit. Folders are cleared by nftw walks.
 * NullControls wires its own labels, bars and buttons into DownloadSettings. PNG chunk CRCs are
 * recomputed in place, and a bounds-clamped reader takes fields off the input. RemoveScratch is
 * registered only by the first ScratchFolder call that makes the folder.
 */
#include "FuzzSupport.h"

#include <ftw.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/FileIo.h"
#include "platform/MessageBox.h"
#include "update/StringTable.h"

namespace {

// Atomic, so Show may increment it from any thread while MessageBoxCount reads it.
std::atomic<uint64_t> boxCount{0};

class CountingSink : public IMessageBoxSink {
public:
    void Show(const std::string&, const std::string&, MessageIcon) override { ++boxCount; }
};

// Level 0 is the folder passed to ClearFolder, so it is kept. FTW_DEPTH visits children before
// their parent, so each subfolder is already empty when removed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW* ftw) {
    if (ftw->level > 0) {
        ::remove(path);
    }
    return 0;
}

// Removes the root too; returning 0 keeps the walk going even when a removal fails.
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
    // The static initialiser runs the comma expression once, so repeated calls never reinstall the
    // sink.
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
        // mkdtemp replaces the XXXXXX in the buffer, so pattern then names the folder it created.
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
    FuzzCheck(MakeDirectories(FolderOf(path)).ok() && WriteFileAtomically(path, content).ok(),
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

void FixPngChecksums(std::string& data) {
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    auto u32 = [&](size_t at) {
        auto b = reinterpret_cast<const unsigned char*>(data.data() + at);
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    };
    for (size_t start = data.find(signature); start != std::string::npos;
         start = data.find(signature, start + 1)) {
        size_t at = start + signature.size();
        while (at + 12 <= data.size()) {
            const uint32_t length = u32(at);
            // A chunk is length, type, data and CRC, so it needs 12 + length bytes. A chunk of
            // length 13 at offset 8 needs at least 33 bytes of data, otherwise the stream stops.
            if (length > data.size() - at - 12) {
                break;
            }
            const auto* typeAndData = reinterpret_cast<const Bytef*>(data.data() + at + 4);
            // The CRC covers type and data, so it spans length + 4 bytes from at + 4. It is then
            // stored big-endian after the data.
            const uint32_t crc = uint32_t(crc32(0, typeAndData, length + 4));
            for (int i = 0; i < 4; ++i) {
                data[at + 8 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
            }
            const bool end = data.compare(at + 4, 4, "IEND") == 0;
            at += 12 + length;
            if (end) {
                break;
            }
        }
    }
}

uint8_t InputReader::U8() {
    return at_ < size_ ? data_[at_++] : 0;
}

uint32_t InputReader::U32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        // Bytes 01 02 03 04 give 0x04030201.
        value |= uint32_t(U8()) << (8 * i);
    }
    return value;
}

std::string InputReader::Bytes(size_t n) {
    // Clamped so at_ never passes size_.
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
}

std::string_view InputReader::Rest() const {
    return std::string_view(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
}
