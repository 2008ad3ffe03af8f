#include "app/ServerCounters.h"

namespace qn {

void TqnServerCounters::MessageStored(const std::string& AMailbox, std::int64_t ASize) {
    const auto size = static_cast<std::uint64_t>(ASize < 0 ? 0 : ASize);
    FMessagesStored.fetch_add(1, std::memory_order_relaxed);
    FBytesStored.fetch_add(size, std::memory_order_relaxed);
    std::lock_guard lock(FMailboxLock);
    auto& counts = FMailboxes[AMailbox];
    ++counts.Messages;
    counts.Bytes += size;
}

std::map<std::string, TqnServerCounters::TqnMailboxCounts> TqnServerCounters::Mailboxes() const {
    std::lock_guard lock(FMailboxLock);
    return FMailboxes;
}

}  // namespace qn
