#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Milliseconds of a monotonic clock, truncated to 32 bits. Differences taken as uint32_t stay
// right across the wrap-around.
std::uint32_t GetTickCount();

inline std::uint32_t TicksSince(std::uint32_t AStartTick) { return GetTickCount() - AStartTick; }

}  // namespace qn
