#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <openssl/evp.h>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// The keys that protect the TLS 1.2 session tickets of one server. A new key takes over every
// RotationInterval; the one before it still opens tickets, so a ticket stays usable for at
// most two intervals and a stolen key opens no ticket older than that.
// FLock guards the keys; any thread may call.
class TqnTlsTicketKeys {
public:
    // Seconds on any scale; the system clock unless a test sets its own.
    using TqnClock = std::function<std::int64_t()>;

    TqnTlsTicketKeys();
    TqnTlsTicketKeys(const TqnTlsTicketKeys&) = delete;
    TqnTlsTicketKeys& operator=(const TqnTlsTicketKeys&) = delete;
    ~TqnTlsTicketKeys();

    std::chrono::seconds RotationInterval() const;
    void SetRotationInterval(std::chrono::seconds AValue);
    void SetClock(TqnClock AClock);

    // The work of OpenSSL's ticket key callback. Encrypt: fills AName and AIv and keys both
    // contexts with the current key (1, or -1 on failure). Decrypt: keys them with the key
    // named AName: 1 for the current key, 2 for the previous one (the client gets a new
    // ticket), 0 when no key of that name is kept (the client gets a full handshake).
    int Encrypt(unsigned char* AName, unsigned char* AIv, EVP_CIPHER_CTX* ACipher, EVP_MAC_CTX* AMac);
    int Decrypt(const unsigned char* AName, const unsigned char* AIv, EVP_CIPHER_CTX* ACipher, EVP_MAC_CTX* AMac);

    static constexpr std::chrono::seconds kDefaultRotationInterval{12 * 60 * 60};
    static constexpr std::size_t kNameSize = 16;

private:
    struct TqnKey {
        std::array<unsigned char, kNameSize> Name{};
        std::array<unsigned char, 32> CipherKey{};
        std::array<unsigned char, 32> MacKey{};
        std::int64_t Created = 0;
    };
    // Makes the keys fit the clock's time; false when no new key could be made.
    bool RotateLocked(std::int64_t ANow);
    static bool NewKey(TqnKey& AKey, std::int64_t ANow);
    static bool Apply(const TqnKey& AKey, const unsigned char* AIv, EVP_CIPHER_CTX* ACipher, EVP_MAC_CTX* AMac,
                      bool AEncrypt);
    static void Wipe(TqnKey& AKey);

    mutable std::mutex FLock;
    std::chrono::seconds FRotationInterval = kDefaultRotationInterval;
    TqnClock FClock;
    std::optional<TqnKey> FCurrent;
    std::optional<TqnKey> FPrevious;
};

}  // namespace qn
