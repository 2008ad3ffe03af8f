#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// An event that releases one waiter per Set and then resets itself.
class TqnAutoResetEvent {
public:
    explicit TqnAutoResetEvent(bool AInitiallySet = false) : FSignalled(AInitiallySet) {}
    TqnAutoResetEvent(const TqnAutoResetEvent&) = delete;
    TqnAutoResetEvent& operator=(const TqnAutoResetEvent&) = delete;

    void Set() {
        {
            std::lock_guard lock(FMutex);
            FSignalled = true;
        }
        FCondition.notify_one();
    }

    void Reset() {
        std::lock_guard lock(FMutex);
        FSignalled = false;
    }

    // Waits until set; ATimeOutMs < 0 waits without limit. True when the event was set.
    bool Wait(int ATimeOutMs = -1) {
        std::unique_lock lock(FMutex);
        if (ATimeOutMs < 0) {
            FCondition.wait(lock, [this] { return FSignalled; });
        } else if (!FCondition.wait_for(lock, std::chrono::milliseconds(ATimeOutMs), [this] { return FSignalled; })) {
            return false;
        }
        FSignalled = false;
        return true;
    }

private:
    std::mutex FMutex;
    std::condition_variable FCondition;
    bool FSignalled;
};

}  // namespace qn
