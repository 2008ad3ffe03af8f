#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Export.h"
#include "server/WorkItem.h"
#include "server/WorkerThread.h"

namespace qn QN_EXPORT {

class TqnThreadPool;

using TqnCreateWorkerThreadEvent = std::function<void(TqnThreadPool* Sender, std::unique_ptr<TqnWorkerThread>& AThread)>;
using TqnWorkItemEvent = std::function<void(TqnThreadPool* Sender, TqnWorkItem* AItem)>;
using TqnRunWorkItemEvent = std::function<void(TqnThreadPool* Sender, TqnWorkItem* AItem, TqnWorkerThread* AThread)>;
using TqnFinishWorkItemEvent =
    std::function<void(TqnThreadPool* Sender, TqnWorkItem* AItem, TqnWorkerThread* AThread, bool ATerminated)>;

// Runs work items on between MinThreadCount and MaxThreadCount worker threads, started on
// demand; a worker beyond the minimum that has waited IdleTime for work retires, so a
// trickle of work keeps its few threads instead of starting one per item. Items beyond the
// limit wait in a FIFO.
//
// Hand-off: a queued item goes to an idle worker (started if need be) unless a worker that
// has just finished an item is about to look at the queue anyway; several items queued at
// once wake one worker, which passes the next waiting item to the next idle worker before it
// runs its own. So a caller pays for at most one wake-up per call. Any thread may call the
// public operations; PoolLock guards the worker list, every worker's Busy flag and item
// hand-over, the queue and the hand-out count.
class TqnThreadPool {
public:
    TqnThreadPool();
    TqnThreadPool(const TqnThreadPool&) = delete;
    TqnThreadPool& operator=(const TqnThreadPool&) = delete;
    virtual ~TqnThreadPool();

    int MinThreadCount() const;
    void SetMinThreadCount(int AValue);  // 1..64, other values ignored
    int MaxThreadCount() const;
    void SetMaxThreadCount(int AValue);  // 2..64, other values ignored
    bool InitializeCOM() const;
    void SetInitializeCOM(bool AValue);
    // Milliseconds an idle worker beyond MinThreadCount waits for work before it retires
    // (default 60000); values below 1 are ignored. Workers waiting now keep their old wait.
    int IdleTime() const { return FIdleTime.load(); }
    void SetIdleTime(int AValue);

    // Takes ownership of AItem; it runs as soon as a worker is free.
    void QueueWorkItem(std::unique_ptr<TqnWorkItem> AItem);
    // Takes ownership of every item of AItems (left empty, its capacity kept for reuse); they
    // run in their order, as if queued one by one, but under one lock and one wake-up.
    void QueueWorkItems(std::vector<std::unique_ptr<TqnWorkItem>>& AItems);
    // Drops every waiting item and ends all workers; returns when every worker has ended.
    // Called from an item of this pool, it cannot wait for its own worker: that one ends when
    // the item returns and is joined by the next Stop, QueueWorkItem or the destructor.
    void Stop();

    // True when an item queued now would start at once: none waits and some worker is idle
    // or may be started. A snapshot without taking PoolLock; a worker asks before it keeps
    // itself busy with waiting.
    bool WorkerAvailable() const;
    // True on a worker thread of this pool (also one that is on its way out).
    bool IsWorkerThread() const;

    // Snapshot counts, for monitoring.
    int ThreadCount() const;
    int QueueCount() const;

    TqnCreateWorkerThreadEvent OnCreateWorkerThread;
    TqnWorkItemEvent OnQueueWorkItem;
    TqnRunWorkItemEvent OnRunWorkItem;
    TqnFinishWorkItemEvent OnFinishWorkItem;

protected:
    // Creates, registers and starts a worker; always called with PoolLock held.
    virtual TqnWorkerThread* CreateWorkerThread();
    virtual void DoCreateWorkerThread(std::unique_ptr<TqnWorkerThread>& AThread);
    virtual void DoQueueWorkItem(TqnWorkItem* AItem);
    virtual void DoRunWorkItem(TqnWorkItem* AItem, TqnWorkerThread* AThread);
    virtual void DoFinishWorkItem(TqnWorkItem* AItem, TqnWorkerThread* AThread, bool ATerminated);

private:
    friend class TqnWorkerThread;

    // All four need PoolLock held.
    TqnWorkerThread* FindIdleWorker() const;
    // Gives the first waiting item to an idle (or new) worker unless one is on its way to do
    // so already; a worker that gets an item while more wait passes the next one on.
    void HandOutWaitingItem();
    // The minimum made up and idle workers beyond it ended, after items were queued.
    void AdjustWorkerCount();
    // Queues AItem and makes sure some worker will take it.
    void EnqueueLocked(std::unique_ptr<TqnWorkItem> AItem);
    // Called by a worker woken with PassOn set, before it runs its own item.
    void PassOnWaitingItem(TqnWorkerThread* AThread);
    // Called by a worker after it freed its item.
    void WorkerFinished(TqnWorkerThread* AThread);
    // Called by a worker whose wait for work timed out: true when it has left the pool (it is
    // idle, not stopped and beyond the minimum) and must end its thread.
    bool RetireIdleWorker(TqnWorkerThread* AThread);
    // Takes the retired workers whose threads have ended (all but the caller's own with
    // AAll); PoolLock held. Joining them is left to the caller, outside the lock.
    std::vector<std::unique_ptr<TqnWorkerThread>> TakeRetiredLocked(bool AAll);
    static void JoinWorkers(std::vector<std::unique_ptr<TqnWorkerThread>>& AWorkers);
    // Both need PoolLock held: a worker's busy flag changes only through SetBusy, and every
    // change of the queue, the workers or their flags ends with PublishAvailability.
    void SetBusy(TqnWorkerThread* AThread, bool ABusy);
    void PublishAvailability();

    mutable std::mutex FPoolLock;
    std::vector<std::unique_ptr<TqnWorkerThread>> FThreads;
    std::deque<std::unique_ptr<TqnWorkItem>> FQueue;
    // Workers out of FThreads whose threads end on their own (retired when idle, or the one
    // that called Stop from its item); each is joined once it has ended.
    std::vector<std::unique_ptr<TqnWorkerThread>> FRetired;
    // Workers woken with PassOn set that have not passed on yet (0 or 1 as a rule).
    int FHandOutPending = 0;
    // Workers between freeing an item and looking at the queue under PoolLock; read under
    // PoolLock, so that an item queued meanwhile needs no wake-up of its own.
    std::atomic<int> FFinishing{0};
    int FBusyCount = 0;  // workers with FBusy set
    // What WorkerAvailable answers: written under PoolLock, read without it. Workers ask it
    // for every command they wait for, so it must not take the lock they all share.
    std::atomic<bool> FAvailable{true};
    // One worker to start with and up to 32 on demand: a server's work item can block (a mail
    // store flushes each message before its reply), so as many sessions as there are workers
    // make progress at once. 20 storing sessions took 1.8x the messages with 32 as with 5, and
    // 64 or keeping all 32 from the start gained nothing more (bench/RESULTS.md).
    int FMinThreadCount = 1;
    int FMaxThreadCount = 32;
    bool FInitializeCOM = false;
    std::atomic<int> FIdleTime{60000};
};

}  // namespace qn
