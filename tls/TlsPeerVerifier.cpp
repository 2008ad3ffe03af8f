/*
 * Runs OpenSSL's chain verification on a store and context built afresh for each call, so one
 * check leaves nothing behind for the next. Settings reach the run in two ways: as verify flags
 * fixed beforehand, and through a callback that waives chosen errors as they turn up. A peer that
 * fails comes back as a verdict with a status number, while a check that could not be carried out
 * is raised as an error.
 */
#include "tls/TlsPeerVerifier.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "tls/SslStatus.h"
#include "tls/SspiError.h"

namespace qn {

namespace {

// Relaxations of the server-certificate check (client), from IgnoredCertErrors.
int IgnoreSelectedErrors(int AOk, X509_STORE_CTX* AContext) {
    // OpenSSL calls this for passed steps too, and separately for each error. Returning 1 lets the
    // run go on, so a later error still needs its own bit.
    if (AOk) return 1;
    const auto* mask = static_cast<const std::uint8_t*>(X509_STORE_CTX_get_app_data(AContext));
    if (!mask) return 0;
    if ((*mask & 0x20) != 0) return 1;
    // The bits are compared with translated statuses: a mask of 0x0A (0x08 and 0x02) waives an
    // untrusted root, a chaining error and an expired certificate, while a wrong name still gives
    // 0.
    const int status = X509ErrorToStatus(X509_STORE_CTX_get_error(AContext));
    if ((*mask & 0x01) && status == sec::CERT_E_CN_NO_MATCH) return 1;
    if ((*mask & 0x02) && status == sec::CERT_E_EXPIRED) return 1;
    if ((*mask & 0x04) && (status == sec::CRYPT_E_NO_REVOCATION_CHECK || status == sec::CRYPT_E_REVOCATION_OFFLINE))
        return 1;
    if ((*mask & 0x08) && (status == sec::CERT_E_UNTRUSTEDROOT || status == sec::CERT_E_CHAINING)) return 1;
    if ((*mask & 0x10) && status == sec::CERT_E_WRONG_USAGE) return 1;
    return 0;
}

struct TqnStoreDeleter {
    void operator()(X509_STORE* AStore) const noexcept { X509_STORE_free(AStore); }
};
struct TqnStoreCtxDeleter {
    void operator()(X509_STORE_CTX* AContext) const noexcept { X509_STORE_CTX_free(AContext); }
};

// Puts the target name on the check; false (with what is wrong in ADetail) when it cannot be one.
bool SetExpectedName(X509_VERIFY_PARAM* AParam, const std::string& ATargetHost, std::string& ADetail) {
    const char* problem = nullptr;
    // An empty name must stop here: X509_VERIFY_PARAM_set1_host would take it as an order to drop
    // name checking and report success. A NUL would cut the name short for the address parser,
    // which gets a C string.
    if (ATargetHost.empty())
        problem = "the target name is empty";
    else if (ATargetHost.find('\0') != std::string::npos)
        problem = "the target name contains a NUL character";
    if (!problem) {
        // An address is matched against the certificate's addresses, anything else as a name.
        if (X509_VERIFY_PARAM_set1_ip_asc(AParam, ATargetHost.c_str()) == 1) return true;
        ERR_clear_error();
        if (X509_VERIFY_PARAM_set1_host(AParam, ATargetHost.data(), ATargetHost.size()) == 1) return true;
        ERR_clear_error();
        problem = "the target name cannot be checked";
    }
    ADetail = problem;
    return false;
}

}  // namespace

TqnPeerVerdict TqnTlsPeerVerifier::Verify(X509* ALeaf, STACK_OF(X509) * AChain, const TqnTlsSettings& ASettings,
                                          bool AServerAuth, const std::string& ATargetHost) {
    TqnPeerVerdict verdict;
    if (!ALeaf) {
        verdict.Status = sec::SEC_E_NO_CREDENTIALS;
        return verdict;
    }
    ERR_clear_error();
    std::unique_ptr<X509_STORE, TqnStoreDeleter> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, TqnStoreCtxDeleter> context(X509_STORE_CTX_new());
    // An empty OpenSSL error queue is taken to mean that an allocation failed. The steps below
    // rely on this call not returning.
    auto fail = [] {
        const int code = static_cast<int>(ERR_get_error());
        ERR_clear_error();
        RaiseSspiError(code != 0 ? sec::SEC_E_INTERNAL_ERROR : cSspiOutOfMemory, cSspiServerCredentialsError);
    };
    if (!store || !context) fail();
    // The system's trust store (hashed directory, looked up on demand) plus the application's.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (!lookup) fail();
    if (X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT) != 1) fail();
    for (int i = 0; i < ASettings.TrustedCertificates.Count(); ++i)
        if (X509_STORE_add_cert(store.get(), ASettings.TrustedCertificates.Items(i)) != 1) fail();
    ERR_clear_error();

    const std::uint8_t ignored = AServerAuth ? ASettings.IgnoredCertErrors : 0;
    // Has to come before X509_STORE_CTX_init, which copies the callback from the store into the
    // context.
    if (AServerAuth) X509_STORE_set_verify_cb(store.get(), IgnoreSelectedErrors);
    if (X509_STORE_CTX_init(context.get(), store.get(), ALeaf, AChain) != 1) fail();
    // The context keeps just the address of ignored, so that variable must live until
    // X509_verify_cert is done.
    if (X509_STORE_CTX_set_app_data(context.get(), const_cast<std::uint8_t*>(&ignored)) != 1 ||
        X509_STORE_CTX_set_purpose(context.get(), AServerAuth ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT) != 1)
        fail();
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;  // a certificate trusted by itself is enough
    // Bit 0x04 leaves out the CRL checks altogether, whatever CertChainFlags says. Otherwise
    // rfCheckAll wins over rfCheckEndOnly; it sets both flags because CRL_CHECK_ALL has no effect
    // without CRL_CHECK.
    if ((ignored & 0x04) == 0) {
        if (ASettings.CertChainFlags.Contains(TqnCertificateChainVerifyFlag::rfCheckAll))
            flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
        else if (ASettings.CertChainFlags.Contains(TqnCertificateChainVerifyFlag::rfCheckEndOnly))
            flags |= X509_V_FLAG_CRL_CHECK;
    }
    if (ignored & 0x02) flags |= X509_V_FLAG_NO_CHECK_TIME;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    if (X509_VERIFY_PARAM_set_flags(param, flags) != 1) fail();
    // Unless the caller waives the name check, a target that cannot be checked fails it.
    if (AServerAuth && (ignored & 0x21) == 0 && !SetExpectedName(param, ATargetHost, verdict.Detail)) {
        verdict.Status = sec::SEC_E_WRONG_PRINCIPAL;
        return verdict;
    }

    const int result = X509_verify_cert(context.get());
    if (result < 0) fail();
    // The result decides first: after a waived error the run can end with 1 while the context
    // still holds that error's code.
    verdict.Status = result == 1 ? 0 : X509ErrorToStatus(X509_STORE_CTX_get_error(context.get()));
    ERR_clear_error();
    return verdict;
}

}  // namespace qn
