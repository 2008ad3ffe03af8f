#include "platform/MemoryTrim.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace qn {

void ReleaseFreeMemory() { ::malloc_trim(0); }

void MapLargeBlocksSeparately() {
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
}

void ReserveThreadArena(std::size_t ABytes) {
    // Blocks well below the mapping threshold come from the arena; freed newest first, they
    // merge into its top, whose pages are released but stay mapped for the next growth.
    constexpr std::size_t cBlock = 64 * 1024;
    std::vector<void*> blocks;
    blocks.reserve(ABytes / cBlock + 1);
    for (std::size_t reserved = 0; reserved < ABytes; reserved += cBlock) {
        void* block = std::malloc(cBlock);
        if (!block) break;
        blocks.push_back(block);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

}  // namespace qn
