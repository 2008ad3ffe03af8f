#include "tls/Sspi.h"

#include <openssl/ssl.h>

#include "tls/SspiError.h"

namespace qn {

namespace {

const TqnSecurityFunctionTable& InstalledPackages() {
    // Immutable once built; the TLS library is the TLS provider, NTLM is ours.
    static const TqnSecurityFunctionTable table{{"Microsoft Unified Security Protocol Provider", "NTLM"}};
    return table;
}

}  // namespace

const TqnSecurityFunctionTable& TqnSspi::SecurityFunctions() {
    if (FFunctions) return *FFunctions;
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
        RaiseSspiError(cSspiLoadLibraryError);
    FFunctions = &InstalledPackages();
    return *FFunctions;
}

}  // namespace qn
