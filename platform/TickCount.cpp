/*
 * Builds monotonic milliseconds in 64 bits, then keeps the low 32, wrapping after about 49.7 days.
 */
#include "platform/TickCount.h"

#include <ctime>

namespace qn {

std::uint32_t GetTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

}  // namespace qn
