#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "crypto/CertificateStore.h"
#include "platform/Export.h"
#include "tls/TlsFlags.h"
#include "tls/TrustedCertificates.h"

namespace qn QN_EXPORT {

// The TLS settings a server hands to its streams and they to their sessions. Shared, never
// changed once shared: a setter makes a changed copy (TqnTlsSettings::Changed), so a
// connection keeps the settings it began with and none is copied per connection.
// Immutable, hence free for any thread to read.
struct TqnTlsSettings {
    TqnTlsFlags TLSFlags = cDefaultTlsFlags;
    // True keeps the system's TLS policy (security level, protocol floor) on top of TLSFlags.
    bool UseSystemTLSFlags = true;
    // Lowest protocol version offered whatever TLSFlags allow (wire number; 0: none).
    int MinProtocolVersion = 0;
    bool SendRootCertificate = false;
    bool UseStrongCryptoAlgorithms = false;
    // Empty: the preferred package of the table.
    std::string SecurityPackage;
    // Server: ask for a client certificate, fail without one, verify its chain.
    bool RequireClientCertificate = false;
    // Certificates trusted beside the system's store when the peer's chain is checked.
    TqnTrustedCertificates TrustedCertificates;
    // Client: relaxations of the server-certificate check (bit 0 name, 1 date, 2 revocation,
    // 3 unknown authority, 4 usage, 5 all).
    std::uint8_t IgnoredCertErrors = 0;
    // Revocation checks of the peer's chain.
    TqnCertificateChainVerifyFlags CertChainFlags;

    // The defaults, shared by everything that has not been given settings of its own.
    static const std::shared_ptr<const TqnTlsSettings>& Defaults();
    // A copy of AFrom changed by AChange.
    template <class TChange>
    static std::shared_ptr<const TqnTlsSettings> Changed(const std::shared_ptr<const TqnTlsSettings>& AFrom,
                                                         TChange&& AChange) {
        auto next = std::make_shared<TqnTlsSettings>(AFrom ? *AFrom : *Defaults());
        std::forward<TChange>(AChange)(*next);
        return next;
    }
};

using TqnTlsSettingsPtr = std::shared_ptr<const TqnTlsSettings>;

}  // namespace qn
