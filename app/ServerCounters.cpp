/*
 * Counts stored messages and bytes, in total and per mailbox, taking each recently seen path once.
 */
#include "app/ServerCounters.h"

namespace qn {

bool TqnServerCounters::FileStored(const std::string& APath, const std::string& AMailbox, std::int64_t ASize) {
    // A negative size counts as 0 bytes, though the message itself still counts.
    const auto size = static_cast<std::uint64_t>(ASize < 0 ? 0 : ASize);
    std::lock_guard lock(FMailboxLock);
    if (!FRecent.insert(APath).second) return false;
    FRecentOrder.push_back(APath);
    if (FRecentOrder.size() > cRecentPaths) {
        // Set and queue shrink together; a path forgotten here would count again.
        FRecent.erase(FRecentOrder.front());
        FRecentOrder.pop_front();
    }
    FMessagesStored.fetch_add(1, std::memory_order_relaxed);
    FBytesStored.fetch_add(size, std::memory_order_relaxed);
    auto& counts = FMailboxes[AMailbox];
    ++counts.Messages;
    counts.Bytes += size;
    return true;
}

std::map<std::string, TqnServerCounters::TqnMailboxCounts> TqnServerCounters::Mailboxes() const {
    std::lock_guard lock(FMailboxLock);
    return FMailboxes;
}

}  // namespace qn
