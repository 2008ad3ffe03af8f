#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

namespace qn {

// What the server has done since the start of the process, for the metrics page: counted on the
// server's threads as things happen, read by whoever asks.
//
// Threads: any thread may count and read. The plain counters are atomic; FMailboxLock guards
// FMailboxes and the recent paths.
class TqnServerCounters {
public:
    struct TqnMailboxCounts {
        std::uint64_t Messages = 0;
        std::uint64_t Bytes = 0;
    };

    // AMailbox: the account's user name, empty for the relay folder. A file reported again
    // (a relayed message, once per recipient) counts once: false then.
    bool FileStored(const std::string& APath, const std::string& AMailbox, std::int64_t ASize);
    void StoreError() { FStoreErrors.fetch_add(1, std::memory_order_relaxed); }
    void ConnectionRefused() { FConnectionsRefused.fetch_add(1, std::memory_order_relaxed); }
    void AuthSucceeded() { FAuthSuccesses.fetch_add(1, std::memory_order_relaxed); }
    void AuthFailed() { FAuthFailures.fetch_add(1, std::memory_order_relaxed); }
    void TlsHandshakeDone() { FTlsHandshakes.fetch_add(1, std::memory_order_relaxed); }
    void TlsFailed() { FTlsFailures.fetch_add(1, std::memory_order_relaxed); }

    std::uint64_t MessagesStored() const { return FMessagesStored.load(std::memory_order_relaxed); }
    std::uint64_t BytesStored() const { return FBytesStored.load(std::memory_order_relaxed); }
    std::uint64_t StoreErrors() const { return FStoreErrors.load(std::memory_order_relaxed); }
    std::uint64_t ConnectionsRefused() const { return FConnectionsRefused.load(std::memory_order_relaxed); }
    std::uint64_t AuthSuccesses() const { return FAuthSuccesses.load(std::memory_order_relaxed); }
    std::uint64_t AuthFailures() const { return FAuthFailures.load(std::memory_order_relaxed); }
    std::uint64_t TlsHandshakes() const { return FTlsHandshakes.load(std::memory_order_relaxed); }
    std::uint64_t TlsFailures() const { return FTlsFailures.load(std::memory_order_relaxed); }
    // Per mailbox, by name ("" for the relay folder).
    std::map<std::string, TqnMailboxCounts> Mailboxes() const;

private:
    std::atomic<std::uint64_t> FMessagesStored{0};
    std::atomic<std::uint64_t> FBytesStored{0};
    std::atomic<std::uint64_t> FStoreErrors{0};
    std::atomic<std::uint64_t> FConnectionsRefused{0};
    std::atomic<std::uint64_t> FAuthSuccesses{0};
    std::atomic<std::uint64_t> FAuthFailures{0};
    std::atomic<std::uint64_t> FTlsHandshakes{0};
    std::atomic<std::uint64_t> FTlsFailures{0};
    // The reports of one file come one after the other from its delivery: the last few paths
    // are enough to know a file again.
    static constexpr std::size_t cRecentPaths = 64;

    mutable std::mutex FMailboxLock;
    std::map<std::string, TqnMailboxCounts> FMailboxes;
    std::deque<std::string> FRecentOrder;
    std::unordered_set<std::string> FRecent;
};

}  // namespace qn
