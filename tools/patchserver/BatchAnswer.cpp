#include "BatchAnswer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

BatchAnswer::BatchAnswer(const RepoRoot& root, std::string folder, std::vector<std::string> names)
    : root_(root), folder_(std::move(folder)), names_(std::move(names)) {}

bool IsBatchName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".bz2") == 0 &&
           !RequestNameProblem(name);
}

// Opens the next requested file; on a name that cannot be served, prepares the "Missing"
// text and drops the rest of the list.
bool BatchAnswer::OpenNext() {
    const std::string& name = names_[next_++];
    int64_t size = -1;
    if (IsBatchName(name)) {
        file_ = root_.OpenFile(folder_ + name, size);
    }
    if (!file_.IsOpen()) {
        missingName_ = name;
        tail_ = "Missing " + name;
        next_ = names_.size();
        return false;
    }
    ++served_;
    return true;
}

long BatchAnswer::Fill(char* buffer, size_t size) {
    size_t used = 0;
    while (used < size) {
        if (!file_.IsOpen()) {
            if (tailSent_ < tail_.size()) {
                size_t n = std::min(size - used, tail_.size() - tailSent_);
                std::memcpy(buffer + used, tail_.data() + tailSent_, n);
                tailSent_ += n;
                used += n;
                continue;
            }
            if (next_ == names_.size() || !OpenNext()) {
                if (tailSent_ < tail_.size()) {
                    continue;
                }
                break;
            }
        }
        ssize_t n = ::read(file_.Fd(), buffer + used, size - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            file_.Close();
            continue;
        }
        used += static_cast<size_t>(n);
        bytes_ += static_cast<uint64_t>(n);
    }
    return static_cast<long>(used);
}
