#include "platform/Thread.h"

#include <exception>

#include "platform/Assert.h"
#include "platform/Dispatcher.h"
#include "platform/MessageBox.h"

TThread::~TThread() {
    // Without Shutdown the derived part is gone while Execute or a queued call may still use
    // it; nothing done here could make that safe.
    KIT_ASSERT_TEXT(shutDown_ || (!started_ && !queuedAny_),
                    "TThread destroyed without Shutdown() in its derived destructor");
}

void TThread::Shutdown() {
    {
        std::lock_guard guard(queueLock_);
        if (queueClosed_) {
            return;
        }
        KIT_ASSERT_TEXT(!thread_.joinable() || thread_.get_id() != std::this_thread::get_id(),
                        "TThread destroyed by its own thread");
        queueClosed_ = true;
    }
    // Drops what is queued and waits for a call of this object that is running now; from here
    // on Queue adds nothing.
    MainThreadDispatcher()->RemoveQueued(this);
    WaitFor();
    shutDown_ = true;
}

void TThread::Start() {
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) {
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

void TThread::Run() {
    try {
        Execute();
    } catch (const std::exception& e) {
        // Execute catches what it expects; anything else is shown rather than ending the
        // process through std::terminate.
        ShowException(e);
    } catch (...) {
        escaped_ = std::current_exception();
    }
    finished_ = true;
    MainThreadDispatcher()->Notify();
}

void TThread::WaitFor() {
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        return;
    }
    MainThreadDispatcher()->WaitUntil([this] { return finished_.load(); });
    thread_.join();
}

void TThread::Synchronize(const std::function<void()>& call) {
    MainThreadDispatcher()->Synchronize(call);
}

void TThread::Queue(std::function<void()> call) {
    std::lock_guard guard(queueLock_);
    if (queueClosed_) {
        return;
    }
    queuedAny_ = true;
    MainThreadDispatcher()->Queue(this, std::move(call));
}
