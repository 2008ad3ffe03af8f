/*
 * Adds and takes deadlines with the standard heap algorithms; Pop, like Top, needs a heap that is
 * not empty.
 */
#include "server/DeadlineHeap.h"

#include <algorithm>

namespace qn {

void TqnDeadlineHeap::Push(const TqnEntry& AEntry) {
    FEntries.push_back(AEntry);
    std::push_heap(FEntries.begin(), FEntries.end(), Later);
}

TqnDeadlineHeap::TqnEntry TqnDeadlineHeap::Pop() {
    std::pop_heap(FEntries.begin(), FEntries.end(), Later);
    TqnEntry entry = FEntries.back();
    FEntries.pop_back();
    return entry;
}

}  // namespace qn
