#include "tls/TlsHandshakeWatch.h"

#include <algorithm>

namespace qn {

TqnTlsHandshakeWatch::TqnTlsHandshakeWatch(TqnExpired AOnExpired) : FOnExpired(std::move(AOnExpired)) {}

TqnTlsHandshakeWatch::~TqnTlsHandshakeWatch() { Stop(); }

void TqnTlsHandshakeWatch::Watch(const TqnUserConnectionPtr& AConnection, std::chrono::milliseconds ATimeOut) {
    if (!AConnection || ATimeOut.count() <= 0) return;
    std::lock_guard lock(FLock);
    const TqnClock::time_point deadline = TqnClock::now() + ATimeOut;
    FEntries.push_back({deadline, AConnection});
    std::push_heap(FEntries.begin(), FEntries.end(), Later);
    if (!FThread.joinable()) {
        FStopping = false;
        FThread = std::thread([this] { Run(); });
    }
    // The thread sleeps until the nearest deadline: only a new nearest one needs it awake
    // (with one time-out for all, every handshake but the first after a quiet spell is later).
    if (FEntries.size() == 1 || FEntries.front().Deadline == deadline) FChanged.notify_one();
}

void TqnTlsHandshakeWatch::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(FLock);
        FStopping = true;
        FEntries.clear();
        thread = std::move(FThread);
    }
    FChanged.notify_one();
    if (thread.joinable()) thread.join();
}

void TqnTlsHandshakeWatch::Run() {
    std::unique_lock lock(FLock);
    while (!FStopping) {
        if (FEntries.empty()) {
            FChanged.wait(lock);
            continue;
        }
        // A copy: the entries may move while the lock is released.
        const TqnClock::time_point nearest = FEntries.front().Deadline;
        if (FChanged.wait_until(lock, nearest) == std::cv_status::no_timeout) continue;
        std::vector<TqnUserConnectionPtr> expired;
        const auto now = TqnClock::now();
        while (!FEntries.empty() && FEntries.front().Deadline <= now) {
            std::pop_heap(FEntries.begin(), FEntries.end(), Later);
            if (auto connection = FEntries.back().Connection.lock()) expired.push_back(std::move(connection));
            FEntries.pop_back();
        }
        lock.unlock();
        for (const auto& connection : expired) FOnExpired(connection);
        expired.clear();  // the last references may go here, outside the lock
        lock.lock();
    }
}

}  // namespace qn
