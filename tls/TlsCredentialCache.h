#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include <openssl/ssl.h>

#include "crypto/OpenSslTypes.h"
#include "platform/Export.h"
#include "tls/TlsTicketKeys.h"

namespace qn QN_EXPORT {

// Server credentials shared by the sessions of one server: building them (a TLS context and
// the private key read from its container) costs more than the rest of a handshake.
// Entries are keyed by the certificates and the settings they were built from; they hold a
// reference to each certificate, so a key never matches a different certificate.
// The cache also stands for its server in session resumption: its id separates the server's
// sessions from any other's, and its ticket keys protect the server's session tickets.
// FLock guards the entries; Id and TicketKeys need no lock. Any thread.
class TqnTlsCredentialCache {
public:
    struct TqnKey {
        std::vector<X509*> Certificates;
        std::uint32_t Flags = 0;
        std::uint8_t TlsFlags = 0;
        bool UseSystemTlsFlags = true;
        int MinProtocolVersion = 0;
        friend bool operator==(const TqnKey&, const TqnKey&) = default;
    };

    TqnTlsCredentialCache();
    TqnTlsCredentialCache(const TqnTlsCredentialCache&) = delete;
    TqnTlsCredentialCache& operator=(const TqnTlsCredentialCache&) = delete;
    ~TqnTlsCredentialCache();

    // A new reference to the credentials built for AKey, or nullptr.
    SSL_CTX* Find(const TqnKey& AKey);
    // Keeps a reference of its own to ACredentials.
    void Add(const TqnKey& AKey, SSL_CTX* ACredentials);
    void Clear();
    int Count() const;

    static constexpr std::size_t kIdSize = 16;
    // Random, fixed for the life of the cache.
    const std::array<unsigned char, kIdSize>& Id() const noexcept { return FId; }
    TqnTlsTicketKeys& TicketKeys() noexcept { return FTicketKeys; }

private:
    struct TqnEntry {
        TqnKey Key;
        std::vector<X509Ptr> Held;
        SSL_CTX* Credentials;
    };
    static constexpr std::size_t kMaxEntries = 16;

    mutable std::mutex FLock;
    std::vector<TqnEntry> FEntries;
    std::array<unsigned char, kIdSize> FId{};
    TqnTlsTicketKeys FTicketKeys;
};

}  // namespace qn
