#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "platform/Export.h"
#include "server/UserConnection.h"

namespace qn QN_EXPORT {

// The live connections of one listener in accept order, keyed by their notification key, and
// how many admitted connections each client address holds. The per-address count is kept as
// connections come and go, so admitting a client costs no walk over thousands of others.
// Not locked itself: the owner's lock guards it (the server's ServerLock for the listener's).
class TqnConnectionTable {
public:
    struct TqnEntry {
        TqnUserConnectionPtr Connection;
        // The address this connection is counted under; empty until it is admitted.
        std::string CountedAddress;
    };
    using TqnEntries = std::map<std::uint64_t, TqnEntry>;

    void Add(const TqnUserConnectionPtr& AConnection);
    TqnUserConnectionPtr Find(std::uint64_t AKey) const;
    // Removes the entry of AKey only when it holds AConnection; false when it did not.
    bool Remove(std::uint64_t AKey, const TqnUserConnectionPtr& AConnection);
    // Removes and returns the newest connection (none when empty).
    TqnUserConnectionPtr TakeNewest();
    void Clear();

    // Counts AConnection under AAddress (once; a later call for it keeps the first address)
    // and returns how many listed connections that address now holds.
    int CountAddress(const TqnUserConnectionPtr& AConnection, const std::string& AAddress);
    // Connections counted under AAddress.
    int AddressCount(const std::string& AAddress) const;

    std::size_t size() const noexcept { return FEntries.size(); }
    bool empty() const noexcept { return FEntries.empty(); }
    const TqnEntries& Entries() const noexcept { return FEntries; }

private:
    void Uncount(const TqnEntry& AEntry);

    TqnEntries FEntries;
    std::unordered_map<std::string, int> FPerAddress;
};

}  // namespace qn
