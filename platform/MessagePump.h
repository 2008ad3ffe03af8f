#pragma once

#include <functional>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// A hook that lets a long wait on a front end's thread keep that front end alive (a window
// passes its event processing). Waits call it between short slices; without a hook they
// simply block. Installed once by the front end before it starts servers.
using TqnMessagePump = std::function<void()>;

void SetMessagePump(TqnMessagePump APump);
// True when a pump is installed; runs it once.
bool PumpMessages();

}  // namespace qn
