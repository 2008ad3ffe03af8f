#pragma once

#include <cstdint>
#include <string>

#include <openssl/x509.h>

#include "tls/TlsSettings.h"

namespace qn {

// What the check of a peer's chain found: 0 or the platform's CERT_E_* / SEC_E_* number, and
// what made it fail when the number alone does not say it.
struct TqnPeerVerdict {
    std::int32_t Status = 0;
    std::string Detail;
};

// Checks a peer's certificate chain against the system's trust store and the settings'
// trusted certificates, for a client (AServerAuth false) or a server (true: with the target
// name and the relaxations of IgnoredCertErrors). Stateless; any thread.
class TqnTlsPeerVerifier {
public:
    // ALeaf nullptr: no certificate (SEC_E_NO_CREDENTIALS). Raises EqnSSPIError when the
    // check itself cannot run.
    static TqnPeerVerdict Verify(X509* ALeaf, STACK_OF(X509) * AChain, const TqnTlsSettings& ASettings,
                                 bool AServerAuth, const std::string& ATargetHost);
};

}  // namespace qn
