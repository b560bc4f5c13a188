#include "support/TestSupport.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kittest-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern + "/";
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
    std::string full = path_ + relative;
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

MessageBoxRecorder::MessageBoxRecorder() : previous_(SetMessageBoxSink(this)) {}

MessageBoxRecorder::~MessageBoxRecorder() {
    SetMessageBoxSink(previous_);
}

void MessageBoxRecorder::Show(const std::string& text, const std::string& caption,
                              MessageIcon icon) {
    std::lock_guard guard(lock_);
    boxes_.push_back({text, caption, icon});
}

std::vector<MessageBoxRecorder::Box> MessageBoxRecorder::boxes() const {
    std::lock_guard guard(lock_);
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
    SetExitHook([](int code) { throw ProcessExitRequested{code}; });
}

ExitHookCatcher::~ExitHookCatcher() {
    SetExitHook(nullptr);
}

std::string ReadFileOrEmpty(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}
