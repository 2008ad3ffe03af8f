#pragma once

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
// demand and trimmed back at the next QueueWorkItem; items beyond the limit wait in a FIFO.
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

    // Takes ownership of AItem; it runs as soon as a worker is free.
    void QueueWorkItem(std::unique_ptr<TqnWorkItem> AItem);
    // Drops every waiting item and ends all workers; returns when every worker has ended.
    void Stop();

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

    // Both need PoolLock held.
    TqnWorkerThread* FindIdleWorker() const;
    void HandOutWaitingItem();
    // Called by a worker after it freed its item.
    void WorkerFinished(TqnWorkerThread* AThread);

    mutable std::mutex FPoolLock;
    std::vector<std::unique_ptr<TqnWorkerThread>> FThreads;
    std::deque<std::unique_ptr<TqnWorkItem>> FQueue;
    int FMinThreadCount = 1;
    int FMaxThreadCount = 5;
    bool FInitializeCOM = false;
};

}  // namespace qn
