#include "tls/TlsContextFactory.h"

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "crypto/Certificate.h"
#include "crypto/CryptApi.h"
#include "tls/SspiError.h"
#include "tls/TlsServerIdentities.h"

namespace qn {

namespace {

bool IsSelfSigned(X509* ACert) { return X509_check_issued(ACert, ACert) == X509_V_OK; }

// TLS 1.2 suites: forward secrecy (ECDHE) and authenticated encryption only (AES-GCM,
// ChaCha20-Poly1305), in the order the server prefers them.
constexpr const char* kDefaultSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.0 and 1.1 know none of those; when the flags really offer them, these follow last.
constexpr const char* kOlderProtocolSuites =
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:AES128-SHA:AES256-SHA";

// A setting the TLS library refused: the crypt error with the library's text.
[[noreturn]] void RaiseSettingError(const char* AName) {
    SetLastCryptErrorFromOpenSsl();
    RaiseCryptError(AName);
}

// Session tickets of a shared context are sealed with the keys of the server's cache.
int TicketKeyCallback(SSL* ASsl, unsigned char* AName, unsigned char* AIv, EVP_CIPHER_CTX* ACipher, EVP_MAC_CTX* AMac,
                      int AEncrypt) {
    const auto* session = static_cast<const TqnTlsSspi*>(SSL_get_app_data(ASsl));
    TqnTlsCredentialCache* cache = session ? session->CredentialCache() : nullptr;
    if (!cache) return AEncrypt ? -1 : 0;
    TqnTlsTicketKeys& keys = cache->TicketKeys();
    return AEncrypt ? keys.Encrypt(AName, AIv, ACipher, AMac) : keys.Decrypt(AName, AIv, ACipher, AMac);
}

// The certificate that signs for us (the last one with a private key) and the chain around it.
// Further certificates with keys are identities of their own for the names they carry; then
// each chain is made of the issuers of its certificate only.
struct TqnChosenCertificates {
    X509* Leaf = nullptr;
    EvpPkeyPtr Key;
    std::vector<X509*> Chain;
    std::vector<TqnServerIdentity> Others;
};

TqnChosenCertificates ChooseCertificates(const std::vector<TqnCertificate*>& ACertificates, bool ASendRoot) {
    TqnChosenCertificates chosen;
    int leafIndex = -1;
    for (int i = static_cast<int>(ACertificates.size()) - 1; i >= 0 && leafIndex < 0; --i) {
        if (!ACertificates[static_cast<std::size_t>(i)]) continue;
        try {
            if (auto key = ACertificates[static_cast<std::size_t>(i)]->PrivateKey()) {
                chosen.Key = std::move(key);
                leafIndex = i;
            }
        } catch (const EqnException&) {
            // An unreadable key container leaves this certificate without a key.
        }
    }
    if (leafIndex < 0) return chosen;
    chosen.Leaf = ACertificates[static_cast<std::size_t>(leafIndex)]->X509Cert();
    std::vector<X509*> pool;
    for (int i = 0; i < leafIndex; ++i) {
        TqnCertificate* cert = ACertificates[static_cast<std::size_t>(i)];
        if (!cert) continue;
        EvpPkeyPtr key;
        try {
            key = cert->PrivateKey();
        } catch (const EqnException&) {
        }
        if (!key) {
            pool.push_back(cert->X509Cert());
            continue;
        }
        X509_up_ref(cert->X509Cert());
        chosen.Others.push_back({X509Ptr(cert->X509Cert()), std::move(key), {}});
    }
    if (!chosen.Others.empty()) {
        for (int i = leafIndex + 1; i < static_cast<int>(ACertificates.size()); ++i)
            if (ACertificates[static_cast<std::size_t>(i)]) pool.push_back(ACertificates[static_cast<std::size_t>(i)]->X509Cert());
        chosen.Chain = IssuerChain(chosen.Leaf, pool, ASendRoot);
        for (auto& other : chosen.Others)
            for (X509* issuer : IssuerChain(other.Leaf.get(), pool, ASendRoot)) {
                X509_up_ref(issuer);
                other.Chain.emplace_back(issuer);
            }
        return chosen;
    }
    for (int i = 0; i < static_cast<int>(ACertificates.size()); ++i) {
        TqnCertificate* cert = ACertificates[static_cast<std::size_t>(i)];
        if (i == leafIndex || !cert) continue;
        if (!ASendRoot && IsSelfSigned(cert->X509Cert())) continue;
        chosen.Chain.push_back(cert->X509Cert());
    }
    return chosen;
}

}  // namespace

TqnTlsContextFactory::TqnContext TqnTlsContextFactory::Acquire(const TqnTlsSettings& ASettings,
                                                               const TqnTlsCredential& ACredential,
                                                               const std::string& APackage, bool AInbound,
                                                               TqnTlsCredentialCache* ACache,
                                                               SSL_CTX_keylog_cb_func AKeyLog) {
    ERR_clear_error();
    if (APackage != cSecurityPackages[0] && APackage != cSecurityPackages[1])
        RaiseSspiError(sec::SEC_E_SECPKG_NOT_FOUND, cSspiAcquireCredentialsError);
    TqnContext result;
    TqnTlsCredentialCache::TqnKey key;
    bool cacheable = AInbound && ACache && !ACredential.Certificates.empty();
    if (cacheable) {
        for (TqnCertificate* certificate : ACredential.Certificates) {
            if (!certificate) cacheable = false;
            else key.Certificates.push_back(certificate->X509Cert());
        }
        key.Flags = ACredential.Flags;
        key.TlsFlags = ASettings.TLSFlags.Bits();
        key.UseSystemTlsFlags = ASettings.UseSystemTLSFlags;
        key.MinProtocolVersion = ASettings.MinProtocolVersion;
    }
    if (cacheable) {
        if (SSL_CTX* shared = ACache->Find(key)) {
            result.Context.reset(shared);
            result.CertificateCount = static_cast<int>(ACredential.Certificates.size());
            return result;
        }
    }
    TqnSslCtxPtr ctx(SSL_CTX_new(AInbound ? TLS_server_method() : TLS_client_method()));
    if (!ctx) RaiseSspiError(sec::SEC_E_INSUFFICIENT_MEMORY, cSspiAcquireCredentialsError);
    Configure(ctx.get(), ASettings, ACredential, AInbound, cacheable, AKeyLog);

    if (!ACredential.Certificates.empty()) {
        TqnChosenCertificates chosen =
            ChooseCertificates(ACredential.Certificates, (ACredential.Flags & SCH_SEND_ROOT_CERT) != 0);
        bool ok = chosen.Leaf != nullptr && SSL_CTX_use_certificate(ctx.get(), chosen.Leaf) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx.get(), chosen.Key.get()) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
        for (X509* extra : chosen.Chain)
            if (ok) ok = SSL_CTX_add1_chain_cert(ctx.get(), extra) == 1;
        if (ok && !chosen.Others.empty()) ok = AttachServerIdentities(ctx.get(), std::move(chosen.Others));
        if (!ok) {
            ERR_clear_error();
            RaiseSspiError(sec::SEC_E_NO_CREDENTIALS, cSspiAcquireCredentialsError);
        }
        result.CertificateCount = static_cast<int>(ACredential.Certificates.size());
    } else if (AInbound) {
        // A server cannot authenticate itself without a certificate.
        RaiseSspiError(sec::SEC_E_NO_CREDENTIALS, cSspiAcquireCredentialsError);
    }
    if (cacheable) ACache->Add(key, ctx.get());
    result.Context = std::move(ctx);
    return result;
}

void TqnTlsContextFactory::Configure(SSL_CTX* ACtx, const TqnTlsSettings& ASettings, const TqnTlsCredential& ACredential,
                                     bool AInbound, bool AShared, SSL_CTX_keylog_cb_func AKeyLog) {
    const TqnTlsProtocolRange range = TlsFlagsToProtocolRange(ASettings.TLSFlags, AInbound);
    std::uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | range.NoOptions;
    // The server's order of suites wins, so a client cannot pick the weakest one both know.
    if (AInbound) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
    // Tickets need keys that outlive one session; a context of its own has none.
    if (AInbound && !AShared) options |= SSL_OP_NO_TICKET;
    if ((SSL_CTX_set_options(ACtx, options) & options) != options) RaiseSettingError("SSL_CTX_set_options");
    if (range.MinVersion != 0 && SSL_CTX_set_min_proto_version(ACtx, range.MinVersion) != 1)
        RaiseSettingError("SSL_CTX_set_min_proto_version");
    // A floor only ever raises the lowest version.
    if (ASettings.MinProtocolVersion > SSL_CTX_get_min_proto_version(ACtx) &&
        SSL_CTX_set_min_proto_version(ACtx, ASettings.MinProtocolVersion) != 1)
        RaiseSettingError("SSL_CTX_set_min_proto_version");
    if (range.MaxVersion != 0 && SSL_CTX_set_max_proto_version(ACtx, range.MaxVersion) != 1)
        RaiseSettingError("SSL_CTX_set_max_proto_version");
    // Without the system policy, the versions the flags ask for are really offered; the
    // library refuses TLS 1.0 and 1.1 above security level 0, and they need the older suites.
    const bool olderProtocols = !ASettings.UseSystemTLSFlags && range.MinVersion != 0 && range.MinVersion < TLS1_2_VERSION;
    const bool strong = (ACredential.Flags & SCH_USE_STRONG_CRYPTO) != 0;
    if (olderProtocols) SSL_CTX_set_security_level(ACtx, 0);
    if (strong) SSL_CTX_set_security_level(ACtx, std::max(2, SSL_CTX_get_security_level(ACtx)));
    std::string suites = kDefaultSuites;
    if (olderProtocols && !strong) suites = suites + ":" + kOlderProtocolSuites;
    if (SSL_CTX_set_cipher_list(ACtx, suites.c_str()) != 1) RaiseSettingError("SSL_CTX_set_cipher_list");
    // Resumption works by tickets only: a server-side session cache is never looked at.
    SSL_CTX_set_session_cache_mode(ACtx, SSL_SESS_CACHE_OFF);
    if (AInbound) {
        // The traffic secrets reach the session's memory only, for the switch to our record layer.
        SSL_CTX_set_keylog_callback(ACtx, AKeyLog);
        if (SSL_CTX_set_num_tickets(ACtx, 0) != 1) RaiseSettingError("SSL_CTX_set_num_tickets");
        if (AShared && SSL_CTX_set_tlsext_ticket_key_evp_cb(ACtx, TicketKeyCallback) != 1)
            RaiseSettingError("SSL_CTX_set_tlsext_ticket_key_evp_cb");
    }
}

}  // namespace qn
