#include "server/ThreadPool.h"

#include <algorithm>

namespace qn {

TqnThreadPool::TqnThreadPool() = default;

TqnThreadPool::~TqnThreadPool() { Stop(); }

int TqnThreadPool::MinThreadCount() const {
    std::lock_guard lock(FPoolLock);
    return FMinThreadCount;
}

void TqnThreadPool::SetMinThreadCount(int AValue) {
    if (AValue < 1 || AValue > 64) return;
    std::lock_guard lock(FPoolLock);
    FMinThreadCount = AValue;
}

int TqnThreadPool::MaxThreadCount() const {
    std::lock_guard lock(FPoolLock);
    return FMaxThreadCount;
}

void TqnThreadPool::SetMaxThreadCount(int AValue) {
    if (AValue < 2 || AValue > 64) return;
    std::lock_guard lock(FPoolLock);
    FMaxThreadCount = AValue;
    PublishAvailability();
}

bool TqnThreadPool::InitializeCOM() const {
    std::lock_guard lock(FPoolLock);
    return FInitializeCOM;
}

void TqnThreadPool::SetInitializeCOM(bool AValue) {
    std::lock_guard lock(FPoolLock);
    FInitializeCOM = AValue;
}

void TqnThreadPool::SetIdleTime(int AValue) {
    if (AValue >= 1) FIdleTime = AValue;
}

int TqnThreadPool::ThreadCount() const {
    std::lock_guard lock(FPoolLock);
    return static_cast<int>(FThreads.size());
}

int TqnThreadPool::QueueCount() const {
    std::lock_guard lock(FPoolLock);
    return static_cast<int>(FQueue.size());
}

bool TqnThreadPool::WorkerAvailable() const { return FAvailable.load(std::memory_order_acquire); }

bool TqnThreadPool::IsWorkerThread() const {
    std::lock_guard lock(FPoolLock);
    auto current = [](const auto& AWorker) { return AWorker->IsCurrentThread(); };
    return std::any_of(FThreads.begin(), FThreads.end(), current) ||
           std::any_of(FRetired.begin(), FRetired.end(), current);
}

void TqnThreadPool::SetBusy(TqnWorkerThread* AThread, bool ABusy) {
    if (AThread->FBusy == ABusy) return;
    AThread->FBusy = ABusy;
    FBusyCount += ABusy ? 1 : -1;
}

void TqnThreadPool::PublishAvailability() {
    const int threads = static_cast<int>(FThreads.size());
    FAvailable.store(FQueue.empty() && (FBusyCount < threads || threads < FMaxThreadCount), std::memory_order_release);
}

TqnWorkerThread* TqnThreadPool::CreateWorkerThread() {
    std::unique_ptr<TqnWorkerThread> thread;
    DoCreateWorkerThread(thread);
    if (thread && thread->Pool() != this) thread.reset();  // a worker must serve this pool
    if (!thread) {
        if (FInitializeCOM) {
            thread = std::make_unique<TqnWorkerThreadCom>(this);
        } else {
            thread = std::make_unique<TqnWorkerThread>(this);
        }
    }
    TqnWorkerThread* result = thread.get();
    FThreads.push_back(std::move(thread));
    result->Start();
    return result;
}

void TqnThreadPool::DoCreateWorkerThread(std::unique_ptr<TqnWorkerThread>& AThread) {
    if (OnCreateWorkerThread) OnCreateWorkerThread(this, AThread);
}

void TqnThreadPool::DoQueueWorkItem(TqnWorkItem* AItem) {
    if (OnQueueWorkItem) OnQueueWorkItem(this, AItem);
}

void TqnThreadPool::DoRunWorkItem(TqnWorkItem* AItem, TqnWorkerThread* AThread) {
    if (OnRunWorkItem) OnRunWorkItem(this, AItem, AThread);
}

void TqnThreadPool::DoFinishWorkItem(TqnWorkItem* AItem, TqnWorkerThread* AThread, bool ATerminated) {
    if (OnFinishWorkItem) OnFinishWorkItem(this, AItem, AThread, ATerminated);
}

TqnWorkerThread* TqnThreadPool::FindIdleWorker() const {
    for (const auto& thread : FThreads) {
        if (!thread->Busy()) return thread.get();
    }
    return nullptr;
}

void TqnThreadPool::QueueWorkItem(std::unique_ptr<TqnWorkItem> AItem) {
    if (!AItem) return;
    DoQueueWorkItem(AItem.get());

    std::vector<std::unique_ptr<TqnWorkerThread>> ended;
    {
        std::lock_guard lock(FPoolLock);
        EnqueueLocked(std::move(AItem));
        AdjustWorkerCount();
        PublishAvailability();
        if (!FRetired.empty()) ended = TakeRetiredLocked(false);
    }
    JoinWorkers(ended);
}

void TqnThreadPool::QueueWorkItems(std::vector<std::unique_ptr<TqnWorkItem>>& AItems) {
    for (const auto& item : AItems) {
        if (item) DoQueueWorkItem(item.get());
    }
    std::vector<std::unique_ptr<TqnWorkerThread>> ended;
    {
        std::lock_guard lock(FPoolLock);
        for (auto& item : AItems) {
            if (item) FQueue.push_back(std::move(item));
        }
        if (FQueue.size() > static_cast<std::size_t>(FFinishing.load())) HandOutWaitingItem();
        AdjustWorkerCount();
        PublishAvailability();
        if (!FRetired.empty()) ended = TakeRetiredLocked(false);
    }
    AItems.clear();
    JoinWorkers(ended);
}

void TqnThreadPool::EnqueueLocked(std::unique_ptr<TqnWorkItem> AItem) {
    FQueue.push_back(std::move(AItem));
    // A worker that has just finished takes the first waiting item itself when it looks at
    // the queue: as long as there are such workers for every waiting item, none is woken.
    if (FQueue.size() > static_cast<std::size_t>(FFinishing.load())) HandOutWaitingItem();
}

void TqnThreadPool::AdjustWorkerCount() {
    // Workers beyond the minimum are not trimmed here: ending and starting threads at every
    // pause of a trickle costs more than the work. They retire on their own after IdleTime.
    while (static_cast<int>(FThreads.size()) < FMinThreadCount) CreateWorkerThread();
}

bool TqnThreadPool::RetireIdleWorker(TqnWorkerThread* AThread) {
    std::lock_guard lock(FPoolLock);
    if (AThread->Terminated() || AThread->Busy()) return false;
    if (static_cast<int>(FThreads.size()) <= FMinThreadCount) return false;
    auto it = std::find_if(FThreads.begin(), FThreads.end(), [&](const auto& AEntry) { return AEntry.get() == AThread; });
    if (it == FThreads.end()) return false;
    FRetired.push_back(std::move(*it));
    FThreads.erase(it);
    PublishAvailability();
    return true;
}

std::vector<std::unique_ptr<TqnWorkerThread>> TqnThreadPool::TakeRetiredLocked(bool AAll) {
    std::vector<std::unique_ptr<TqnWorkerThread>> taken;
    for (auto it = FRetired.begin(); it != FRetired.end();) {
        TqnWorkerThread& worker = **it;
        // A worker whose thread is still running is joined later, unless all are asked for;
        // the caller's own worker never.
        if (!worker.IsCurrentThread() && (AAll || worker.Ended())) {
            taken.push_back(std::move(*it));
            it = FRetired.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void TqnThreadPool::JoinWorkers(std::vector<std::unique_ptr<TqnWorkerThread>>& AWorkers) {
    for (auto& worker : AWorkers) worker->StopAndWait();
    AWorkers.clear();
}

void TqnThreadPool::HandOutWaitingItem() {
    // A worker woken to pass items on reaches the queue soon; one such worker at a time
    // carries the whole queue to the idle workers.
    if (FQueue.empty() || FHandOutPending > 0) return;
    TqnWorkerThread* worker = FindIdleWorker();
    if (!worker && static_cast<int>(FThreads.size()) < FMaxThreadCount) worker = CreateWorkerThread();
    if (!worker) return;  // all busy: each takes a waiting item when it finishes
    std::unique_ptr<TqnWorkItem> item = std::move(FQueue.front());
    FQueue.pop_front();
    worker->FPassOn = !FQueue.empty();
    if (worker->FPassOn) ++FHandOutPending;
    SetBusy(worker, true);
    worker->AssignItem(std::move(item));
}

void TqnThreadPool::PassOnWaitingItem(TqnWorkerThread* AThread) {
    std::lock_guard lock(FPoolLock);
    AThread->FPassOn = false;
    --FHandOutPending;
    HandOutWaitingItem();
    PublishAvailability();
}

void TqnThreadPool::WorkerFinished(TqnWorkerThread* AThread) {
    // The item belongs to its worker while the worker is busy, so it is freed outside the
    // lock: freeing an item may release a connection.
    AThread->FItem.reset();

    ++FFinishing;
    std::lock_guard lock(FPoolLock);
    --FFinishing;
    if (AThread->Terminated()) {
        SetBusy(AThread, false);
        PublishAvailability();
        return;
    }
    if (!FQueue.empty()) {
        // Next in line, on this worker: it is awake already.
        std::unique_ptr<TqnWorkItem> item = std::move(FQueue.front());
        FQueue.pop_front();
        AThread->AssignItem(std::move(item));
    } else {
        SetBusy(AThread, false);
    }
    // More waiting while others are idle (or may be started): one of them carries them on.
    HandOutWaitingItem();
    PublishAvailability();
}

void TqnThreadPool::Stop() {
    std::deque<std::unique_ptr<TqnWorkItem>> dropped;
    {
        std::lock_guard lock(FPoolLock);
        dropped.swap(FQueue);
        for (auto& thread : FThreads) thread->StopThread();
    }
    dropped.clear();  // never run
    // Outside the lock: busy workers need it to finish their current item.
    for (;;) {
        std::unique_ptr<TqnWorkerThread> thread;
        {
            std::lock_guard lock(FPoolLock);
            if (FThreads.empty()) break;
            thread = std::move(FThreads.front());
            FThreads.erase(FThreads.begin());
            if (thread->IsCurrentThread()) {
                // Stopped from its own item: this worker ends once the item returns, and
                // is joined after that, never here.
                SetBusy(thread.get(), false);
                FRetired.push_back(std::move(thread));
                continue;
            }
        }
        thread->StopAndWait();
    }
    std::vector<std::unique_ptr<TqnWorkerThread>> retired;
    {
        // A worker woken to pass items on may have ended before it did.
        std::lock_guard lock(FPoolLock);
        FHandOutPending = 0;
        FBusyCount = 0;
        PublishAvailability();
        retired = TakeRetiredLocked(true);
    }
    JoinWorkers(retired);
}

}  // namespace qn
