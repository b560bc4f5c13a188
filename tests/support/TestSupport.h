#pragma once
// Shared helpers for the tests: temporary folders, recorded message boxes, an observable
// process end, small file helpers.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/Resources.h"

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder's path, ending with "/".
    const std::string& path() const { return path_; }
    // path() + relative, with the folders in between created.
    std::string Write(const std::string& relative, const std::string& content) const;
    std::string Read(const std::string& relative) const;
    bool Exists(const std::string& relative) const;
    // Every file below the folder whose name ends with ".part" (temporary files of a pass),
    // relative to it.
    std::vector<std::string> PartFiles() const;

private:
    std::string path_;
};

// A file holding RCDATA resources by id behind a small stand-in for an executable part,
// opened as a resource module.
class ResourceFile {
public:
    explicit ResourceFile(const std::vector<std::pair<int, std::string>>& rcdata);
    const ResourceModule& module() const { return module_; }

private:
    TempDir dir_;
    ResourceModule module_;
};

// Records every message box while installed (thread-safe).
class MessageBoxRecorder : public IMessageBoxSink {
public:
    struct Box {
        std::string text;
        std::string caption;
        MessageIcon icon;
        std::string cause;  // the BoxCause of the showing thread
    };

    MessageBoxRecorder();
    ~MessageBoxRecorder() override;

    void Show(const std::string& text, const std::string& caption, MessageIcon icon) override;
    std::vector<Box> boxes() const;
    // Captions only, in order: handy for EXPECT_THAT(..., ElementsAre(...)).
    std::vector<std::string> captions() const;

private:
    mutable std::mutex lock_;
    std::vector<Box> boxes_;
    IMessageBoxSink* previous_;
};

// Thrown by ExitHookCatcher's hook: the code an ExitProcess call asked for.
struct ProcessExitRequested {
    int code;
};

// While installed, ExitProcess throws ProcessExitRequested instead of ending the process.
class ExitHookCatcher {
public:
    ExitHookCatcher();
    ~ExitHookCatcher();
};

// For EXPECT_TRUE and ASSERT_TRUE: success, or a failure that shows the status's text.
::testing::AssertionResult Ok(const Status& status);

std::string ReadFileOrEmpty(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& content);

// Lower-case hexadecimal MD5 of `data`, as the manifest writes digests.
std::string Md5Hex(std::string_view data);

// `size` bytes that look random (and so compress badly), the same for the same seed.
std::string PseudoRandomBytes(size_t size, int seed);

// Unpacks `data`, which must be exactly one complete bzip2 stream (throws otherwise).
std::string Bunzip2(std::string_view data);

// The body a launcher posts to download.php for `names` ("a.txt.bz2", "dir\\b.txt.bz2"):
// "files=" and the percent-encoded bzip2 of the names joined by "*".
std::string BatchRequestBody(const std::vector<std::string>& names);
