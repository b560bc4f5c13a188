#include "platform/Thread.h"

#include <exception>

#include "platform/Dispatcher.h"
#include "platform/MessageBox.h"

TThread::~TThread() {
    if (thread_.joinable()) {
        terminated_ = true;
        WaitFor();
    }
    MainThreadDispatcher()->RemoveQueued(this);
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
    MainThreadDispatcher()->Queue(this, std::move(call));
}
