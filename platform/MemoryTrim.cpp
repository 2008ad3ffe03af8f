#include "platform/MemoryTrim.h"

#include <malloc.h>

namespace qn {

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace qn
