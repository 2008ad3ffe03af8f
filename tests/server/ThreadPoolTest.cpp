#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Com.h"
#include "server/ThreadPool.h"

using namespace qn;
using namespace std::chrono_literals;

namespace {

// A latch the test opens to let blocked items finish.
class Gate {
public:
    void Open() {
        { std::lock_guard l(FLock); FOpen = true; }
        FSignal.notify_all();
    }
    // Once open, the gate stays open, so a late waiter passes straight through. The items ignore
    // the result, so a gate that is never opened holds a worker for five seconds at most.
    bool Wait(std::chrono::milliseconds ATimeout = 5s) {
        std::unique_lock l(FLock);
        return FSignal.wait_for(l, ATimeout, [this] { return FOpen; });
    }

private:
    std::mutex FLock;
    std::condition_variable FSignal;
    bool FOpen = false;
};

// Counts its own destruction in AFreed, which lets a test see that the pool has let go of an item,
// whether it ran, threw or was dropped. The counter may be null and isn't owned.
class FnItem : public TqnWorkItem {
public:
    FnItem(std::function<void()> ABody, std::atomic<int>* AFreed = nullptr) : FBody(std::move(ABody)), FFreed(AFreed) {}
    ~FnItem() override { if (FFreed) ++*FFreed; }
    void Execute(TqnWorkerThread*) override { FBody(); }

private:
    std::function<void()> FBody;
    std::atomic<int>* FFreed;
};

std::unique_ptr<TqnWorkItem> Item(std::function<void()> ABody, std::atomic<int>* AFreed = nullptr) {
    return std::make_unique<FnItem>(std::move(ABody), AFreed);
}

// Polls a condition for a bounded time.
bool Eventually(const std::function<bool()>& ACondition, std::chrono::milliseconds ATimeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + ATimeout;
    // The condition is checked before the clock, so one that already holds succeeds even with a
    // zero time-out.
    while (!ACondition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(ThreadPool, SettersAcceptOnlyTheirRanges) {
    struct Case { bool isMax; int value; int expected; } cases[] = {
        {false, 0, 1}, {false, -3, 1}, {false, 1, 1}, {false, 64, 64}, {false, 65, 1},
        {true, 1, 32}, {true, 0, 32}, {true, 2, 2}, {true, 64, 64}, {true, 65, 32},
    };
    for (auto c : cases) {
        TqnThreadPool pool;
        if (c.isMax) {
            pool.SetMaxThreadCount(c.value);
            EXPECT_EQ(pool.MaxThreadCount(), c.expected) << "max " << c.value;
        } else {
            pool.SetMinThreadCount(c.value);
            EXPECT_EQ(pool.MinThreadCount(), c.expected) << "min " << c.value;
        }
    }
    TqnThreadPool pool;
    EXPECT_EQ(pool.MinThreadCount(), 1);
    EXPECT_EQ(pool.MaxThreadCount(), 32);
    EXPECT_FALSE(pool.InitializeCOM());
}

TEST(ThreadPool, GrowsOnDemandQueuesBeyondTheLimitAndRetiresIdleWorkersDownToTheMinimum) {
    TqnThreadPool pool;
    pool.SetMaxThreadCount(5);
    EXPECT_EQ(pool.IdleTime(), 60000);
    pool.SetIdleTime(0);  // ignored
    EXPECT_EQ(pool.IdleTime(), 60000);
    Gate gate;
    std::atomic<int> started{0}, ran{0};
    auto blocked = [&] { ++started; gate.Wait(); ++ran; };

    pool.QueueWorkItem(Item(blocked));
    EXPECT_EQ(pool.ThreadCount(), 1);
    ASSERT_TRUE(Eventually([&] { return started == 1; }));
    pool.QueueWorkItem(Item(blocked));
    EXPECT_EQ(pool.ThreadCount(), 2);
    for (int i = 0; i < 3; ++i) pool.QueueWorkItem(Item(blocked));
    EXPECT_EQ(pool.ThreadCount(), 5);
    ASSERT_TRUE(Eventually([&] { return started == 5; }));

    pool.QueueWorkItem(Item(blocked));
    EXPECT_EQ(pool.ThreadCount(), 5);
    EXPECT_EQ(pool.QueueCount(), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started, 5);  // the sixth waits for a free worker

    gate.Open();
    ASSERT_TRUE(Eventually([&] { return ran == 6; }));
    ASSERT_TRUE(Eventually([&] { return pool.QueueCount() == 0; }));

    // Idle workers stay for the idle time: the next item finds them all still there.
    std::this_thread::sleep_for(50ms);
    pool.QueueWorkItem(Item([] {}));
    EXPECT_EQ(pool.ThreadCount(), 5);

    // Once it passes, they retire down to the minimum, never below it, and the pool serves on.
    TqnThreadPool quick;
    quick.SetIdleTime(30);
    Gate quickGate;
    std::atomic<int> quickStarted{0}, quickRan{0};
    for (int i = 0; i < 4; ++i) quick.QueueWorkItem(Item([&] { ++quickStarted; quickGate.Wait(); }));
    ASSERT_TRUE(Eventually([&] { return quickStarted == 4; }));
    EXPECT_EQ(quick.ThreadCount(), 4);
    quickGate.Open();
    ASSERT_TRUE(Eventually([&] { return quick.ThreadCount() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(quick.ThreadCount(), 1);
    for (int i = 0; i < 3; ++i) quick.QueueWorkItem(Item([&] { ++quickRan; }));
    ASSERT_TRUE(Eventually([&] { return quickRan == 3; }));

    TqnThreadPool keepsTwo;
    keepsTwo.SetIdleTime(10);
    keepsTwo.SetMinThreadCount(2);
    keepsTwo.QueueWorkItem(Item([] {}));
    EXPECT_EQ(keepsTwo.ThreadCount(), 2);  // the minimum is made up at once
    std::this_thread::sleep_for(60ms);
    keepsTwo.QueueWorkItem(Item([] {}));
    EXPECT_EQ(keepsTwo.ThreadCount(), 2);  // and never retired below
}

TEST(ThreadPool, ATrickleOfShortItemsReusesTheSameFewWorkers) {
    // Three items at a time, each batch waited for: ending idle workers at every pause would
    // start thousands of threads.
    std::mutex lock;
    std::condition_variable done;
    int finished = 0;
    // Declared after what its items use: its workers are joined before those go.
    TqnThreadPool pool;
    std::atomic<int> created{0};
    pool.OnCreateWorkerThread = [&](TqnThreadPool*, std::unique_ptr<TqnWorkerThread>&) { ++created; };
    constexpr int cItems = 15000;
    for (int queued = 0; queued < cItems; queued += 3) {
        for (int i = 0; i < 3; ++i) {
            pool.QueueWorkItem(Item([&] {
                { std::lock_guard l(lock); ++finished; }
                done.notify_one();
            }));
        }
        std::unique_lock l(lock);
        ASSERT_TRUE(done.wait_for(l, 5s, [&] { return finished == queued + 3; }));
    }
    EXPECT_LE(created, pool.MaxThreadCount());
    EXPECT_LE(pool.ThreadCount(), pool.MaxThreadCount());
}

TEST(ThreadPool, StopFromAnItemEndsTheOtherWorkersAndItsOwnOnceItReturns) {
    // Each worker stops the pool from its item while others run: no worker may be freed while
    // its thread is still on its way out (the memory checks see it).
    struct Case { int busyOthers; bool queueAfter; } cases[] = {{0, false}, {3, false}, {2, true}};
    for (auto c : cases) {
        std::atomic<int> freed{0}, ranAfterStop{0};
        {
            TqnThreadPool pool;
            Gate gate;
            std::atomic<int> started{0};
            for (int i = 0; i < c.busyOthers; ++i) pool.QueueWorkItem(Item([&] { ++started; gate.Wait(200ms); }, &freed));
            ASSERT_TRUE(Eventually([&] { return started == c.busyOthers; }));
            for (int i = 0; i < 2; ++i) pool.QueueWorkItem(Item([&] { ++ranAfterStop; }, &freed));  // may wait
            std::atomic<bool> stopped{false};
            pool.QueueWorkItem(Item([&] {
                gate.Open();
                pool.Stop();
                stopped = true;
                if (c.queueAfter) pool.QueueWorkItem(Item([&] { ++ranAfterStop; }, &freed));
            }, &freed));
            ASSERT_TRUE(Eventually([&] { return stopped.load(); }));
            ASSERT_TRUE(Eventually([&] { return pool.ThreadCount() == (c.queueAfter ? 1 : 0); }));
            if (c.queueAfter) {
                // The pool serves again after such a stop.
                ASSERT_TRUE(Eventually([&] { return freed == c.busyOthers + 4; }));
            }
        }
        EXPECT_EQ(freed, c.busyOthers + 3 + (c.queueAfter ? 1 : 0)) << c.busyOthers;
    }
}

TEST(ThreadPool, WaitingItemsRunFirstInFirstOutAndNeverBesideAnIdleWorker) {
    TqnThreadPool pool;
    // With two workers, one can be held for the whole test while the other is freed to serve the
    // queue.
    pool.SetMaxThreadCount(2);
    Gate longGate, shortGate;
    std::atomic<int> started{0};
    std::mutex orderLock;
    std::vector<int> order;

    pool.QueueWorkItem(Item([&] { ++started; longGate.Wait(); }));
    ASSERT_TRUE(Eventually([&] { return started == 1; }));
    pool.QueueWorkItem(Item([&] { ++started; shortGate.Wait(); }));
    ASSERT_TRUE(Eventually([&] { return started == 2; }));
    for (int i = 1; i <= 3; ++i) {
        // The number is captured by value because the loop variable changes before the item runs.
        // The lock is needed as the test thread reads the list while a worker fills it.
        pool.QueueWorkItem(Item([&, i] { std::lock_guard l(orderLock); order.push_back(i); }));
    }
    EXPECT_EQ(pool.QueueCount(), 3);

    // The long item still holds one worker: the other must drain the queue on its own.
    shortGate.Open();
    ASSERT_TRUE(Eventually([&] { std::lock_guard l(orderLock); return order.size() == 3; }));
    {
        std::lock_guard l(orderLock);
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    }
    longGate.Open();
}

TEST(ThreadPool, FailingItemIsFreedWithoutFinishEventAndTheWorkerGoesOn) {
    TqnThreadPool pool;
    std::atomic<int> freed{0}, finished{0}, ranAfter{0};
    pool.OnFinishWorkItem = [&](TqnThreadPool*, TqnWorkItem*, TqnWorkerThread*, bool) { ++finished; };

    pool.QueueWorkItem(Item([] { throw std::runtime_error("boom"); }, &freed));
    // Waiting for the item to be freed gives the zero below its meaning: earlier, the finish event
    // might merely not have come yet.
    ASSERT_TRUE(Eventually([&] { return freed == 1; }));
    EXPECT_EQ(finished, 0);

    pool.QueueWorkItem(Item([&] { ++ranAfter; }, &freed));
    ASSERT_TRUE(Eventually([&] { return freed == 2; }));
    EXPECT_EQ(ranAfter, 1);
    // Checked without a wait, so this relies on the pool raising the finish event before it frees
    // the item.
    EXPECT_EQ(finished, 1);

    // A throwing run event skips the item itself but still frees it.
    pool.OnRunWorkItem = [](TqnThreadPool*, TqnWorkItem*, TqnWorkerThread*) { throw std::runtime_error("no"); };
    pool.QueueWorkItem(Item([&] { ++ranAfter; }, &freed));
    ASSERT_TRUE(Eventually([&] { return freed == 3; }));
    EXPECT_EQ(ranAfter, 1);
}

TEST(ThreadPool, StopDropsWaitingItemsAndWaitsForRunningOnes) {
    TqnThreadPool pool;
    // Two slow items fill both workers, which keeps the three quick ones in the queue until Stop
    // is called.
    pool.SetMaxThreadCount(2);
    std::atomic<int> started{0}, completed{0}, freed{0}, queuedRan{0};
    auto slow = [&] { ++started; std::this_thread::sleep_for(200ms); ++completed; };
    pool.QueueWorkItem(Item(slow, &freed));
    pool.QueueWorkItem(Item(slow, &freed));
    for (int i = 0; i < 3; ++i) pool.QueueWorkItem(Item([&] { ++queuedRan; }, &freed));
    // Both slow items must be running before Stop, or it could drop them as waiting ones. Their
    // 200 ms sleep keeps them busy while Stop begins, so two completions show that it waited.
    ASSERT_TRUE(Eventually([&] { return started == 2; }));

    pool.Stop();
    EXPECT_EQ(completed, 2);
    EXPECT_EQ(queuedRan, 0);
    // The two items that ran and the three that were dropped: Stop frees both kinds.
    EXPECT_EQ(freed, 5);
    EXPECT_EQ(pool.ThreadCount(), 0);
    EXPECT_EQ(pool.QueueCount(), 0);

    // The pool can be used again afterwards.
    pool.QueueWorkItem(Item([&] { ++queuedRan; }, &freed));
    ASSERT_TRUE(Eventually([&] { return queuedRan == 1; }));
}

TEST(ThreadPool, EventsComeOnTheRightThreadsInOrder) {
    TqnThreadPool pool;
    std::mutex lock;
    std::vector<std::string> log;
    auto add = [&](std::string AEntry) { std::lock_guard l(lock); log.push_back(std::move(AEntry)); };
    auto caller = std::this_thread::get_id();
    // The run event only notes what it saw in these flags; the checks follow on the test thread
    // once the item is done.
    std::atomic<bool> onWorker{true}, terminatedSeen{false};

    pool.OnQueueWorkItem = [&](TqnThreadPool* ASender, TqnWorkItem*) {
        EXPECT_EQ(ASender, &pool);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        add("queue");
    };
    pool.OnRunWorkItem = [&](TqnThreadPool*, TqnWorkItem*, TqnWorkerThread* AThread) {
        if (std::this_thread::get_id() == caller || AThread->Pool() != &pool) onWorker = false;
        add("run");
    };
    pool.OnFinishWorkItem = [&](TqnThreadPool*, TqnWorkItem*, TqnWorkerThread*, bool ATerminated) {
        if (ATerminated) terminatedSeen = true;
        add("finish");
    };
    std::atomic<int> freed{0};
    pool.QueueWorkItem(Item([&] { add("execute"); }, &freed));
    // The item is freed after its finish event, so by now the log holds all four entries.
    ASSERT_TRUE(Eventually([&] { return freed == 1; }));
    std::lock_guard l(lock);
    EXPECT_EQ(log, (std::vector<std::string>{"queue", "run", "execute", "finish"}));
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(terminatedSeen);
}

namespace {

// Shows that a pool can run on a worker class supplied by its user. Execute is entered on the
// worker's own thread, so the counter counts started workers, not items.
class CountingWorker : public TqnWorkerThread {
public:
    CountingWorker(TqnThreadPool* APool, std::atomic<int>* ACounter) : TqnWorkerThread(APool), FCounter(ACounter) {}
    // The thread must end here, before this part of the object is gone: Execute is overridden and
    // uses FCounter.
    ~CountingWorker() override { StopAndWait(); }

protected:
    void Execute() override {
        ++*FCounter;
        // The base method does the serving of items; without this call the worker would start,
        // count itself and leave its item waiting.
        TqnWorkerThread::Execute();
    }

private:
    std::atomic<int>* FCounter;
};

}  // namespace

TEST(ThreadPool, CreateEventMaySupplyTheWorkerAndComWorkersAreInitialised) {
    // Declared outside the block, so the counters outlive the pool and the workers that write to
    // them.
    std::atomic<int> customStarted{0}, freed{0};
    {
        TqnThreadPool pool;
        pool.OnCreateWorkerThread = [&](TqnThreadPool* ASender, std::unique_ptr<TqnWorkerThread>& AThread) {
            // Filling in AThread hands the new worker to the pool, which then uses it for the
            // queued item.
            AThread = std::make_unique<CountingWorker>(ASender, &customStarted);
        };
        pool.QueueWorkItem(Item([] {}, &freed));
        ASSERT_TRUE(Eventually([&] { return freed == 1 && customStarted == 1; }));
    }

    struct Case { bool initCom; bool expected; } cases[] = {{true, true}, {false, false}};
    for (auto c : cases) {
        TqnThreadPool pool;
        pool.SetInitializeCOM(c.initCom);
        // Minus one means that the item hasn't run yet, which keeps "not initialised" apart from
        // "no answer so far".
        std::atomic<int> seen{-1};
        // Asked inside the item because COM is initialised per thread; the test thread's answer
        // would say nothing about the worker.
        pool.QueueWorkItem(Item([&] { seen = IsComInitialized() ? 1 : 0; }));
        ASSERT_TRUE(Eventually([&] { return seen != -1; }));
        EXPECT_EQ(seen == 1, c.expected);
    }
}

TEST(ThreadPool, ItemsQueuedTogetherReachEveryWorkerTheLimitAllowsAndTheRestWait) {
    // The woken worker passes items on to the next idle worker: a broken chain leaves items
    // waiting beside idle workers.
    struct Case { int max; int items; } cases[] = {{5, 1}, {5, 5}, {2, 6}, {8, 20}};
    for (auto c : cases) {
        TqnThreadPool pool;
        pool.SetMaxThreadCount(c.max);
        Gate gate;
        std::atomic<int> started{0};
        std::vector<std::unique_ptr<TqnWorkItem>> batch;
        for (int i = 0; i < c.items; ++i) {
            batch.push_back(Item([&] {
                ++started;
                gate.Wait();
            }));
        }
        pool.QueueWorkItems(batch);
        // The pool takes the items out of the vector, so the caller is left with an empty batch.
        EXPECT_TRUE(batch.empty());
        // One thread per item up to the limit: for a maximum of 8 and 20 items, 8 run and 12 wait;
        // for 5 and 1, one runs and none wait.
        const int running = std::min(c.max, c.items);
        ASSERT_TRUE(Eventually([&] { return started == running; })) << c.max << "/" << c.items;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(started, running);
        EXPECT_EQ(pool.QueueCount(), c.items - running);
        gate.Open();
        // The gate stays open, so the waiting items pass through without being held and the count
        // reaches the whole batch.
        ASSERT_TRUE(Eventually([&] { return started == c.items; }));
    }

    // Stopped while a worker was on its way to pass items on, the pool still serves batches.
    TqnThreadPool pool;
    std::atomic<int> ran{0};
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<TqnWorkItem>> batch;
        for (int i = 0; i < 4; ++i) batch.push_back(Item([&] { ++ran; }));
        pool.QueueWorkItems(batch);
        // Stop follows at once and may drop items that haven't started, so how many of the 80 run
        // differs from one test run to the next.
        pool.Stop();
    }
    std::vector<std::unique_ptr<TqnWorkItem>> batch;
    for (int i = 0; i < 3; ++i) batch.push_back(Item([&] { ++ran; }));
    // Taken after the last Stop, when no item is left to change the count, so the final batch must
    // add exactly three.
    const int before = ran;
    pool.QueueWorkItems(batch);
    ASSERT_TRUE(Eventually([&] { return ran == before + 3; }));
}

TEST(ThreadPool, AWorkerIsAvailableOnlyWhileAnItemQueuedNowWouldStartAtOnce) {
    TqnThreadPool pool;
    pool.SetMinThreadCount(1);
    pool.SetMaxThreadCount(2);
    EXPECT_TRUE(pool.WorkerAvailable());  // none started yet, but one may be
    Gate gate;
    std::atomic<int> running{0};
    auto blocked = [&] {
        ++running;
        gate.Wait();
    };
    pool.QueueWorkItem(Item(blocked));
    ASSERT_TRUE(Eventually([&] { return running == 1; }));
    EXPECT_TRUE(pool.WorkerAvailable());  // a second worker may still be started
    pool.QueueWorkItem(Item(blocked));
    ASSERT_TRUE(Eventually([&] { return running == 2; }));
    EXPECT_FALSE(pool.WorkerAvailable());  // both busy at the limit
    pool.QueueWorkItem(Item([] {}));
    EXPECT_FALSE(pool.WorkerAvailable());  // and one waiting
    gate.Open();
    // Both conditions are needed: the queue is already empty when the last item is taken, though
    // the workers may still be busy.
    EXPECT_TRUE(Eventually([&] { return pool.QueueCount() == 0 && pool.WorkerAvailable(); }));
    // Ends the workers while gate and running still exist; both are destroyed before the pool,
    // which was declared first.
    pool.Stop();
}
