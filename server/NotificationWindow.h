#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Readiness notifications of one listener thread: an epoll set that stands in for the hidden
// message window, with a stop event (eventfd) and a one-shot-per-check session timer
// (timerfd) registered in it. Creation and release are serialised process-wide. No lock of
// its own: the listener thread uses it; SignalStop comes from others under the listener's
// FWindowLock.
class TqnNotificationWindow {
public:
    static constexpr std::uint64_t cKeyStop = 2;
    static constexpr std::uint64_t cKeyTimer = 3;
    static constexpr std::uint64_t cKeyRequests = 4;
    // The listening sockets: cFirstListenKey + their index.
    static constexpr std::uint64_t cFirstListenKey = 64;
    static constexpr std::uint64_t cMaxListenSockets = 64;
    // Connection keys start here and are never reused by a window.
    static constexpr std::uint64_t cFirstConnectionKey = cFirstListenKey + cMaxListenSockets;

    TqnNotificationWindow() = default;
    TqnNotificationWindow(const TqnNotificationWindow&) = delete;
    TqnNotificationWindow& operator=(const TqnNotificationWindow&) = delete;
    ~TqnNotificationWindow() { DeallocateWindowHandle(); }

    // Creates the epoll set, stop event and timer; false (errno set) on failure.
    bool AllocateWindowHandle();
    void DeallocateWindowHandle();
    bool Allocated() const { return FEpollFd >= 0; }

    int Handle() const { return FEpollFd; }
    // Registers a handle with read interest; false (errno set) on failure.
    bool WatchRead(int AHandle, std::uint64_t AKey);
    void Unwatch(int AHandle);

    // Thread-safe; nothing happens once the window is gone.
    void SignalStop();
    void ClearStop();
    // Arms the timer to fire after AIntervalMs (at least 10 ms); false (errno set) on failure.
    bool SetTimer(int AIntervalMs);
    void KillTimer();
    // Takes the timer's expiry count so that it stops reporting.
    void AcknowledgeTimer();

private:
    int FEpollFd = -1;
    int FStopFd = -1;
    int FTimerFd = -1;
};

}  // namespace qn
