#include "platform/Dispatcher.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace {

std::atomic<IMainThreadDispatcher*> installed{nullptr};

// Used when no dispatcher is installed: calls run on the caller's thread, one at a time.
class InlineDispatcher : public IMainThreadDispatcher {
public:
    void Synchronize(const std::function<void()>& call) override {
        std::lock_guard guard(lock_);
        call();
    }
    void Queue(const void*, std::function<void()> call) override {
        std::lock_guard guard(lock_);
        call();
    }
    void RemoveQueued(const void*) override { std::lock_guard guard(lock_); }
    void WaitUntil(const std::function<bool()>& done) override {
        std::unique_lock guard(waitLock_);
        waitChanged_.wait(guard, [&] { return done(); });
    }
    void Notify() override {
        std::lock_guard guard(waitLock_);
        waitChanged_.notify_all();
    }
    bool IsMainThread() const override { return false; }

private:
    std::recursive_mutex lock_;
    std::mutex waitLock_;
    std::condition_variable waitChanged_;
};

InlineDispatcher inlineDispatcher;

}  // namespace

void SetMainThreadDispatcher(IMainThreadDispatcher* dispatcher) {
    installed.store(dispatcher);
}

IMainThreadDispatcher* MainThreadDispatcher() {
    IMainThreadDispatcher* d = installed.load();
    return d ? d : &inlineDispatcher;
}

QueueDispatcher::QueueDispatcher() : mainThread_(std::this_thread::get_id()) {}

QueueDispatcher::~QueueDispatcher() = default;

bool QueueDispatcher::IsMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

void QueueDispatcher::Synchronize(const std::function<void()>& call) {
    if (IsMainThread()) {
        call();
        return;
    }
    std::exception_ptr failure;
    auto wrapped = [&] {
        try {
            call();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    uint64_t ticket;
    {
        std::unique_lock guard(lock_);
        ticket = nextTicket_++;
        calls_.push_back(Call{nullptr, wrapped, ticket});
        mainWake_.notify_all();
    }
    Wake();
    {
        std::unique_lock guard(lock_);
        callDone_.wait(guard, [&] {
            return std::find(finishedSync_.begin(), finishedSync_.end(), ticket) !=
                   finishedSync_.end();
        });
        finishedSync_.erase(std::find(finishedSync_.begin(), finishedSync_.end(), ticket));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void QueueDispatcher::Queue(const void* owner, std::function<void()> call) {
    bool wasEmpty;
    {
        std::lock_guard guard(lock_);
        wasEmpty = calls_.empty();
        calls_.push_back(Call{owner, std::move(call), 0});
        // The main thread runs everything queued once it wakes: only the first call of a run
        // needs to wake it.
        if (wasEmpty) {
            mainWake_.notify_all();
        }
    }
    if (wasEmpty) {
        Wake();
    }
}

void QueueDispatcher::RemoveQueued(const void* owner) {
    std::unique_lock guard(lock_);
    calls_.erase(std::remove_if(calls_.begin(), calls_.end(),
                                [&](const Call& c) { return c.owner == owner && owner; }),
                 calls_.end());
    if (!IsMainThread()) {
        callDone_.wait(guard, [&] { return runningOwner_ != owner; });
    }
}

bool QueueDispatcher::RunOne(std::unique_lock<std::mutex>& held) {
    if (calls_.empty()) {
        return false;
    }
    Call call = std::move(calls_.front());
    calls_.pop_front();
    runningOwner_ = call.owner;
    held.unlock();
    call.run();  // Synchronize calls catch their own exceptions; queued calls must not throw
    held.lock();
    runningOwner_ = nullptr;
    if (call.ticket != 0) {
        finishedSync_.push_back(call.ticket);
    }
    callDone_.notify_all();
    return true;
}

size_t QueueDispatcher::ProcessPending() {
    std::unique_lock guard(lock_);
    size_t ran = 0;
    // Only the calls present now: a call that queues another must not starve the caller.
    size_t budget = calls_.size();
    while (budget-- > 0 && RunOne(guard)) {
        ++ran;
    }
    // Calls queued meanwhile did not wake anybody (the queue was not empty): schedule them.
    bool more = !calls_.empty();
    guard.unlock();
    if (more) {
        Wake();
    }
    return ran;
}

void QueueDispatcher::WaitUntil(const std::function<bool()>& done) {
    const bool onMain = IsMainThread();
    std::unique_lock guard(lock_);
    for (;;) {
        // Taken before done() is asked, so a Notify that comes in between is not missed.
        uint64_t seen = notifications_;
        guard.unlock();
        bool finished = done();
        guard.lock();
        if (finished) {
            return;
        }
        // The main thread runs the calls meanwhile: the thread it waits for may need them.
        if (onMain && RunOne(guard)) {
            continue;
        }
        if (onMain) {
            mainWake_.wait(guard, [&] { return !calls_.empty() || notifications_ != seen; });
        } else {
            notified_.wait(guard, [&] { return notifications_ != seen; });
        }
    }
}

void QueueDispatcher::Notify() {
    std::lock_guard guard(lock_);
    ++notifications_;
    mainWake_.notify_all();
    notified_.notify_all();
}
