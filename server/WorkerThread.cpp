#include "server/WorkerThread.h"

#include <chrono>

#include "platform/Com.h"
#include "server/ThreadPool.h"

namespace qn {

TqnWorkerThread::TqnWorkerThread(TqnThreadPool* APool) : FPool(APool) {}

TqnWorkerThread::~TqnWorkerThread() { StopAndWait(); }

void TqnWorkerThread::Start() {
    FThread = std::thread([this] {
        Execute();
        // Last touch of this object by its own thread.
        FEnded.store(true, std::memory_order_release);
    });
}

bool TqnWorkerThread::IsCurrentThread() const { return FThread.get_id() == std::this_thread::get_id(); }

void TqnWorkerThread::StopThread() {
    FTerminated = true;
    {
        std::lock_guard lock(FEventLock);
        FWorkerStopEvent = true;
    }
    FEventSignal.notify_all();
}

void TqnWorkerThread::StopAndWait() {
    StopThread();
    if (!FThread.joinable()) return;
    if (IsCurrentThread()) {
        // Freed from its own item (the pool destroyed inside one of its items): it cannot
        // wait for itself. The pool's Stop never does this.
        FThread.detach();
    } else {
        FThread.join();
    }
}

void TqnWorkerThread::AssignItem(std::unique_ptr<TqnWorkItem> AItem) {
    FItem = std::move(AItem);
    {
        std::lock_guard lock(FEventLock);
        FWorkEvent = true;
    }
    FEventSignal.notify_all();
}

void TqnWorkerThread::Execute() {
    try {
        while (!FTerminated) {
            bool retire = false;
            {
                std::unique_lock lock(FEventLock);
                const auto idleTime = std::chrono::milliseconds(FPool->IdleTime());
                if (!FEventSignal.wait_for(lock, idleTime, [this] { return FWorkerStopEvent || FWorkEvent; })) {
                    retire = true;
                } else if (FWorkerStopEvent) {
                    FWorkerStopEvent = false;
                    break;
                } else {
                    FWorkEvent = false;
                }
            }
            if (retire) {
                // Asked outside FEventLock: the pool takes PoolLock before it signals us.
                if (FPool->RetireIdleWorker(this)) break;
                continue;
            }
            RunItem();
        }
    } catch (...) {
        // A failure outside an item ends the thread; the pool still owns and joins it.
    }
}

void TqnWorkerThread::RunItem() {
    // The item was stored under PoolLock before WorkEvent was set, so it is visible here.
    if (FPassOn) FPool->PassOnWaitingItem(this);
    TqnWorkItem* item = FItem.get();
    if (item) {
        try {
            FPool->DoRunWorkItem(item, this);
            item->Execute(this);
            FPool->DoFinishWorkItem(item, this, Terminated());
        } catch (...) {
            // Items report their own failures; the worker goes on serving.
        }
    }
    FPool->WorkerFinished(this);
}

TqnWorkerThreadCom::~TqnWorkerThreadCom() {
    // End the thread while this class's body can still run.
    StopAndWait();
}

void TqnWorkerThreadCom::Execute() {
    CoInitialize();
    TqnWorkerThread::Execute();
    CoUninitialize();
}

}  // namespace qn
