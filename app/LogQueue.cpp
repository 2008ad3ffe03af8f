/*
 * Passes log lines between threads under one lock, with Push telling its caller when the reader
 * needs waking.
 */
#include "app/LogQueue.h"

#include <iterator>

namespace qn {

bool TqnLogQueue::Push(std::string ALine) {
    std::lock_guard lock(FLock);
    const bool wasEmpty = FLines.empty();
    FLines.push_back(std::move(ALine));
    if (FLines.size() > FCapacity) FLines.pop_front();
    return wasEmpty;
}

std::vector<std::string> TqnLogQueue::TakeAll() {
    std::lock_guard lock(FLock);
    // Moves the strings out, so no text is copied under the lock.
    std::vector<std::string> lines(std::make_move_iterator(FLines.begin()), std::make_move_iterator(FLines.end()));
    FLines.clear();
    return lines;
}

}  // namespace qn
