/*
 * Holds one process-wide hook, copied under a mutex but run outside it, so the hook may itself
 * call SetMessagePump or PumpMessages.
 */
#include "platform/MessagePump.h"

#include <mutex>

namespace qn {
namespace {

std::mutex gPumpLock;
TqnMessagePump gPump;

}  // namespace

void SetMessagePump(TqnMessagePump APump) {
    std::lock_guard lock(gPumpLock);
    gPump = std::move(APump);
}

bool PumpMessages() {
    TqnMessagePump pump;
    {
        std::lock_guard lock(gPumpLock);
        pump = gPump;
    }
    if (!pump) return false;
    pump();
    return true;
}

}  // namespace qn
