#pragma once

#include <cstddef>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Gives memory that is free inside the process back to the system. The allocator keeps what
// a large message used in its arenas otherwise, and an idle server stays at its peak.
void ReleaseFreeMemory();

// Process-wide, once: blocks of 1 MiB and more are mapped on their own and unmapped when
// freed. Without it the allocator raises that threshold after the first large block, and the
// buffers of later messages stay in the worker threads' arenas, which trimming cannot shrink.
void MapLargeBlocksSeparately();

// Makes room for about ABytes of small blocks in the calling thread's allocator arena at
// once. A thread's own arena grows a page at a time, each step a change of the mapping: the
// listener, which allocates every new connection, paid one per two clients. The room is
// given back as free pages at once, so it costs no resident memory.
void ReserveThreadArena(std::size_t ABytes);

}  // namespace qn
