#pragma once
// TThread: a thread object whose body is the virtual Execute.
//
// Created suspended; Start runs Execute on a new thread (never from a base constructor, where
// the derived object would not exist yet). The object does not free itself. A derived class must make sure Execute has returned before its own members are
// destroyed (call WaitFor in its destructor); the base destructor waits as a last resort
// and then drops the object's queued main-thread calls that have not run yet.

#include <atomic>
#include <exception>
#include <functional>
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
    void WaitFor();

    // Runs `call` on the main thread and waits for it (see Dispatcher.h).
    static void Synchronize(const std::function<void()>& call);

    // Runs `call` on the main thread later without waiting; dropped if this object is
    // destroyed before it runs.
    void Queue(std::function<void()> call);

protected:
    virtual void Execute() = 0;

private:
    void Run();

    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::exception_ptr escaped_;
};
