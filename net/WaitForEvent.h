#pragma once

#include <cstdint>

#include "platform/AutoResetEvent.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// Waits for AEvent or AOtherEvent (may be nullptr) for at most ATimeOut ms (-1: no limit).
// Unless ANoMessages, the installed message pump runs between short wait slices; after it ran,
// more than ATimeOut ms since AStartTick raises "Timeout error occured" (-1), and the call
// returns false so the caller can loop. A wait that runs out raises -1 as well.
// Returns true exactly when AEvent ended the wait.
bool WaitForEvent(TqnAutoResetEvent* AEvent, TqnAutoResetEvent* AOtherEvent, std::uint32_t AStartTick,
                  bool ANoMessages, int ATimeOut);

}  // namespace qn
