/*
 * Keeps connections in an ordered map and, beside it, a counter per client address. An entry
 * remembers the address it was counted under, so removing it lowers the same counter that
 * CountAddress raised. Remove and TakeNewest both uncount before erasing, which keeps the two maps
 * in step.
 */
#include "server/ConnectionTable.h"

#include <iterator>

namespace qn {

void TqnConnectionTable::Add(const TqnUserConnectionPtr& AConnection) {
    // A key already present keeps its old entry; emplace does not replace it.
    FEntries.emplace(AConnection->NotificationKey(), TqnEntry{AConnection, {}});
}

TqnUserConnectionPtr TqnConnectionTable::Find(std::uint64_t AKey) const {
    auto it = FEntries.find(AKey);
    return it == FEntries.end() ? nullptr : it->second.Connection;
}

bool TqnConnectionTable::Remove(std::uint64_t AKey, const TqnUserConnectionPtr& AConnection) {
    auto it = FEntries.find(AKey);
    if (it == FEntries.end() || it->second.Connection != AConnection) return false;
    Uncount(it->second);
    FEntries.erase(it);
    return true;
}

TqnUserConnectionPtr TqnConnectionTable::TakeNewest() {
    if (FEntries.empty()) return nullptr;
    // The greatest key is taken as the newest, so keys must rise in accept order.
    auto newest = std::prev(FEntries.end());
    TqnUserConnectionPtr connection = std::move(newest->second.Connection);
    Uncount(newest->second);
    FEntries.erase(newest);
    return connection;
}

void TqnConnectionTable::Clear() {
    FEntries.clear();
    FPerAddress.clear();
}

int TqnConnectionTable::CountAddress(const TqnUserConnectionPtr& AConnection, const std::string& AAddress) {
    auto it = FEntries.find(AConnection->NotificationKey());
    // A connection not listed here is never counted; the caller just gets the address's current
    // count.
    if (it == FEntries.end() || it->second.Connection != AConnection) return AddressCount(AAddress);
    TqnEntry& entry = it->second;
    if (entry.CountedAddress.empty() && !AAddress.empty()) {
        entry.CountedAddress = AAddress;
        ++FPerAddress[AAddress];
    }
    return AddressCount(entry.CountedAddress.empty() ? AAddress : entry.CountedAddress);
}

int TqnConnectionTable::AddressCount(const std::string& AAddress) const {
    auto it = FPerAddress.find(AAddress);
    return it == FPerAddress.end() ? 0 : it->second;
}

void TqnConnectionTable::Uncount(const TqnEntry& AEntry) {
    if (AEntry.CountedAddress.empty()) return;
    auto it = FPerAddress.find(AEntry.CountedAddress);
    if (it == FPerAddress.end()) return;
    // Dropping counters that reach zero keeps the map from growing with every address ever seen.
    if (--it->second <= 0) FPerAddress.erase(it);
}

}  // namespace qn
