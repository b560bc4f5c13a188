#pragma once
// The main-thread dispatcher: how background threads get a call run on the main (window)
// thread, waiting for it (Synchronize) or not (Queue).
//
// The front end installs one dispatcher before it starts any thread. QueueDispatcher is the
// implementation every front end uses: launcher-cli and the tests pump it from their own
// loop, the Qt window pumps it from its event loop through the Wake hook.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class IMainThreadDispatcher {
public:
    virtual ~IMainThreadDispatcher() = default;

    // Runs `call` on the main thread and returns when it has run. On the main thread itself
    // it runs at once. An exception thrown by `call` reaches the caller.
    virtual void Synchronize(const std::function<void()>& call) = 0;

    // Runs `call` on the main thread later, without waiting. `owner` tags the call so that
    // RemoveQueued can drop it before it runs.
    virtual void Queue(const void* owner, std::function<void()> call) = 0;

    // Drops every queued call of `owner` that has not started; if one is running on the main
    // thread, waits until it has returned (unless called on the main thread). Called when a
    // thread object's destruction begins (TThread::Shutdown).
    virtual void RemoveQueued(const void* owner) = 0;

    // On the main thread: waits until done() is true, running calls meanwhile so that
    // threads synchronizing with the main thread can go on. Elsewhere: waits for done(),
    // re-checked whenever Notify is called.
    virtual void WaitUntil(const std::function<bool()>& done) = 0;

    // Wakes WaitUntil so that it checks its condition again.
    virtual void Notify() = 0;

    virtual bool IsMainThread() const = 0;
};

// Installs the dispatcher (not owned). Without one, Synchronize and Queue run the call at
// once on the calling thread, serialised by a lock: enough for tools without a main loop.
void SetMainThreadDispatcher(IMainThreadDispatcher* dispatcher);
IMainThreadDispatcher* MainThreadDispatcher();

class QueueDispatcher : public IMainThreadDispatcher {
public:
    // The thread that constructs the dispatcher is its main thread.
    QueueDispatcher();
    ~QueueDispatcher() override;

    void Synchronize(const std::function<void()>& call) override;
    void Queue(const void* owner, std::function<void()> call) override;
    void RemoveQueued(const void* owner) override;
    void WaitUntil(const std::function<bool()>& done) override;
    void Notify() override;
    bool IsMainThread() const override;

    // Main thread: runs every call queued so far; returns how many ran.
    size_t ProcessPending();

protected:
    // Called (on any thread) whenever a call is queued, so that an event loop can schedule
    // ProcessPending. The default does nothing: WaitUntil picks calls up by itself.
    virtual void Wake() {}

private:
    struct Call {
        const void* owner;  // nullptr for Synchronize calls
        std::function<void()> run;
        uint64_t ticket;
    };

    bool RunOne(std::unique_lock<std::mutex>& held);

    std::thread::id mainThread_;
    std::mutex lock_;
    // Each waiter waits for its own event, so that a queued call or a finished one does not
    // wake threads that wait for something else (a thread waiting for checker workers would
    // otherwise wake for every progress call they queue).
    std::condition_variable mainWake_;  // a call was queued, or Notify (the main thread waits)
    std::condition_variable callDone_;  // a call ran (Synchronize and RemoveQueued wait)
    std::condition_variable notified_;  // Notify (WaitUntil on other threads waits)
    std::deque<Call> calls_;
    const void* runningOwner_ = nullptr;
    uint64_t nextTicket_ = 1;
    std::deque<uint64_t> finishedSync_;
    uint64_t notifications_ = 0;
};
