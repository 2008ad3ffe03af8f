#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "tls/TlsSettings.h"
#include "tls/TlsSspi.h"

namespace qn {

// Makes the TLS context (SSL_CTX) that a session's credentials stand for: protocol range,
// suites and options from the settings, certificate, key and chain from the credential
// description. A server's contexts come from its cache when one was made before for the same
// certificates and settings, so the private key is read once, not per handshake.
// Stateless; the cache guards itself. Any thread.
class TqnTlsContextFactory {
public:
    struct TqnSslCtxDeleter {
        void operator()(SSL_CTX* ACtx) const noexcept { SSL_CTX_free(ACtx); }
    };
    using TqnSslCtxPtr = std::unique_ptr<SSL_CTX, TqnSslCtxDeleter>;

    struct TqnContext {
        TqnSslCtxPtr Context;
        // How many certificates the credentials were acquired from.
        int CertificateCount = 0;
    };

    // Raises EqnSSPIError with a SEC_E_* status (the text of AcquireCredentials as fallback).
    // AKeyLog receives a server's traffic secrets (for the switch to our record layer).
    static TqnContext Acquire(const TqnTlsSettings& ASettings, const TqnTlsCredential& ACredential,
                              const std::string& APackage, bool AInbound, TqnTlsCredentialCache* ACache,
                              SSL_CTX_keylog_cb_func AKeyLog);

private:
    static void Configure(SSL_CTX* ACtx, const TqnTlsSettings& ASettings, const TqnTlsCredential& ACredential,
                          bool AInbound, bool AShared, SSL_CTX_keylog_cb_func AKeyLog);
};

}  // namespace qn
