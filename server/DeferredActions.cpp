/*
 * Keeps delayed actions in a heap and one timerfd set for its front entry. Add pushes an entry and
 * sets the timer anew when the front's due tick changed; TakeDue drains the timer, moves the due
 * entries out and arms it for the next. The actions run outside the queue's lock, through work
 * items that hand them to the server.
 */
#include "server/DeferredActions.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "net/SocketError.h"
#include "server/TcpServer.h"

namespace qn {

namespace {

// Signed: an entry whose due tick has passed is due, across the counter's wrap-around.
bool DueBy(std::uint32_t ADue, std::uint32_t ANow) { return static_cast<std::int32_t>(ADue - ANow) <= 0; }

}  // namespace

TqnDeferredActions::TqnDeferredActions() {
    FTimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (FTimerFd < 0) RaiseLastSocketError();
}

TqnDeferredActions::~TqnDeferredActions() {
    if (FTimerFd >= 0) ::close(FTimerFd);
}

void TqnDeferredActions::SetTimer(std::uint64_t ANanoseconds) {
    // The zeroed interval makes the timer one-shot. 1500000000 ns becomes 1 s and 500000000 ns.
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ANanoseconds / 1000000000u);
    spec.it_value.tv_nsec = static_cast<long>(ANanoseconds % 1000000000u);
    ::timerfd_settime(FTimerFd, 0, &spec, nullptr);  // all zero: off
}

void TqnDeferredActions::ArmLocked(std::uint32_t ANow) {
    if (FQueue.empty()) {
        if (FArmed) SetTimer(0);
        FArmed = false;
        return;
    }
    const std::uint32_t due = FQueue.front().Due;
    if (FArmed && FArmedDue == due) return;
    // Due 5 at ANow 0xFFFFFFFB gives 10 ms, since the subtraction wraps.
    const auto remaining = static_cast<std::int32_t>(due - ANow);
    // At least a nanosecond: a zero time would switch the timer off.
    SetTimer(remaining > 0 ? static_cast<std::uint64_t>(remaining) * 1000000u : 1u);
    FArmed = true;
    FArmedDue = due;
}

namespace {

// std::push_heap keeps the largest first; the earliest due (then the oldest) must be.
template <typename TEntry>
bool Later(const TEntry& A, const TEntry& B) {
    if (A.Due != B.Due) return !DueBy(A.Due, B.Due);
    // Equal ticks fall back to the serial, which keeps the order of adding.
    return A.Serial > B.Serial;
}

}  // namespace

void TqnDeferredActions::Add(const TqnUserConnectionPtr& AConnection, std::uint32_t ANow, std::uint32_t ADelayMs,
                             TqnConnectionAction AAction) {
    std::lock_guard lock(FLock);
    FQueue.push_back({ANow + ADelayMs, FNextSerial++, AConnection, std::move(AAction)});
    std::push_heap(FQueue.begin(), FQueue.end(), Later<TqnEntry>);
    ArmLocked(ANow);
}

std::vector<TqnDeferredActions::TqnDue> TqnDeferredActions::TakeDue(std::uint32_t ANow) {
    std::uint64_t expirations = 0;
    // The handle does not block, so the loop ends once the expiry count is taken; left unread, the
    // handle would stay readable.
    while (::read(FTimerFd, &expirations, sizeof expirations) > 0) {
    }
    std::vector<TqnDue> due;
    std::lock_guard lock(FLock);
    FArmed = false;  // it went off, or is about to be set anew
    while (!FQueue.empty() && DueBy(FQueue.front().Due, ANow)) {
        std::pop_heap(FQueue.begin(), FQueue.end(), Later<TqnEntry>);
        // pop_heap has moved the front entry to the back, so it can be moved out before pop_back.
        due.push_back({std::move(FQueue.back().Connection), std::move(FQueue.back().Action)});
        FQueue.pop_back();
    }
    ArmLocked(ANow);
    return due;
}

void TqnDeferredActions::FireNow() {
    std::lock_guard lock(FLock);
    SetTimer(1);
    // Makes the next ArmLocked set the timer again instead of relying on FArmedDue.
    FArmed = false;
}

void TqnDeferredActions::Clear() {
    // Declared before the lock, so the actions are destroyed after FLock is released.
    std::vector<TqnEntry> gone;
    std::lock_guard lock(FLock);
    gone.swap(FQueue);
    SetTimer(0);
    FArmed = false;
}

std::size_t TqnDeferredActions::Count() const {
    std::lock_guard lock(FLock);
    return FQueue.size();
}

void TqnDeferredWorkItem::Execute(TqnWorkerThread* /*AThread*/) { FServer->RunDeferredAction(FConnection, FAction); }

}  // namespace qn
