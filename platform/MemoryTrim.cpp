#include "platform/MemoryTrim.h"

#include <malloc.h>

#include <mutex>

namespace qn {

void ReleaseFreeMemory() { ::malloc_trim(0); }

void MapLargeBlocksSeparately() {
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
}

}  // namespace qn
