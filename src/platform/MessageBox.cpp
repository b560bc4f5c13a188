/*
 * Sends each message box to the installed sink, or prints it on stderr when none is installed.
 * Each BoxCause pushes itself onto a per-thread chain through outer_, and the stderr default
 * prints the innermost cause below the message.
 */
#include "platform/MessageBox.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

class StderrSink : public IMessageBoxSink {
public:
    void Show(const std::string& text, const std::string& caption, MessageIcon) override {
        // One mutex for every thread keeps lines from concurrent boxes from interleaving.
        static std::mutex lock;
        std::lock_guard guard(lock);
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        if (!BoxCause::Current().empty()) {
            std::fprintf(stderr, "  %s\n", BoxCause::Current().c_str());
        }
        std::fflush(stderr);
    }
};

StderrSink stderrSink;
// Being atomic, this lets SetMessageBoxSink run while other threads show boxes.
std::atomic<IMessageBoxSink*> installed{nullptr};
thread_local const BoxCause* innermostCause = nullptr;

}  // namespace

IMessageBoxSink* SetMessageBoxSink(IMessageBoxSink* sink) {
    return installed.exchange(sink);
}

void MessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
    IMessageBoxSink* sink = installed.load();
    (sink ? sink : &stderrSink)->Show(text, caption, icon);
}

// Restoring outer_ in the destructor relies on scopes ending in reverse order of creation.
BoxCause::BoxCause(std::string cause) : cause_(std::move(cause)), outer_(innermostCause) {
    innermostCause = this;
}

BoxCause::~BoxCause() {
    innermostCause = outer_;
}

const std::string& BoxCause::Current() {
    static const std::string none;
    return innermostCause ? innermostCause->cause_ : none;
}

void ShowException(const std::exception& e) {
    MessageBox(e.what(), "Error", MessageIcon::Error);
}
