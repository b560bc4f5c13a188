#pragma once
// TThread: a thread object whose body is the virtual Execute.
//
// Created suspended; Start runs Execute on a new thread (never from a base constructor, where
// the derived object would not exist yet). The object does not free itself, and it is never
// destroyed by its own thread or from inside one of its own queued calls.
//
// Destruction. Execute, and the calls the object has queued for the main thread (Queue), use
// the derived object, so all of them must be over before any of it is destroyed. C++ destroys
// the derived part (its destructor body, then its members) before ~TThread runs, so the base
// destructor alone is too late. Every class derived from TThread, directly or not, therefore
// starts its destructor with Shutdown():
//
//     TWorker::~TWorker() {
//         Shutdown();
//         ... (the rest of the object may now be released)
//     }
//
// Shutdown first closes the object's queue: calls queued and not yet started are dropped, a
// later Queue does nothing, and a call already running on the main thread is waited for.
// Then it waits for Execute to return (WaitFor). It does not ask Execute to stop: call
// Terminate before it for that. A second call does nothing, so every level of a class chain
// can make it. ~TThread ends the process with an assertion failure when an object that was
// started, or that queued a call, is destroyed without Shutdown, so a forgotten call shows at
// the first destruction of such an object.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

class TThread {
public:
    TThread() = default;
    virtual ~TThread();

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts Execute on its own thread; a second call does nothing.
    void Start();

    // Asks Execute to stop at its next check of Terminated().
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }

    // True once Execute has returned (or was left by an exception).
    bool Finished() const { return finished_; }

    // What left Execute other than a std::exception (which is shown in the standard error
    // box): for example the exception a test's exit hook throws. Read after WaitFor.
    std::exception_ptr Escaped() const { return escaped_; }

    // Waits until Execute has returned. On the main thread it keeps running the calls that
    // threads hand to the main thread meanwhile, so a thread that synchronizes can end.
    // Called from the object's own thread it returns at once.
    void WaitFor();

    // Runs `call` on the main thread and waits for it (see Dispatcher.h).
    static void Synchronize(const std::function<void()>& call);

    // Runs `call` on the main thread later without waiting. Dropped if the object's
    // destruction (Shutdown) begins before it has started.
    void Queue(std::function<void()> call);

protected:
    virtual void Execute() = 0;

    // The first statement of every derived destructor; see the top of this file.
    void Shutdown();

private:
    void Run();

    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::exception_ptr escaped_;
    // Queue and Shutdown take queueLock_ so that no call is queued once the queue is closed.
    // Recursive: without a dispatcher a queued call runs at once and may queue another.
    std::recursive_mutex queueLock_;
    bool queueClosed_ = false;
    bool queuedAny_ = false;
    bool shutDown_ = false;
};
