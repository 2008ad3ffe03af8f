/*
 * Passes requests from posting threads to the listener through a locked list and an eventfd that
 * wakes it. Post queues and signals, Take empties both, and Close makes later posts fail.
 */
#include "server/ListenerRequests.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/TickCount.h"

namespace qn {

std::uint32_t TqnListenerRequests::Now() const { return FClock ? FClock() : GetTickCount(); }

bool TqnListenerRequests::Open() {
    std::lock_guard lock(FLock);
    if (FOpen) return true;
    FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FOpen = FWakeFd >= 0;
    return FOpen;
}

void TqnListenerRequests::Close() {
    std::vector<TqnRequest> dropped;
    {
        std::lock_guard lock(FLock);
        FOpen = false;
        dropped.swap(FPending);
        if (FWakeFd >= 0) ::close(FWakeFd);
        FWakeFd = -1;
    }
    // Actions are freed outside the lock: what they hold may post again.
}

bool TqnListenerRequests::Post(TqnRequest ARequest) {
    std::lock_guard lock(FLock);
    if (!FOpen) return false;
    FPending.push_back(std::move(ARequest));
    // One wake-up stands for everything posted until the listener takes it.
    if (FPending.size() == 1) {
        // Any nonzero count makes the eventfd readable.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(FWakeFd, &one, sizeof one);
    }
    return true;
}

std::vector<TqnListenerRequests::TqnRequest> TqnListenerRequests::Take() {
    std::vector<TqnRequest> taken;
    std::lock_guard lock(FLock);
    // The count is reset and the list emptied under one lock, so the next Post finds an empty list
    // and signals again. After Close there is no handle to read.
    if (FWakeFd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(FWakeFd, &count, sizeof count);
    }
    taken.swap(FPending);
    return taken;
}

}  // namespace qn
