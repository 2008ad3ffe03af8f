#include "server/ThreadPool.h"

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
}

bool TqnThreadPool::InitializeCOM() const {
    std::lock_guard lock(FPoolLock);
    return FInitializeCOM;
}

void TqnThreadPool::SetInitializeCOM(bool AValue) {
    std::lock_guard lock(FPoolLock);
    FInitializeCOM = AValue;
}

int TqnThreadPool::ThreadCount() const {
    std::lock_guard lock(FPoolLock);
    return static_cast<int>(FThreads.size());
}

int TqnThreadPool::QueueCount() const {
    std::lock_guard lock(FPoolLock);
    return static_cast<int>(FQueue.size());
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

    std::lock_guard lock(FPoolLock);
    TqnWorkerThread* worker = FindIdleWorker();
    if (!worker && static_cast<int>(FThreads.size()) < FMaxThreadCount) worker = CreateWorkerThread();
    if (worker) {
        worker->AssignItem(std::move(AItem));
    } else {
        FQueue.push_back(std::move(AItem));
    }
    while (static_cast<int>(FThreads.size()) < FMinThreadCount) CreateWorkerThread();
    // Trim idle workers beyond the minimum; they only wait for their events, so the joins
    // under the lock are short.
    for (auto i = static_cast<int>(FThreads.size()) - 1; i >= FMinThreadCount; --i) {
        if (FThreads[i]->Busy()) continue;
        std::unique_ptr<TqnWorkerThread> idle = std::move(FThreads[i]);
        FThreads.erase(FThreads.begin() + i);
        idle->StopAndWait();
    }
}

void TqnThreadPool::HandOutWaitingItem() {
    if (FQueue.empty()) return;
    TqnWorkerThread* worker = FindIdleWorker();
    if (!worker && static_cast<int>(FThreads.size()) < FMaxThreadCount) worker = CreateWorkerThread();
    if (!worker) return;
    std::unique_ptr<TqnWorkItem> item = std::move(FQueue.front());
    FQueue.pop_front();
    worker->AssignItem(std::move(item));
}

void TqnThreadPool::WorkerFinished(TqnWorkerThread* AThread) {
    std::unique_ptr<TqnWorkItem> done;
    {
        std::lock_guard lock(FPoolLock);
        done = std::move(AThread->FItem);
    }
    done.reset();  // outside the lock: freeing an item may release a connection

    std::lock_guard lock(FPoolLock);
    if (AThread->Terminated()) {
        AThread->FBusy = false;
        return;
    }
    // Still busy here, so the next item goes to another idle worker or a new one.
    HandOutWaitingItem();
    AThread->FBusy = false;
    // Everyone else is busy and the limit is reached: rather than sit idle beside waiting
    // work until some other item ends, take the next one ourselves.
    if (!FQueue.empty()) {
        std::unique_ptr<TqnWorkItem> item = std::move(FQueue.front());
        FQueue.pop_front();
        AThread->AssignItem(std::move(item));
    }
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
        }
        thread->StopAndWait();
    }
}

}  // namespace qn
