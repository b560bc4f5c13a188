#pragma once
// What the fuzz targets share: message boxes counted instead of shown, one scratch folder per
// process, controls that a pass can report to, a reader for the few fields some targets take
// from the front of their input, and a check that ends the run when an invariant breaks.
//
// Every target is one translation unit defining LLVMFuzzerTestOneInput. Built with libFuzzer
// (KIT_FUZZ) it is a fuzzer; otherwise ReplayMain.cpp feeds it the files it is given, which is
// how the test suite runs the committed corpora and the inputs of past findings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/Controls.h"
#include "update/DownloadSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Installs (once) a message box sink that counts boxes and shows nothing: the readers report
// bad input through boxes, and printing thousands of them a second would slow the run down.
// Safe from any thread.
void SilenceMessageBoxes();
uint64_t MessageBoxCount();

// Ends the run with `what` on stderr when `ok` is false: a broken invariant is a finding like
// a crash, and libFuzzer keeps the input that caused it.
void FuzzCheck(bool ok, const char* what);

// A folder of its own for this process under $TMPDIR (or /tmp), made at the first call and
// removed with its contents when the process ends normally. The path ends with "/".
const std::string& ScratchFolder();

// Removes everything below `folder` (not the folder itself).
void ClearFolder(const std::string& folder);

// Writes `content` to `path` (folders in between created); aborts the run when it cannot.
void WriteScratchFile(const std::string& path, std::string_view content);

// The controls of a window that shows nothing, with the built-in English texts.
struct NullControls {
    NullControls();
    // Settings for a pass over `folder` (the launcher's folder, ending with "/").
    DownloadSettings Settings(const std::string& folder);

    class Label : public ILabel {
    public:
        void SetCaption(const std::string& text) override { caption = text; }
        std::string Caption() const override { return caption; }
        void SetTag(int t) override { tag = t; }
        int Tag() const override { return tag; }
        void SetTagArgument(const std::string& a) override { argument = a; }
        std::string TagArgument() const override { return argument; }
        void SetShown(bool) override {}
        std::string caption, argument;
        int tag = 0;
    };
    class Bar : public IProgressBar {
    public:
        void SetPosition(int64_t p) override { position = p; }
        void SetMax(int64_t m) override { max = m; }
        int64_t Position() const override { return position; }
        int64_t Max() const override { return max; }
        int64_t position = 0, max = 100;
    };
    class Button : public IButton {
    public:
        void SetEnabled(bool) override {}
    };

    Label status, size, speed;
    Bar fileBar, totalBar;
    Button start, fullCheck;
    ITaskbar* taskbar = nullptr;
    LanguageTexts texts;
};

// Makes the CRC of every chunk right in each PNG stream found in `data` (from its signature
// on, chunk by chunk up to IEND or the end of the data). A mutation then reaches the image
// decoder instead of failing its checksum.
void FixPngChecksums(std::string& data);

// Takes fields off the front of an input; past its end every field reads as zero.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t U8();
    uint32_t U32();  // little-endian
    std::string Bytes(size_t n);
    // Everything not taken yet.
    std::string_view Rest() const;

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};
