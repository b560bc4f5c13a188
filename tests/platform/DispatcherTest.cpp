#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Thread.h"

namespace {

class FunctionThread : public TThread {
public:
    explicit FunctionThread(std::function<void(FunctionThread&)> body) : body_(std::move(body)) {}
    ~FunctionThread() override { WaitFor(); }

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
