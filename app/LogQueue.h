#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qn {

// Log lines on their way from server threads to the one thread that shows them, in the order
// they were pushed. It keeps the newest ACapacity lines: a reader that falls behind loses the
// oldest, as a capped log view would anyway. Any thread may Push; the reader calls TakeAll.
// FLock guards FLines.
class TqnLogQueue {
public:
    explicit TqnLogQueue(std::size_t ACapacity) : FCapacity(ACapacity) {}

    // True when the queue was empty before: the reader has to be woken for this line.
    bool Push(std::string ALine);
    std::vector<std::string> TakeAll();

private:
    const std::size_t FCapacity;
    std::mutex FLock;
    std::deque<std::string> FLines;
};

}  // namespace qn
