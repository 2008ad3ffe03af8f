/*
 * Bundles an epoll set, an eventfd for stop requests and a timerfd, so that one epoll wait reports
 * both together with the handles added by WatchRead. The 64-bit key of each registration tells the
 * waiter what became ready. Allocation must come first; before it, the stop calls do nothing and
 * SetTimer fails. Both counters stay readable until read, so a stop or an expiry keeps being
 * reported until ClearStop or AcknowledgeTimer takes it.
 */
#include "server/NotificationWindow.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qn {
namespace {

// Serialises window creation and release across all servers of the process.
std::mutex& WindowAllocationLock() {
    static std::mutex lock;
    return lock;
}

// Resetting to -1 makes a second call harmless, so the destructor may follow an explicit release.
void CloseHandle(int& AHandle) {
    if (AHandle >= 0) ::close(AHandle);
    AHandle = -1;
}

}  // namespace

bool TqnNotificationWindow::AllocateWindowHandle() {
    std::lock_guard lock(WindowAllocationLock());
    if (FEpollFd >= 0) return true;
    FEpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    FStopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FTimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    bool ok = FEpollFd >= 0 && FStopFd >= 0 && FTimerFd >= 0;
    if (ok) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = cKeyStop;
        ok = ::epoll_ctl(FEpollFd, EPOLL_CTL_ADD, FStopFd, &event) == 0;
        event.data.u64 = cKeyTimer;
        ok = ok && ::epoll_ctl(FEpollFd, EPOLL_CTL_ADD, FTimerFd, &event) == 0;
    }
    if (!ok) {
        // The closes below may overwrite errno, which the caller reads for the cause.
        const int error = errno;
        CloseHandle(FTimerFd);
        CloseHandle(FStopFd);
        CloseHandle(FEpollFd);
        errno = error;
    }
    return ok;
}

void TqnNotificationWindow::DeallocateWindowHandle() {
    std::lock_guard lock(WindowAllocationLock());
    CloseHandle(FTimerFd);
    CloseHandle(FStopFd);
    CloseHandle(FEpollFd);
}

bool TqnNotificationWindow::WatchRead(int AHandle, std::uint64_t AKey) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = AKey;
    return ::epoll_ctl(FEpollFd, EPOLL_CTL_ADD, AHandle, &event) == 0;
}

void TqnNotificationWindow::Unwatch(int AHandle) {
    if (FEpollFd >= 0) ::epoll_ctl(FEpollFd, EPOLL_CTL_DEL, AHandle, nullptr);
}

void TqnNotificationWindow::SignalStop() {
    if (FStopFd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(FStopFd, &one, sizeof one);
}

void TqnNotificationWindow::ClearStop() {
    if (FStopFd < 0) return;
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(FStopFd, &count, sizeof count);
}

bool TqnNotificationWindow::SetTimer(int AIntervalMs) {
    if (FTimerFd < 0) {
        errno = EBADF;
        return false;
    }
    if (AIntervalMs < 10) AIntervalMs = 10;  // as a window timer's minimum
    itimerspec timerValue{};
    timerValue.it_value.tv_sec = AIntervalMs / 1000;
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    timerValue.it_value.tv_nsec = static_cast<long>(AIntervalMs % 1000) * 1000000L;
    // The same value as interval makes the timer repeat until KillTimer.
    timerValue.it_interval = timerValue.it_value;
    return ::timerfd_settime(FTimerFd, 0, &timerValue, nullptr) == 0;
}

void TqnNotificationWindow::KillTimer() {
    if (FTimerFd < 0) return;
    // A zero it_value disarms the timer. The pending expiry is taken only afterwards, so that no
    // new one can arrive in between.
    itimerspec disarmed{};
    ::timerfd_settime(FTimerFd, 0, &disarmed, nullptr);
    AcknowledgeTimer();
}

void TqnNotificationWindow::AcknowledgeTimer() {
    if (FTimerFd < 0) return;
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(FTimerFd, &count, sizeof count);
}

}  // namespace qn
