#include "tls/TlsSspi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include "crypto/Certificate.h"
#include "crypto/CryptApi.h"
#include "tls/SslStatus.h"
#include "tls/SspiError.h"
#include "tls/TlsServerIdentities.h"

namespace qn {

namespace {

constexpr std::int32_t kMaxRecordPlaintext = 16384;
// Longest record body the protocol allows (TLS 1.2 ciphertext: 2^14 + 2048).
constexpr std::size_t kMaxRecordBody = 16384 + 2048;

// Length of the record at the start of AData: 0 while it is incomplete. A header that is no
// TLS record header counts as everything, so that the engine sees the bytes and reports it.
std::size_t FirstRecord(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 5) return 0;
    if (AData[0] < 20 || AData[0] > 24 || AData[1] != 3) return ASize;
    const std::size_t length = (static_cast<std::size_t>(AData[3]) << 8) | AData[4];
    if (length > kMaxRecordBody) return ASize;
    return ASize < length + 5 ? 0 : length + 5;
}

// Number of leading bytes of AData that form whole records.
std::size_t CompleteRecords(const std::uint8_t* AData, std::size_t ASize) {
    std::size_t offset = 0;
    while (offset < ASize) {
        const std::size_t record = FirstRecord(AData + offset, ASize - offset);
        if (record == 0) break;
        offset += record;
    }
    return offset;
}

std::string ReadAll(TqnStream& AStream, std::int64_t AFrom) {
    std::string data;
    const std::int64_t size = AStream.Size();
    if (size > AFrom) {
        data.resize(static_cast<std::size_t>(size - AFrom));
        AStream.SetPosition(AFrom);
        std::int64_t done = 0;
        while (done < static_cast<std::int64_t>(data.size())) {
            const std::int64_t n = AStream.Read(data.data() + done, static_cast<std::int64_t>(data.size()) - done);
            if (n <= 0) break;
            done += n;
        }
        data.resize(static_cast<std::size_t>(done));
    }
    return data;
}

// Replaces the content of AStream by AData, rewound.
void Replace(TqnStream& AStream, std::string_view AData) {
    AStream.SetSize(0);
    AStream.SetPosition(0);
    if (!AData.empty()) AStream.Write(AData.data(), static_cast<std::int64_t>(AData.size()));
    AStream.SetPosition(0);
}

bool IsSelfSigned(X509* ACert) { return X509_check_issued(ACert, ACert) == X509_V_OK; }

// Relaxations of the server-certificate check (client), from IgnoredCertErrors.
int IgnoreSelectedErrors(int AOk, X509_STORE_CTX* AContext) {
    if (AOk) return 1;
    const auto* mask = static_cast<const std::uint8_t*>(X509_STORE_CTX_get_app_data(AContext));
    if (!mask) return 0;
    if ((*mask & 0x20) != 0) return 1;
    const int status = X509ErrorToStatus(X509_STORE_CTX_get_error(AContext));
    if ((*mask & 0x01) && status == sec::CERT_E_CN_NO_MATCH) return 1;
    if ((*mask & 0x02) && status == sec::CERT_E_EXPIRED) return 1;
    if ((*mask & 0x04) && (status == sec::CRYPT_E_NO_REVOCATION_CHECK || status == sec::CRYPT_E_REVOCATION_OFFLINE))
        return 1;
    if ((*mask & 0x08) && (status == sec::CERT_E_UNTRUSTEDROOT || status == sec::CERT_E_CHAINING)) return 1;
    if ((*mask & 0x10) && status == sec::CERT_E_WRONG_USAGE) return 1;
    return 0;
}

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

struct TqnStoreDeleter {
    void operator()(X509_STORE* AStore) const noexcept { X509_STORE_free(AStore); }
};
struct TqnStoreCtxDeleter {
    void operator()(X509_STORE_CTX* AContext) const noexcept { X509_STORE_CTX_free(AContext); }
};

}  // namespace

TqnTlsSspi::TqnTlsSspi(bool AServer) : FServer(AServer) { FPackageIndex = FindPackage(); }

TqnTlsSspi::~TqnTlsSspi() {
    FreePeerCertificate();
    FreeContext();
    FreeCredentials();
}

int TqnTlsSspi::FindPackage() {
    const auto& packages = SecurityFunctions().Packages;
    int best = -1;
    for (const auto& installed : packages) {
        for (int i = 0; i < static_cast<int>(std::size(cSecurityPackages)); ++i) {
            if (installed == cSecurityPackages[i]) {
                if (best < 0 || i < best) best = i;
                break;
            }
        }
    }
    if (best < 0) RaiseSspiError(cSspiPackageNotFound);
    return best;
}

void TqnTlsSspi::SetPackage(const std::string& AName) { FSecurityPackage = AName; }

std::string TqnTlsSspi::GetPackageName() const {
    const auto first = FSecurityPackage.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) return FSecurityPackage;
    return cSecurityPackages[FPackageIndex];
}

TqnTlsCredential TqnTlsSspi::BuildCredential() const {
    TqnTlsCredential credential;
    credential.Flags = FServer ? 0 : (SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION);
    if (FSendRootCertificate) credential.Flags |= SCH_SEND_ROOT_CERT;
    if (FUseStrongCryptoAlgorithms) credential.Flags |= SCH_USE_STRONG_CRYPTO;
    credential.EnabledProtocols = TlsFlagsToProtocolBits(FTLSFlags, FServer);
    return credential;
}

namespace {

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

bool TqnTlsSspi::AcquireCredentials(TqnCertificateList* AExtraCerts, bool AForce, int ACredentialUse,
                                    TqnTlsCredential& ACredential) {
    FreeCredentials();
    const int count = AExtraCerts ? AExtraCerts->Count() : 0;
    if (!AForce && count == 0) return false;
    ACredential.Certificates.clear();
    for (int i = 0; i < count; ++i) ACredential.Certificates.push_back(AExtraCerts->Items(i));

    ERR_clear_error();
    const std::string package = GetPackageName();
    if (package != cSecurityPackages[0] && package != cSecurityPackages[1]) {
        FStatus = sec::SEC_E_SECPKG_NOT_FOUND;
        CheckTlsStatus(FStatus, cSspiAcquireCredentialsError);
    }
    const bool inbound = ACredentialUse == SECPKG_CRED_INBOUND;
    TqnTlsCredentialCache::TqnKey key;
    bool cacheable = inbound && FCredentialCache && !ACredential.Certificates.empty();
    if (cacheable) {
        for (TqnCertificate* certificate : ACredential.Certificates) {
            if (!certificate) cacheable = false;
            else key.Certificates.push_back(certificate->X509Cert());
        }
        key.Flags = ACredential.Flags;
        key.TlsFlags = FTLSFlags.Bits();
        key.UseSystemTlsFlags = FUseSystemTLSFlags;
        key.MinProtocolVersion = FMinProtocolVersion;
    }
    if (cacheable) {
        if (SSL_CTX* shared = FCredentialCache->Find(key)) {
            FCredentials.reset(shared);
            FCredentialCertificateCount = static_cast<int>(ACredential.Certificates.size());
            FStatus = sec::SEC_E_OK;
            return true;
        }
    }
    std::unique_ptr<SSL_CTX, TqnSslCtxDeleter> ctx(SSL_CTX_new(inbound ? TLS_server_method() : TLS_client_method()));
    if (!ctx) {
        FStatus = sec::SEC_E_INSUFFICIENT_MEMORY;
        CheckTlsStatus(FStatus, cSspiAcquireCredentialsError);
    }
    ConfigureCredentials(ctx.get(), ACredential, inbound, cacheable);

    FCredentialCertificateCount = 0;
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
            FStatus = sec::SEC_E_NO_CREDENTIALS;
            CheckTlsStatus(FStatus, cSspiAcquireCredentialsError);
        }
        FCredentialCertificateCount = static_cast<int>(ACredential.Certificates.size());
    } else if (inbound) {
        // A server cannot authenticate itself without a certificate.
        FStatus = sec::SEC_E_NO_CREDENTIALS;
        CheckTlsStatus(FStatus, cSspiAcquireCredentialsError);
    }
    FStatus = sec::SEC_E_OK;
    if (cacheable) FCredentialCache->Add(key, ctx.get());
    FCredentials = std::move(ctx);
    return true;
}

void TqnTlsSspi::ConfigureCredentials(SSL_CTX* ACtx, const TqnTlsCredential& ACredential, bool AInbound,
                                      bool AShared) {
    const TqnTlsProtocolRange range = TlsFlagsToProtocolRange(FTLSFlags, AInbound);
    std::uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | range.NoOptions;
    // The server's order of suites wins, so a client cannot pick the weakest one both know.
    if (AInbound) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
    // Tickets need keys that outlive one session; a context of its own has none.
    if (AInbound && !AShared) options |= SSL_OP_NO_TICKET;
    if ((SSL_CTX_set_options(ACtx, options) & options) != options) RaiseSettingError("SSL_CTX_set_options");
    if (range.MinVersion != 0 && SSL_CTX_set_min_proto_version(ACtx, range.MinVersion) != 1)
        RaiseSettingError("SSL_CTX_set_min_proto_version");
    // A floor only ever raises the lowest version.
    if (FMinProtocolVersion > SSL_CTX_get_min_proto_version(ACtx) &&
        SSL_CTX_set_min_proto_version(ACtx, FMinProtocolVersion) != 1)
        RaiseSettingError("SSL_CTX_set_min_proto_version");
    if (range.MaxVersion != 0 && SSL_CTX_set_max_proto_version(ACtx, range.MaxVersion) != 1)
        RaiseSettingError("SSL_CTX_set_max_proto_version");
    // Without the system policy, the versions the flags ask for are really offered; the
    // library refuses TLS 1.0 and 1.1 above security level 0, and they need the older suites.
    const bool olderProtocols = !FUseSystemTLSFlags && range.MinVersion != 0 && range.MinVersion < TLS1_2_VERSION;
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
        SSL_CTX_set_keylog_callback(ACtx, KeyLogCallback);
        if (SSL_CTX_set_num_tickets(ACtx, 0) != 1) RaiseSettingError("SSL_CTX_set_num_tickets");
        if (AShared && SSL_CTX_set_tlsext_ticket_key_evp_cb(ACtx, TicketKeyCallback) != 1)
            RaiseSettingError("SSL_CTX_set_tlsext_ticket_key_evp_cb");
    }
}

void TqnTlsSspi::FeedInput(const void* AData, std::size_t ASize) {
    if (ASize == 0) return;
    if (!FContext) RaiseSettingError("BIO_write");
    FInput.Append(AData, ASize);
}

std::size_t TqnTlsSspi::BufferCapacity() const noexcept {
    const auto held = [](const std::string& AText) {
        return AText.capacity() > std::string().capacity() ? AText.capacity() : 0;
    };
    return FInput.Capacity() + FOutput.Capacity() + held(FCarry) + held(FUnsentOutput);
}

bool TqnTlsSspi::HasPendingOutput() const {
    return !FUnsentOutput.empty() || FOutput.Pending() > 0;
}

void TqnTlsSspi::TakePendingOutput(TqnStream& ADest) {
    std::string bytes = std::move(FUnsentOutput);
    FUnsentOutput.clear();
    TakeOutput(bytes);
    if (bytes.empty()) return;
    const std::int64_t position = ADest.Position();
    ADest.Seek(0, TqnSeekOrigin::soEnd);
    ADest.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    ADest.SetPosition(position);
}

std::string TqnTlsSspi::StatusText() const {
    std::string text = GetSspiErrorText(FStatus);
    if (!FStatusDetail.empty()) text += " (" + FStatusDetail + ")";
    return text;
}

void TqnTlsSspi::MessageCallback(int AWrite, int, int AContentType, const void* ABuffer, std::size_t ALength, SSL*,
                                 void* AArgument) {
    auto* session = static_cast<TqnTlsSspi*>(AArgument);
    // The engine answers each renegotiation request it refuses with this warning.
    const auto* bytes = static_cast<const unsigned char*>(ABuffer);
    if (AWrite && AContentType == SSL3_RT_ALERT && ALength >= 2 && bytes[1] == SSL_AD_NO_RENEGOTIATION)
        ++session->FRefusedRenegotiations;
    if (session->FTrafficWatch) session->FTrafficWatch->OnMessage(AWrite != 0, AContentType, ABuffer, ALength);
}

void TqnTlsSspi::KeyLogCallback(const SSL* ASsl, const char* ALine) {
    auto* session = static_cast<TqnTlsSspi*>(SSL_get_app_data(ASsl));
    if (session && session->FTrafficWatch) session->FTrafficWatch->OnKeyLogLine(ASsl, ALine);
}

void TqnTlsSspi::SwitchToRecordLayer() {
    if (!FTrafficWatch || !FContext || FRecords) return;
    SSL* ssl = FContext.get();
    if (!SSL_is_init_finished(ssl)) return;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    const auto kind = SSL_version(ssl) == TLS1_3_VERSION && cipher
                          ? TqnTlsRecordLayer::CipherOfSuite(SSL_CIPHER_get_protocol_id(cipher))
                          : std::nullopt;
    if (!kind || FTrafficWatch->Stale()) {
        FTrafficWatch.reset();  // this session stays with the engine; the secrets go now
        return;
    }
    if (!FTrafficWatch->Ready() || SSL_has_pending(ssl) || SSL_pending(ssl) > 0 || FInput.Pending() > 0 ||
        SSL_want(ssl) != SSL_NOTHING || SSL_get_shutdown(ssl) != 0 || SSL_get_key_update_type(ssl) != SSL_KEY_UPDATE_NONE)
        return;
    try {
        FRecords = std::make_unique<TqnTlsRecordLayer>(*kind, FTrafficWatch->ClientSecret(),
                                                        FTrafficWatch->ReadRecords(), FTrafficWatch->ServerSecret(),
                                                        FTrafficWatch->WriteRecords());
    } catch (const EqnSSPIError&) {
        FTrafficWatch.reset();  // keys that cannot be derived: the engine keeps the session
        return;
    }
    GetStreamSizes();  // kept for callers, who ask after the engine has gone
    TakeOutput(FUnsentOutput);
    FTrafficWatch.reset();
    FContext.reset();
}

void TqnTlsSspi::CreateContext() {
    FreeContext();
    if (!FCredentials) {
        FStatus = sec::SEC_E_INVALID_HANDLE;
        CheckTlsStatus(FStatus, FStatus);
    }
    std::unique_ptr<SSL, TqnSslDeleter> ssl(SSL_new(FCredentials.get()));
    BIO* input = FInput.NewBio();
    BIO* output = FOutput.NewBio();
    if (!ssl || !input || !output) {
        BIO_free(input);
        BIO_free(output);
        ERR_clear_error();
        FStatus = sec::SEC_E_INSUFFICIENT_MEMORY;
        CheckTlsStatus(FStatus, FStatus);
    }
    SSL_set_bio(ssl.get(), input, output);
    // An idle session needs no record buffers: without this each one keeps about 34 KB for
    // reading and writing records that may never come.
    SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_set_app_data(ssl.get(), this);
    SSL_set_msg_callback(ssl.get(), MessageCallback);
    SSL_set_msg_callback_arg(ssl.get(), this);
    if (FServer) FTrafficWatch = std::make_unique<TqnTlsTrafficWatch>();
    FRefusedRenegotiations = 0;
    FUnsentOutput.clear();
    if (FServer)
        SSL_set_accept_state(ssl.get());
    else
        SSL_set_connect_state(ssl.get());
    FContext = std::move(ssl);
}

TqnTlsState TqnTlsSspi::CloseSession(TqnStream& AOutput) {
    FVerified = false;
    TqnTlsState state = tsReady;
    if (FRecords) {
        // Records still owed (an answer to a key update) go before the close, under their keys.
        std::string token = std::move(FUnsentOutput);
        FRecords->Close(token);
        FStatus = sec::SEC_E_OK;
        if (!token.empty()) {
            Replace(AOutput, token);
            state = tsShutdownToken;
        }
    } else if (FContext && SSL_is_init_finished(FContext.get())) {
        ERR_clear_error();
        SSL_shutdown(FContext.get());
        ERR_clear_error();
        FStatus = sec::SEC_E_OK;
        std::string token;
        TakeOutput(token);
        if (!token.empty()) {
            AOutput.SetSize(0);
            AOutput.SetPosition(0);
            AOutput.Write(token.data(), static_cast<std::int64_t>(token.size()));
            AOutput.SetPosition(0);
            state = tsShutdownToken;
        }
    }
    FreeContext();
    FreeCredentials();
    return state;
}

void TqnTlsSspi::FreeContext() {
    FRecords.reset();
    FTrafficWatch.reset();
    FContext.reset();
    FInput.Clear();
    FOutput.Clear();
    FCarry.clear();
    FUnsentOutput.clear();
}

void TqnTlsSspi::FreeCredentials() {
    FCredentials.reset();
    FCredentialCertificateCount = 0;
}

void TqnTlsSspi::FreePeerCertificate() { FPeerCertificate.reset(); }

int TqnTlsSspi::ProtocolVersion() const {
    if (FRecords) return TLS1_3_VERSION;
    return FContext && SSL_is_init_finished(FContext.get()) ? SSL_version(FContext.get()) : 0;
}

void TqnTlsSspi::TakeOutput(std::string& AOut) { FOutput.ReadAll(AOut); }

void TqnTlsSspi::TakeOutput(TqnStream& ADest) {
    const std::size_t pending = FOutput.Pending();
    if (pending == 0) return;
    auto* memory = dynamic_cast<TqnMemoryStream*>(&ADest);
    if (memory && memory->Position() == memory->Size()) {
        // Straight into the destination's memory.
        std::uint8_t* room = memory->Reserve(static_cast<std::int64_t>(pending));
        memory->Commit(static_cast<std::int64_t>(FOutput.Read(room, pending)));
        return;
    }
    std::string bytes;
    TakeOutput(bytes);
    ADest.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

void TqnTlsSspi::RaiseEngineError(int ASslError, int AFallbackStatus) {
    // The TLS library's own entry names the fault best; lower layers may have queued first.
    unsigned long error = 0;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        if (error == 0 || (ERR_GET_LIB(error) != ERR_LIB_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL)) error = e;
    }
    int status = AFallbackStatus;
    if (error != 0)
        status = SslErrorToStatus(error);
    else if (ASslError == SSL_ERROR_ZERO_RETURN)
        status = sec::SEC_E_ILLEGAL_MESSAGE;  // the peer closed in the middle of the handshake
    FStatus = status;
    std::string text = error != 0 ? SslErrorText(error) : GetSspiErrorText(status);
    ERR_clear_error();
    // The fatal alert the engine wrote is owed to the peer before the connection closes.
    TakeOutput(FUnsentOutput);
    throw EqnSSPIError(text, status);
}

TqnTlsSspi::TqnRound TqnTlsSspi::RunHandshakeRound(TqnStream& AData) {
    if (!FContext) {
        FStatus = sec::SEC_E_INVALID_HANDLE;
        CheckTlsStatus(FStatus, FStatus);
    }
    // Everything received goes to the engine at once and leaves AData: the engine keeps what
    // it cannot use yet, so no byte is kept or copied twice however the peer splits its messages.
    if (auto* memory = dynamic_cast<TqnMemoryStream*>(&AData)) {
        FeedInput(memory->Memory(), static_cast<std::size_t>(memory->Size()));
    } else {
        const std::string data = ReadAll(AData, 0);
        FeedInput(data.data(), data.size());
    }
    AData.SetSize(0);
    AData.SetPosition(0);

    ERR_clear_error();
    const int result = SSL_do_handshake(FContext.get());
    std::string output = std::move(FUnsentOutput);
    FUnsentOutput.clear();
    TakeOutput(output);
    if (result == 1) {
        // Whatever follows the last handshake message is application data for Decrypt.
        if (FInput.Pending() > 0) {
            FCarry.clear();
            FInput.ReadAll(FCarry);
        }
        Replace(AData, output);
        return TqnRound::rdComplete;
    }
    const int error = SSL_get_error(FContext.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        Replace(AData, output);
        return output.empty() ? TqnRound::rdIncomplete : TqnRound::rdToken;
    }
    if (error == SSL_ERROR_WANT_X509_LOOKUP) {
        FUnsentOutput = std::move(output);  // goes out with the next round's token
        return TqnRound::rdNeedCertificate;
    }
    FUnsentOutput = std::move(output);
    RaiseEngineError(error, sec::SEC_E_INVALID_TOKEN);
}

const TqnStreamSizes& TqnTlsSspi::GetStreamSizes() {
    if (FStreamSizes.Header != 0) return FStreamSizes;
    if (!FContext || !SSL_is_init_finished(FContext.get())) {
        FStatus = sec::SEC_E_INVALID_HANDLE;
        CheckTlsStatus(FStatus, cSspiQueryPackageError);
    }
    TqnStreamSizes sizes;
    sizes.Header = 5;
    sizes.MaximumMessage = kMaxRecordPlaintext;
    sizes.Buffers = 4;
    sizes.BlockSize = 1;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(FContext.get());
    const int version = SSL_version(FContext.get());
    const EVP_CIPHER* evp = cipher ? EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher)) : nullptr;
    if (cipher && SSL_CIPHER_is_aead(cipher)) {
        // Tag at the end; TLS 1.3 adds the inner content type, TLS 1.2 GCM/CCM an explicit nonce.
        sizes.Trailer = version >= TLS1_3_VERSION ? 17 : 16;
        if (version < TLS1_3_VERSION && evp) {
            const int mode = EVP_CIPHER_get_mode(evp);
            if (mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE) sizes.Header += 8;
        }
    } else if (evp) {
        const int block = std::max(1, EVP_CIPHER_get_block_size(evp));
        const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
        sizes.BlockSize = block;
        if (block > 1 && version >= TLS1_1_VERSION) sizes.Header += block;  // explicit IV
        sizes.Trailer = (md ? EVP_MD_get_size(md) : 20) + block;
    } else {
        sizes.Trailer = 16;
    }
    FStreamSizes = sizes;
    return FStreamSizes;
}

TqnTlsState TqnTlsSspi::Encrypt(TqnStream& ASource, TqnStream& ADest, std::int32_t ACount) {
    if (FRecords) return EncryptRecords(ASource, ADest, ACount);
    const std::int64_t destPosition = ADest.Position();
    std::int64_t done = 0;
    TqnTlsState state = tsReady;
    try {
        if (!FContext || !SSL_is_init_finished(FContext.get())) {
            FStatus = sec::SEC_E_INVALID_HANDLE;
            CheckTlsStatus(FStatus, FStatus);
        }
        const std::int32_t maxMessage = GetStreamSizes().MaximumMessage;
        // Memory streams are read in place instead of through a work buffer, which lives for
        // this call only: an idle session keeps no room for the largest chunk it once sent.
        auto* memorySource = dynamic_cast<TqnMemoryStream*>(&ASource);
        std::vector<std::uint8_t> work;
        if (!memorySource) work.resize(static_cast<std::size_t>(std::min(ACount, maxMessage)));
        TakeOutput(ADest);  // anything the engine owes the peer goes first
        while (done < ACount) {
            std::int64_t piece = std::min<std::int64_t>(ACount - done, maxMessage);
            const void* data = nullptr;
            if (memorySource) {
                piece = std::min(piece, memorySource->Remaining());
                data = memorySource->Memory() + memorySource->Position();
                if (piece > 0) memorySource->Seek(piece, TqnSeekOrigin::soCurrent);
            } else {
                piece = ASource.Read(work.data(), piece);
                data = work.data();
            }
            if (piece <= 0) break;
            done += piece;
            ERR_clear_error();
            const int written = SSL_write(FContext.get(), data, static_cast<int>(piece));
            if (written <= 0) RaiseEngineError(SSL_get_error(FContext.get(), written), sec::SEC_E_INTERNAL_ERROR);
            FStatus = sec::SEC_E_OK;
            state = CheckTlsStatus(FStatus, FStatus);
            TakeOutput(ADest);
        }
    } catch (...) {
        if (ASource.Position() >= done) ASource.Seek(-done, TqnSeekOrigin::soCurrent);
        ADest.SetPosition(destPosition);
        throw;
    }
    if (ASource.Position() >= done) ASource.Seek(-done, TqnSeekOrigin::soCurrent);
    ADest.SetPosition(destPosition);
    SwitchToRecordLayer();
    return state;
}

TqnTlsState TqnTlsSspi::EncryptRecords(TqnStream& ASource, TqnStream& ADest, std::int32_t ACount) {
    const std::int64_t sourcePosition = ASource.Position();
    const std::int64_t destPosition = ADest.Position();
    try {
        // Records owed to the peer go first: an answer to a key update is sealed with the
        // keys before the ones these records get.
        if (!FUnsentOutput.empty()) {
            ADest.Write(FUnsentOutput.data(), static_cast<std::int64_t>(FUnsentOutput.size()));
            std::string().swap(FUnsentOutput);
        }
        // Memory streams are read in place; a work buffer lives for this call only.
        auto* memorySource = dynamic_cast<TqnMemoryStream*>(&ASource);
        std::vector<std::uint8_t> work;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (memorySource) {
            size = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(ACount, memorySource->Remaining())));
            data = memorySource->Memory() + memorySource->Position();
        } else if (ACount > 0) {
            work.resize(static_cast<std::size_t>(ACount));
            std::int64_t done = 0;
            while (done < ACount) {
                const std::int64_t n = ASource.Read(work.data() + done, ACount - done);
                if (n <= 0) break;
                done += n;
            }
            size = static_cast<std::size_t>(done);
            data = work.data();
        }
        auto* memoryDest = dynamic_cast<TqnMemoryStream*>(&ADest);
        if (memoryDest && memoryDest->Position() == memoryDest->Size()) {
            // Sealed straight into the destination's memory.
            const std::size_t sealed = TqnTlsRecordLayer::WrittenSize(size);
            FRecords->Write(data, size, memoryDest->Reserve(static_cast<std::int64_t>(sealed)));
            memoryDest->Commit(static_cast<std::int64_t>(sealed));
        } else {
            std::string sealed;
            FRecords->Write(data, size, sealed);
            ADest.Write(sealed.data(), static_cast<std::int64_t>(sealed.size()));
        }
    } catch (const EqnSSPIError& e) {
        FStatus = e.ErrorNumber();
        ASource.SetPosition(sourcePosition);
        ADest.SetPosition(destPosition);
        throw;
    }
    ASource.SetPosition(sourcePosition);
    ADest.SetPosition(destPosition);
    FStatus = sec::SEC_E_OK;
    return tsReady;
}

TqnTlsState TqnTlsSspi::Decrypt(TqnStream& AData, TqnStream& APlainOut, TqnStream& ARemainder) {
    const std::int64_t dataPosition = AData.Position();
    // The bytes to look at: those behind the handshake first, then AData from its position,
    // read in place when AData is in memory.
    std::string carry = std::move(FCarry);
    FCarry.clear();
    std::string joined;
    std::string_view work;
    auto* memory = dynamic_cast<TqnMemoryStream*>(&AData);
    if (carry.empty() && memory) {
        work = memory->RemainingView();
    } else {
        joined = carry + ReadAll(AData, dataPosition);
        work = joined;
    }
    AData.SetPosition(dataPosition);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(work.data());

    const std::size_t complete = work.size() < 6 ? 0 : CompleteRecords(bytes, work.size());
    if (complete == 0) {
        // Nothing whole yet: the caller keeps its bytes, we keep ours.
        FCarry = std::move(carry);
        return tsIncompleteRecord;
    }
    if (!FContext && !FRecords) {
        FCarry = std::move(carry);
        FStatus = sec::SEC_E_INVALID_HANDLE;
        CheckTlsStatus(FStatus, FStatus);
    }
    TqnTlsState state = tsReady;
    if (FRecords) {
        // The cipher context of this round's records goes with the round.
        struct TqnRoundEnd {
            TqnTlsRecordLayer& Records;
            ~TqnRoundEnd() { Records.ReleaseContexts(); }
        } roundEnd{*FRecords};
        try {
            for (std::size_t offset = 0; offset < complete;) {
                std::size_t record = FirstRecord(bytes + offset, complete - offset);
                if (record == 0) record = complete - offset;
                const auto result = FRecords->Read(bytes + offset, record, APlainOut, FUnsentOutput);
                offset += record;
                if (result == TqnTlsRecordLayer::TqnReadResult::rrClosed) {
                    // The peer's close notification: what follows it is not read any more.
                    FStatus = sec::SEC_I_CONTEXT_EXPIRED;
                    state = CheckTlsStatus(FStatus, FStatus);
                    break;
                }
            }
        } catch (const EqnSSPIError& e) {
            FStatus = e.ErrorNumber();
            throw;
        }
        return FinishDecrypt(work, complete, state, ARemainder);
    }
    char plain[kMaxRecordPlaintext];
    // One record at a time, so that a peer whose records each make the engine answer
    // (renegotiation requests) is stopped after a few, not after a whole read of them.
    for (std::size_t offset = 0; offset < complete && state != tsClosed;) {
        std::size_t record = FirstRecord(bytes + offset, complete - offset);
        if (record == 0) record = complete - offset;
        FeedInput(bytes + offset, record);
        offset += record;
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(FContext.get(), plain, sizeof plain);
            if (n > 0) {
                APlainOut.Write(plain, n);
                continue;
            }
            const int error = SSL_get_error(FContext.get(), n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
            if (error == SSL_ERROR_ZERO_RETURN) {
                // The peer's close notification: what follows it is not read any more.
                FStatus = sec::SEC_I_CONTEXT_EXPIRED;
                state = CheckTlsStatus(FStatus, FStatus);
                FInput.Clear();
                break;
            }
            RaiseEngineError(error, sec::SEC_E_DECRYPT_FAILURE);
        }
        if (FRefusedRenegotiations > kRenegotiationLimit) {
            FStatus = sec::SEC_E_ILLEGAL_MESSAGE;
            throw EqnSSPIError("The peer keeps asking for renegotiation, which is not supported", FStatus);
        }
    }
    if (state != tsClosed) SwitchToRecordLayer();
    return FinishDecrypt(work, complete, state, ARemainder);
}

TqnTlsState TqnTlsSspi::FinishDecrypt(std::string_view AWork, std::size_t AComplete, TqnTlsState AState,
                                      TqnStream& ARemainder) {
    // Copied before it is written back, since it may lie in ARemainder's own memory.
    const std::string rest(AWork.substr(AComplete));
    if (AState == tsClosed) {
        Replace(ARemainder, rest);
        return AState;
    }
    FStatus = sec::SEC_E_OK;
    if (rest.empty()) return tsReady;
    Replace(ARemainder, rest);
    return tsPartialData;
}

void TqnTlsSspi::TakePeerCertificate() {
    FreePeerCertificate();
    if (X509* leaf = FContext ? SSL_get0_peer_certificate(FContext.get()) : nullptr)
        FPeerCertificate = TqnCertificate::CreateFromX509(leaf);
}

bool TqnTlsSspi::SetExpectedName(X509_VERIFY_PARAM* AParam) {
    const char* problem = nullptr;
    if (FTargetHost.empty())
        problem = "the target name is empty";
    else if (FTargetHost.find('\0') != std::string::npos)
        problem = "the target name contains a NUL character";
    if (!problem) {
        // An address is matched against the certificate's addresses, anything else as a name.
        if (X509_VERIFY_PARAM_set1_ip_asc(AParam, FTargetHost.c_str()) == 1) return true;
        ERR_clear_error();
        if (X509_VERIFY_PARAM_set1_host(AParam, FTargetHost.data(), FTargetHost.size()) == 1) return true;
        ERR_clear_error();
        problem = "the target name cannot be checked";
    }
    FStatus = sec::SEC_E_WRONG_PRINCIPAL;
    FStatusDetail = problem;
    return false;
}

void TqnTlsSspi::VerifyPeerChain(bool AServerAuth) {
    FStatusDetail.clear();
    X509* leaf = FContext ? SSL_get0_peer_certificate(FContext.get()) : nullptr;
    if (!leaf) {
        FStatus = sec::SEC_E_NO_CREDENTIALS;
        return;
    }
    ERR_clear_error();
    std::unique_ptr<X509_STORE, TqnStoreDeleter> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, TqnStoreCtxDeleter> context(X509_STORE_CTX_new());
    auto fail = [this] {
        const int code = static_cast<int>(ERR_get_error());
        ERR_clear_error();
        RaiseSspiError(code != 0 ? sec::SEC_E_INTERNAL_ERROR : cSspiOutOfMemory, cSspiServerCredentialsError);
    };
    if (!store || !context) fail();
    // The system's trust store (hashed directory, looked up on demand) plus the application's.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (!lookup) fail();
    if (X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT) != 1) fail();
    for (int i = 0; i < FTrustedCertificates.Count(); ++i)
        if (X509_STORE_add_cert(store.get(), FTrustedCertificates.Items(i)) != 1) fail();
    ERR_clear_error();

    const std::uint8_t ignored = AServerAuth ? FIgnoredCertErrors : 0;
    if (AServerAuth) X509_STORE_set_verify_cb(store.get(), IgnoreSelectedErrors);
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, SSL_get_peer_cert_chain(FContext.get())) != 1) fail();
    if (X509_STORE_CTX_set_app_data(context.get(), const_cast<std::uint8_t*>(&ignored)) != 1 ||
        X509_STORE_CTX_set_purpose(context.get(), AServerAuth ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT) != 1)
        fail();
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;  // a certificate trusted by itself is enough
    if ((ignored & 0x04) == 0) {
        if (FCertChainFlags.Contains(TqnCertificateChainVerifyFlag::rfCheckAll))
            flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
        else if (FCertChainFlags.Contains(TqnCertificateChainVerifyFlag::rfCheckEndOnly))
            flags |= X509_V_FLAG_CRL_CHECK;
    }
    if (ignored & 0x02) flags |= X509_V_FLAG_NO_CHECK_TIME;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    if (X509_VERIFY_PARAM_set_flags(param, flags) != 1) fail();
    // Unless the caller waives the name check, a target that cannot be checked fails it.
    if (AServerAuth && (ignored & 0x21) == 0 && !SetExpectedName(param)) return;

    const int result = X509_verify_cert(context.get());
    if (result < 0) fail();
    FStatus = result == 1 ? 0 : X509ErrorToStatus(X509_STORE_CTX_get_error(context.get()));
    ERR_clear_error();
}

std::string DefaultTargetName() {
    using namespace std::chrono;
    const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.10g", seconds / 86400.0 + 25569.0);
    return buffer;
}

}  // namespace qn
