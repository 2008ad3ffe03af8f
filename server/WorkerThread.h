#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Export.h"
#include "server/WorkItem.h"

namespace qn QN_EXPORT {

class TqnThreadPool;

// A pool worker: waits for an item, runs it, hands out waiting items, and waits again; after
// the pool's IdleTime without work it asks the pool whether it may retire.
// The pool registers and starts it (Start) once it is fully constructed, so the thread body
// never runs on a half-built object; the pool ends it with StopAndWait before freeing it, or
// frees it once Ended says its thread has returned. Any thread may call StopThread; the
// pool's PoolLock guards Busy and the item hand-over, FEventLock the two events.
class TqnWorkerThread {
public:
    explicit TqnWorkerThread(TqnThreadPool* APool);
    TqnWorkerThread(const TqnWorkerThread&) = delete;
    TqnWorkerThread& operator=(const TqnWorkerThread&) = delete;
    virtual ~TqnWorkerThread();

    TqnThreadPool* Pool() const { return FPool; }
    // Guarded by the pool's PoolLock.
    bool Busy() const { return FBusy; }
    // The item being run (only meaningful on the worker itself while it is busy).
    TqnWorkItem* Item() const { return FItem.get(); }
    bool Terminated() const { return FTerminated.load(); }
    // The thread body has returned: joining the thread no longer waits for anything.
    bool Ended() const { return FEnded.load(std::memory_order_acquire); }
    // True when called on this worker's own thread.
    bool IsCurrentThread() const;

    // Marks the thread terminated and wakes it.
    void StopThread();
    // StopThread, then waits until the thread has ended. Safe to call more than once.
    void StopAndWait();

protected:
    // The thread body.
    virtual void Execute();

private:
    friend class TqnThreadPool;

    void Start();
    void AssignItem(std::unique_ptr<TqnWorkItem> AItem);
    void RunItem();

    TqnThreadPool* FPool;
    bool FBusy = false;
    // Handed over under PoolLock while the worker is idle; from then on the worker's own.
    std::unique_ptr<TqnWorkItem> FItem;
    // Set with FItem when more items wait: the worker passes the next one on before it runs
    // its own.
    bool FPassOn = false;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FEnded{false};

    // WorkEvent and WorkerStopEvent: two auto-reset flags behind one condition, so that a
    // single wait wakes for either; the stop flag is looked at first.
    std::mutex FEventLock;
    std::condition_variable FEventSignal;
    bool FWorkEvent = false;
    bool FWorkerStopEvent = false;

    std::thread FThread;
};

// A worker whose thread has the component object model initialised for its whole life.
class TqnWorkerThreadCom : public TqnWorkerThread {
public:
    using TqnWorkerThread::TqnWorkerThread;
    ~TqnWorkerThreadCom() override;

protected:
    void Execute() override;
};

}  // namespace qn
