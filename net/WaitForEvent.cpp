#include "net/WaitForEvent.h"

#include <algorithm>

#include "net/SocketError.h"
#include "platform/MessagePump.h"
#include "platform/TickCount.h"

namespace qn {
namespace {

// How long one wait lasts before the pump or the other event gets a look.
constexpr int kSliceMs = 10;

}  // namespace

bool WaitForEvent(TqnAutoResetEvent* AEvent, TqnAutoResetEvent* AOtherEvent, std::uint32_t AStartTick,
                  bool ANoMessages, int ATimeOut) {
    const std::uint32_t begin = GetTickCount();
    const bool sliced = AOtherEvent != nullptr || !ANoMessages;
    if (!sliced) {
        if (AEvent->Wait(ATimeOut < 0 ? -1 : ATimeOut)) return true;
        RaiseSocketError(cSocketTimeoutError);
    }
    for (;;) {
        int slice = kSliceMs;
        if (ATimeOut >= 0) {
            const auto spent = static_cast<std::int64_t>(TicksSince(begin));
            slice = static_cast<int>(std::clamp<std::int64_t>(ATimeOut - spent, 0, kSliceMs));
        }
        // The first event wins when both are set, as in a wait on a list of handles.
        if (AEvent->Wait(AOtherEvent ? 0 : slice)) return true;
        if (AOtherEvent && AOtherEvent->Wait(slice)) return false;
        if (!ANoMessages && PumpMessages()) {
            if (ATimeOut >= 0 && TicksSince(AStartTick) > static_cast<std::uint32_t>(ATimeOut))
                RaiseSocketError(cSocketTimeoutError);
            return false;
        }
        if (ATimeOut >= 0 && TicksSince(begin) >= static_cast<std::uint32_t>(ATimeOut))
            RaiseSocketError(cSocketTimeoutError);
    }
}

}  // namespace qn
