/*
 * Drives the client side of a TLS session through OpenSSL, one round per Handshake call, with
 * AData carrying the peer's bytes in and the reply out. The first call builds credentials and
 * context; later calls continue until the session is ready. If the server asks for a certificate,
 * the callback suspends the engine, and Handshake either returns to the caller for one or applies
 * the list it was given and resumes. Shutdown rearms the first-call setup.
 */
#include <cctype>

#include "crypto/Certificate.h"
#include "crypto/CryptApi.h"
#include "tls/SspiError.h"
#include "tls/TlsSspi.h"

namespace qn {

namespace {

// A name worth sending as server name indication: letters, digits, dots and dashes, not a number.
bool IsHostName(const std::string& AName) {
    // 253 characters is the longest a DNS name can be in text form.
    if (AName.empty() || AName.size() > 253) return false;
    bool letter = false;
    for (unsigned char c : AName) {
        if (std::isalpha(c)) letter = true;
        else if (!std::isdigit(c) && c != '.' && c != '-') return false;
    }
    return letter;
}

}  // namespace

TqnTlsClientSspi::TqnTlsClientSspi() : TqnTlsSspi(false), FTargetName(DefaultTargetName()) {}

int TqnTlsClientSspi::ClientCertificateCallback(SSL* ASsl, X509** ACertificate, EVP_PKEY** AKey) {
    auto* self = static_cast<TqnTlsClientSspi*>(SSL_get_app_data(ASsl));
    if (!self->FCertificateDecided) {
        self->FCertificateRequested = true;
        return -1;  // suspend the handshake until the application has answered
    }
    // Returning 0 continues the handshake without a client certificate.
    if (!self->FClientCertificate || !self->FClientKey) return 0;
    // OpenSSL takes over one reference to each object it is handed, so both counts are raised to
    // keep the members' own references valid.
    X509_up_ref(self->FClientCertificate.get());
    EVP_PKEY_up_ref(self->FClientKey.get());
    *ACertificate = self->FClientCertificate.get();
    *AKey = self->FClientKey.get();
    return 1;
}

bool TqnTlsClientSspi::ApplyClientCertificates(TqnCertificateList* AExtraCerts) {
    const int count = AExtraCerts ? AExtraCerts->Count() : 0;
    FClientCertificate.reset();
    FClientKey.reset();
    // Searches from the end and stops at the first certificate with a usable private key. With
    // three entries and keys on 0 and 2, entry 2 becomes the client certificate and entries 0 and
    // 1 go into the chain.
    for (int i = count - 1; i >= 0 && !FClientKey; --i) {
        TqnCertificate* cert = AExtraCerts->Items(i);
        if (!cert) continue;
        try {
            if (auto key = cert->PrivateKey()) {
                // The reset below adopts a reference, so one is taken first; the list keeps its
                // own.
                X509_up_ref(cert->X509Cert());
                FClientCertificate.reset(cert->X509Cert());
                FClientKey = std::move(key);
                for (int j = 0; j < count; ++j) {
                    if (j == i || !AExtraCerts->Items(j)) continue;
                    if (SSL_add1_chain_cert(FContext.get(), AExtraCerts->Items(j)->X509Cert()) != 1) {
                        SetLastCryptErrorFromOpenSsl();
                        RaiseCryptError("SSL_add1_chain_cert");
                    }
                }
            }
        } catch (const EqnException&) {
            // An unreadable key container leaves this certificate out.
        }
    }
    FCredentialCertificateCount = count;
    // Set even when no key was found. Otherwise the callback would suspend again and the loop in
    // Handshake would not move on.
    FCertificateDecided = true;
    return FClientKey != nullptr;
}

TqnTlsState TqnTlsClientSspi::Handshake(TqnStream& AData, TqnCertificateList* AExtraCerts, bool AForce) {
    TqnTlsCredential credential = BuildCredential();
    if (FFirstCall) {
        AcquireCredentials(nullptr, true, SECPKG_CRED_OUTBOUND, credential);
        SSL_CTX_set_client_cert_cb(FCredentials.get(), ClientCertificateCallback);
        CreateContext();
        // Every target name is checked against the server's certificate; only host names
        // are also sent as server name indication.
        FTargetHost = FTargetName;
        if (IsHostName(FTargetName) && SSL_set_tlsext_host_name(FContext.get(), FTargetName.c_str()) != 1) {
            SetLastCryptErrorFromOpenSsl();
            RaiseCryptError("SSL_set_tlsext_host_name");
        }
        FFirstCall = false;
        FCertificateRequested = false;
        FCertificateDecided = false;
        FVerified = false;
        // A new session has received nothing yet, so leftover content must not reach the engine as
        // input.
        AData.SetSize(0);
        AData.SetPosition(0);
    }
    FStatus = sec::SEC_I_CONTINUE_NEEDED;
    for (;;) {
        if (FCertificateRequested && !FCertificateDecided) {
            const bool none = !AExtraCerts || AExtraCerts->Count() == 0;
            // An empty list first sends the caller away to find a certificate. Calling again with
            // AForce set goes on without one.
            if (none && !AForce) {
                FStatus = sec::SEC_I_INCOMPLETE_CREDENTIALS;
                return tsNeedCertificate;
            }
            ApplyClientCertificates(AExtraCerts);
        }
        const TqnRound round = RunHandshakeRound(AData);
        // The callback has just set FCertificateRequested, so the next pass takes the branch
        // above.
        if (round == TqnRound::rdNeedCertificate) continue;
        if (round == TqnRound::rdIncomplete) {
            FStatus = sec::SEC_E_INCOMPLETE_MESSAGE;
            return tsIncompleteHandshake;
        }
        if (round == TqnRound::rdToken) return tsTokenReady;
        break;
    }
    // Handshake complete: judge the server's certificate.
    FStatus = sec::SEC_E_OK;
    TakePeerCertificate();
    VerifyPeerChain(true);
    // FStatus was set to SEC_E_OK before the checks, so any other value now comes from them. The
    // verdict is kept in FVerified; the returned state does not carry it.
    FVerified = FStatus == sec::SEC_E_OK;
    // AData may still hold a last handshake message to send, so carried records are handed over
    // only when it is empty; otherwise they stay in FCarry.
    if (AData.Size() == 0 && !FCarry.empty()) {
        // Application records that came with the server's last message.
        AData.Write(FCarry.data(), static_cast<std::int64_t>(FCarry.size()));
        AData.SetPosition(0);
        FCarry.clear();
        return tsReadyWithData;
    }
    return tsReady;
}

TqnTlsState TqnTlsClientSspi::Shutdown(TqnStream& AOutput) {
    // The next Handshake will acquire credentials and create a context afresh.
    FFirstCall = true;
    return CloseSession(AOutput);
}

}  // namespace qn
