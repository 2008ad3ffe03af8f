#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// The listener's deadlines, nearest first: the next check of a connection's time-outs or a
// deferred action. Due times are millisecond ticks compared by their signed distance, so the
// counter's wrap-around is harmless while deadlines lie within 24 days of each other. Not
// locked: only the listener thread uses it.
class TqnDeadlineHeap {
public:
    struct TqnEntry {
        std::uint32_t Due = 0;
        // The connection's notification key.
        std::uint64_t Key = 0;
        // The deferred action's number; 0 for a check of the connection's time-outs.
        std::uint64_t Action = 0;
    };

    void Push(const TqnEntry& AEntry);
    bool Empty() const noexcept { return FEntries.empty(); }
    std::size_t Size() const noexcept { return FEntries.size(); }
    const TqnEntry& Top() const { return FEntries.front(); }
    TqnEntry Pop();
    void Clear() noexcept { FEntries.clear(); }
    // Drops the entries ADrop picks, and restores the order: for entries left behind by
    // connections that closed or planned anew, which are otherwise only met when due.
    template <typename TDrop>
    void RemoveIf(TDrop ADrop) {
        std::erase_if(FEntries, ADrop);
        std::make_heap(FEntries.begin(), FEntries.end(), Later);
    }

    // True when ATick is at or past ADue.
    static bool Reached(std::uint32_t ADue, std::uint32_t ATick) { return static_cast<std::int32_t>(ATick - ADue) >= 0; }

private:
    static bool Later(const TqnEntry& A, const TqnEntry& B) { return static_cast<std::int32_t>(A.Due - B.Due) > 0; }

    std::vector<TqnEntry> FEntries;
};

}  // namespace qn
