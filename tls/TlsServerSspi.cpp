#include <algorithm>

#include <openssl/rand.h>

#include "crypto/Certificate.h"
#include "crypto/CryptApi.h"
#include "tls/SspiError.h"
#include "tls/TlsSspi.h"

namespace qn {

namespace {
// The client's certificate is judged after the handshake (QueryRemoteCertificate).
int AcceptAnyClient(int, X509_STORE_CTX*) { return 1; }
}  // namespace

TqnTlsServerSspi::TqnTlsServerSspi() : TqnTlsSspi(true) {}

TqnTlsState TqnTlsServerSspi::Handshake(TqnStream& AData, TqnCertificateList* AExtraCerts, bool AForce) {
    TqnTlsCredential credential = BuildCredential();
    if (FNewHandshake) {
        if (!AcquireCredentials(AExtraCerts, AForce, SECPKG_CRED_INBOUND, credential)) return tsNeedCertificate;
        CreateContext();
        // The context lives from here: it keeps the bytes of an incomplete message.
        FNewHandshake = false;
        SetSessionIdContext();
        if (RequireClientCertificate()) SSL_set_verify(FContext.get(), SSL_VERIFY_PEER, AcceptAnyClient);
        FVerified = false;
        FPeerChecked = false;
    }
    FStatus = sec::SEC_I_CONTINUE_NEEDED;
    switch (RunHandshakeRound(AData)) {
        case TqnRound::rdIncomplete:
            // The message is not complete: the next call starts this round again with more bytes.
            FStatus = sec::SEC_E_INCOMPLETE_MESSAGE;
            return tsIncompleteHandshake;
        case TqnRound::rdToken:
            FNewHandshake = false;
            return tsTokenReady;
        case TqnRound::rdNeedCertificate:  // only clients are asked for certificates
        case TqnRound::rdComplete:
            break;
    }
    FNewHandshake = false;
    FStatus = sec::SEC_E_OK;
    if (RequireClientCertificate() && !FPeerChecked) QueryRemoteCertificate();
    FVerified = !RequireClientCertificate() || FStatus == sec::SEC_E_OK;
    SwitchToRecordLayer();
    return tsReady;
}

void TqnTlsServerSspi::SetSessionIdContext() {
    constexpr std::size_t kIdSize = TqnTlsCredentialCache::kIdSize;
    unsigned char context[kIdSize + 1];
    if (FCredentialCache) {
        std::copy(FCredentialCache->Id().begin(), FCredentialCache->Id().end(), context);
    } else if (RAND_bytes(context, kIdSize) != 1) {  // a session of its own resumes nowhere
        SetLastCryptErrorFromOpenSsl();
        RaiseCryptError("RAND_bytes");
    }
    context[kIdSize] = RequireClientCertificate() ? 1 : 0;
    if (SSL_set_session_id_context(FContext.get(), context, sizeof context) != 1) {
        SetLastCryptErrorFromOpenSsl();
        RaiseCryptError("SSL_set_session_id_context");
    }
}

void TqnTlsServerSspi::QueryRemoteCertificate() {
    // Once the engine has gone, the certificate and its verdict taken at the handshake stand.
    if (OwnsRecordLayer() && FPeerChecked) return;
    X509* leaf = FContext ? SSL_get0_peer_certificate(FContext.get()) : nullptr;
    FStatus = leaf ? sec::SEC_E_OK : sec::SEC_E_NO_CREDENTIALS;
    CheckTlsStatus(FStatus, FStatus);
    TakePeerCertificate();
    FPeerChecked = true;
    VerifyPeerChain(false);
}

TqnTlsState TqnTlsServerSspi::Shutdown(TqnStream& AOutput) {
    FNewHandshake = true;
    return CloseSession(AOutput);
}

}  // namespace qn
