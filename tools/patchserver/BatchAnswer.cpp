/*
 * Streams one batch answer. OpenNext walks the BatchNames list and opens each name below folder_;
 * Fill copies the open file's bytes into the caller's buffer and moves on to the next name at end
 * of file. The first name that cannot be opened ends the walk and leaves a "Missing" text in
 * tail_. Fill sends that text after the bytes already served.
 */
#include "patchserver/BatchAnswer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

BatchAnswer::BatchAnswer(const RepoRoot& root, std::string folder, BatchNames names)
    : root_(root), folder_(std::move(folder)), names_(std::move(names)) {}

bool IsBatchName(std::string_view name) {
    // The length must exceed four, so ".bz2" alone is refused. The name must also pass
    // RequestNameProblem.
    return name.size() > 4 && name.substr(name.size() - 4) == ".bz2" && !RequestNameProblem(name);
}

std::string ChunkBatchPath(std::string_view name) {
    if (name.size() != 64 || name.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
        return {};
    }
    // The first two digits pick the subfolder: a digest starting "3f" maps to
    // "chunks/3f/<digest>.zst".
    return "chunks/" + std::string(name.substr(0, 2)) + "/" + std::string(name) + ".zst";
}

// Opens the next requested file; false after the last name, and on a name that cannot be
// served, which prepares the "Missing" text and drops the rest of the list.
bool BatchAnswer::OpenNext() {
    std::string_view name;
    if (namesDone_ || !names_.Next(name)) {
        namesDone_ = true;
        return false;
    }
    int64_t size = -1;
    if (names_.chunks()) {
        // An invalid digest leaves file_ closed, so it is answered as missing, the same as a file
        // that cannot be opened.
        if (std::string path = ChunkBatchPath(name); !path.empty()) {
            file_ = root_.OpenFile(folder_ + path, size);
        }
    } else if (IsBatchName(name)) {
        file_ = root_.OpenFile(folder_ + std::string(name), size);
    }
    if (!file_.IsOpen()) {
        missingName_ = name;
        tail_ = "Missing " + missingName_;
        namesDone_ = true;
        return false;
    }
    ++served_;
    return true;
}

long BatchAnswer::Fill(char* buffer, size_t size) {
    size_t used = 0;
    while (used < size) {
        if (!file_.IsOpen()) {
            // When no file is open and part of the tail is unsent, the tail goes out before
            // anything else.
            if (tailSent_ < tail_.size()) {
                size_t n = std::min(size - used, tail_.size() - tailSent_);
                std::memcpy(buffer + used, tail_.data() + tailSent_, n);
                tailSent_ += n;
                used += n;
                continue;
            }
            // OpenNext may have just set tail_, and the loop then sends it. Once the names and the
            // tail are done, a partly filled buffer is returned, and the next call returns 0.
            if (!OpenNext()) {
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
            file_.Close().IgnoreError();  // read only: nothing to lose
            continue;
        }
        used += static_cast<size_t>(n);
        bytes_ += static_cast<uint64_t>(n);
    }
    return static_cast<long>(used);
}
