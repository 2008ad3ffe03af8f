#pragma once

namespace qn {

// Gives memory that is free inside the process back to the system. The allocator keeps what
// a large message used in its arenas otherwise, and an idle server stays at its peak.
void ReleaseFreeMemory();

}  // namespace qn
