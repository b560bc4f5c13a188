#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Thread.h"

namespace {

class FunctionThread : public TThread {
public:
    explicit FunctionThread(std::function<void(FunctionThread&)> body) : body_(std::move(body)) {}
    ~FunctionThread() override { Shutdown(); }

protected:
    void Execute() override { body_(*this); }

private:
    std::function<void(FunctionThread&)> body_;
};

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() { SetMainThreadDispatcher(&dispatcher); }
    ~DispatcherTest() override { SetMainThreadDispatcher(nullptr); }
    QueueDispatcher dispatcher;
};

TEST_F(DispatcherTest, SynchronizeRunsOnTheMainThreadWhileItWaitsForTheThread) {
    std::vector<bool> onMain;
    FunctionThread thread([&](FunctionThread&) {
        for (int i = 0; i < 3; ++i) {
            TThread::Synchronize([&] { onMain.push_back(dispatcher.IsMainThread()); });
        }
    });
    thread.Start();
    thread.WaitFor();
    EXPECT_THAT(onMain, ::testing::ElementsAre(true, true, true));
}

TEST_F(DispatcherTest, SynchronizeHandsAnExceptionBackToTheCaller) {
    std::string caught;
    FunctionThread thread([&](FunctionThread&) {
        try {
            TThread::Synchronize([] { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(caught, "refused");
}

TEST_F(DispatcherTest, QueuedCallsOfADestroyedThreadAreDiscarded) {
    std::atomic<int> ran{0};
    {
        FunctionThread thread([&](FunctionThread& self) {
            for (int i = 0; i < 5; ++i) {
                self.Queue([&] { ++ran; });
            }
        });
        thread.Start();
        // Wait for the thread without running the main thread's queue.
        while (!thread.Finished()) {
            std::this_thread::yield();
        }
    }
    dispatcher.ProcessPending();
    EXPECT_EQ(ran, 0);
}

TEST_F(DispatcherTest, QueuedCallsRunInOrderWhenTheMainThreadProcessesThem) {
    std::vector<int> order;
    FunctionThread thread([&](FunctionThread& self) {
        for (int i = 0; i < 4; ++i) {
            self.Queue([&order, i] { order.push_back(i); });
        }
        TThread::Synchronize([] {});  // all four are queued before this runs
    });
    thread.Start();
    thread.WaitFor();
    EXPECT_THAT(order, ::testing::ElementsAre(0, 1, 2, 3));
}

// A thread that keeps one progress call queued at a time, as checker workers do; the call
// reads the object's own members. Its destructor marks the object gone after Shutdown and
// keeps the remains a moment: a queued call that starts then, or was still running when
// Shutdown returned, is counted as late.
class QueueingThread : public TThread {
public:
    explicit QueueingThread(std::atomic<int>& late) : late_(late), payload_(64, 1) {}
    ~QueueingThread() override {
        Shutdown();
        gone_ = true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

protected:
    void Execute() override {
        while (!Terminated()) {
            if (!queued_.exchange(true)) {
                Queue([this] {
                    late_ += gone_ ? 1 : 0;
                    for (int v : payload_) {
                        sum_ += v;
                    }
                    std::this_thread::yield();
                    late_ += gone_ ? 1 : 0;
                    queued_ = false;
                });
            }
            std::this_thread::yield();
        }
    }

private:
    std::atomic<int>& late_;
    std::atomic<bool> gone_{false};
    std::atomic<bool> queued_{false};
    std::vector<int> payload_;
    int64_t sum_ = 0;  // main thread only
};

TEST_F(DispatcherTest, NoQueuedCallRunsOnceDestructionHasBegun) {
    std::atomic<int> late{0};
    std::atomic<bool> done{false};
    // Another thread creates and destroys the objects while the main thread runs their calls.
    std::thread owner([&] {
        for (int round = 0; round < 200; ++round) {
            auto thread = std::make_unique<QueueingThread>(late);
            thread->Start();
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 4)));
            if (round % 2 == 0) {
                thread->Terminate();
                thread->WaitFor();  // ended first: only its queued call is left
            } else {
                thread->Terminate();  // destroyed while it still queues
            }
            thread.reset();
        }
        done = true;
        dispatcher.Notify();
    });
    dispatcher.WaitUntil([&] { return done.load(); });
    owner.join();
    EXPECT_EQ(late, 0);
}

TEST(ThreadContractDeathTest, DestroyingAStartedThreadWithoutShutdownEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    class Forgetful : public TThread {
    protected:
        void Execute() override {}
    };
    EXPECT_EXIT(
        {
            Forgetful thread;
            thread.Start();
            while (!thread.Finished()) {  // Execute is over: only the missing call is wrong
                std::this_thread::yield();
            }
        },
        ::testing::ExitedWithCode(1), "without Shutdown");
}

// An event loop learns of queued calls only through Wake: a call queued while others wait
// must still get scheduled.
TEST(QueueDispatcherWakeTest, CallsQueuedDuringProcessingAreScheduledAgain) {
    struct CountingDispatcher : QueueDispatcher {
        void Wake() override { ++wakes; }
        std::atomic<int> wakes{0};
    } dispatcher;
    std::vector<int> ran;
    int owner = 0;
    dispatcher.Queue(&owner, [&] {
        ran.push_back(1);
        dispatcher.Queue(&owner, [&] { ran.push_back(2); });
    });
    EXPECT_EQ(dispatcher.wakes, 1);
    dispatcher.Queue(&owner, [&] { ran.push_back(3); });
    EXPECT_EQ(dispatcher.wakes, 1);  // the queue was not empty: the first wake covers it
    EXPECT_EQ(dispatcher.ProcessPending(), 2u);
    EXPECT_EQ(dispatcher.wakes, 2);  // the call queued meanwhile is scheduled
    EXPECT_EQ(dispatcher.ProcessPending(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 2}));
}

TEST(InlineDispatcherTest, WithoutADispatcherCallsRunOnTheCaller) {
    std::thread::id ranOn;
    std::thread::id thisThread = std::this_thread::get_id();
    TThread::Synchronize([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, thisThread);
}

}  // namespace
