/*
 * Implements the shared test helpers: a private temporary folder that removes itself, a resource
 * file written through ResourceEditor and reopened as a module, a message-box sink and an exit
 * hook that a test installs for its own scope, and helpers for files, bzip2, MD5 and repeatable
 * bytes. The recorder and the catcher replace a process-wide hook in their constructors and
 * restore or clear it in their destructors, so each must live only as long as the test that relies
 * on it.
 */
#include "support/TestSupport.h"

#include <bzlib.h>

#include <cctype>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ResourceEditor.h"
#include "update/DownloadStage.h"
#include "update/FileUtils.h"
#include "update/Md5.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer ends up holding
    // the new folder's name.
    std::string pattern = (fs::temp_directory_path() / "kittest-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    // The trailing slash lets every helper build paths as path_ + relative.
    path_ = pattern + "/";
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner permissions are added back to the folder and then to each entry before removal, so
    // folders a test made unreadable or unwritable can still be walked and emptied. The error_code
    // overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
    std::string full = path_ + relative;
    // For "a/b.txt" this creates path_/a first. WriteFileOrDie throws if the file cannot be
    // written.
    fs::create_directories(fs::path(full).parent_path());
    WriteFileOrDie(full, content);
    return full;
}

std::string TempDir::Read(const std::string& relative) const {
    return ReadFileOrEmpty(path_ + relative);
}

bool TempDir::Exists(const std::string& relative) const {
    return fs::exists(path_ + relative);
}

std::vector<std::string> TempDir::PartFiles() const {
    std::vector<std::string> found;
    // This uses the throwing overload, so an unreadable subfolder raises an exception instead of
    // being skipped.
    for (const auto& entry : fs::recursive_directory_iterator(path_)) {
        if (entry.path().extension() == ".part") {
            // Stripping the first path_.size() characters leaves the name relative to the folder.
            found.push_back(entry.path().string().substr(path_.size()));
        }
    }
    return found;
}

ResourceFile::ResourceFile(const std::vector<std::pair<int, std::string>>& rcdata) {
    ResourceEditor editor;
    editor.SetExecutable("exe");
    for (const auto& [id, bytes] : rcdata) {
        editor.Set(ResourceType::RCData, id, bytes);
    }
    // These are EXPECT checks rather than ASSERT checks, so a failure is reported but construction
    // carries on with module_ in whatever state Open left it.
    EXPECT_TRUE(Ok(editor.Write(dir_.path() + "exe")));
    EXPECT_TRUE(Ok(module_.Open(dir_.path() + "exe")));
}

// The previous sink is kept so that the destructor can put it back, which lets recorders nest in
// last-in, first-out order.
MessageBoxRecorder::MessageBoxRecorder() : previous_(SetMessageBoxSink(this)) {}

MessageBoxRecorder::~MessageBoxRecorder() {
    SetMessageBoxSink(previous_);
}

void MessageBoxRecorder::Show(const std::string& text, const std::string& caption,
                              MessageIcon icon) {
    std::lock_guard guard(lock_);
    // The lock is needed because Show can be called from any thread. BoxCause::Current() is read
    // on the thread that shows the box.
    boxes_.push_back({text, caption, icon, BoxCause::Current()});
}

std::vector<MessageBoxRecorder::Box> MessageBoxRecorder::boxes() const {
    std::lock_guard guard(lock_);
    // Returns a copy taken under the lock, so the caller can iterate it while other threads keep
    // appending.
    return boxes_;
}

std::vector<std::string> MessageBoxRecorder::captions() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const Box& box : boxes_) {
        out.push_back(box.caption);
    }
    return out;
}

ExitHookCatcher::ExitHookCatcher() {
    // Throwing from the hook unwinds out of the ExitProcess call to a catch in the test. The
    // destructor sets the hook to null rather than restoring any earlier one.
    SetExitHook([](int code) { throw ProcessExitRequested{code}; });
}

ExitHookCatcher::~ExitHookCatcher() {
    SetExitHook(nullptr);
}

::testing::AssertionResult Ok(const Status& status) {
    if (status.ok()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << status.ToString();
}

std::string ReadFileOrEmpty(const std::string& path) {
    // If the file cannot be opened, nothing is inserted, so a missing file and an empty file both
    // give "".
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // This checks the stream after writing, so a failure to open and a failed write both throw.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string Bunzip2(std::string_view data) {
    bz_stream strm{};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2 set-up failed");
    }
    strm.next_in = const_cast<char*>(data.data());
    strm.avail_in = static_cast<unsigned>(data.size());
    std::string out;
    char buffer[65536];
    int r;
    do {
        strm.next_out = buffer;
        strm.avail_out = sizeof(buffer);
        r = BZ2_bzDecompress(&strm);
        out.append(buffer, sizeof(buffer) - strm.avail_out);
    } while (r == BZ_OK && (strm.avail_in > 0 || strm.avail_out == 0));
    // avail_in is read before BZ2_bzDecompressEnd. Bytes left after the end of the stream count as
    // a failure, and so does truncated input, which ends the loop with BZ_OK.
    unsigned left = strm.avail_in;
    BZ2_bzDecompressEnd(&strm);
    if (r != BZ_STREAM_END || left != 0) {
        throw std::runtime_error("not exactly one bzip2 stream (result " + std::to_string(r) + ")");
    }
    return out;
}

std::string BatchRequestBody(const std::vector<std::string>& names) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        // For {"a", "b"} this builds "a*b", and a single name gets no separator.
        list += (i == 0 ? "" : "*") + names[i];
    }
    static const char* hex = "0123456789ABCDEF";
    std::string body = "files=";
    for (unsigned char c : Bzip2Compress(list)) {
        // Letters, digits and -._~ pass through as they are. Every other compressed byte becomes %
        // followed by two upper-case hex digits, so byte 0x2A becomes "%2A".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            body += static_cast<char>(c);
        } else {
            body += '%';
            body += hex[c >> 4];
            body += hex[c & 15];
        }
    }
    return body;
}

std::string Md5Hex(std::string_view data) {
    Md5 md5;
    md5.Init();
    md5.Update(data.data(), data.size());
    Md5Digest digest = md5.Final();
    return HexDigest(digest.data(), digest.size());
}

std::string PseudoRandomBytes(size_t size, int seed) {
    std::string bytes(size, '\0');
    // The seed is mixed once, so nearby seeds give unrelated sequences. The same seed always gives
    // the same bytes.
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 7;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        // Each byte takes bits 23 to 30 of the state.
        c = static_cast<char>(x >> 23);
    }
    return bytes;
}
