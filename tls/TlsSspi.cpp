#include "tls/TlsSspi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/Certificate.h"
#include "crypto/CryptApi.h"
#include "tls/SslStatus.h"
#include "tls/SspiError.h"
#include "tls/TlsContextFactory.h"
#include "tls/TlsPeerVerifier.h"
#include "tls/TlsRecordProtection.h"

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

// A setting the TLS library refused: the crypt error with the library's text.
[[noreturn]] void RaiseSettingError(const char* AName) {
    SetLastCryptErrorFromOpenSsl();
    RaiseCryptError(AName);
}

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

void TqnTlsSspi::SetPackage(const std::string& AName) {
    if (AName != FSettings->SecurityPackage) Change([&](TqnTlsSettings& S) { S.SecurityPackage = AName; });
}

std::string TqnTlsSspi::GetPackageName() const {
    const std::string& package = FSettings->SecurityPackage;
    if (package.find_first_not_of(" \t\r\n") != std::string::npos) return package;
    return cSecurityPackages[FPackageIndex];
}

TqnTlsCredential TqnTlsSspi::BuildCredential() const {
    TqnTlsCredential credential;
    credential.Flags = FServer ? 0 : (SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION);
    if (FSettings->SendRootCertificate) credential.Flags |= SCH_SEND_ROOT_CERT;
    if (FSettings->UseStrongCryptoAlgorithms) credential.Flags |= SCH_USE_STRONG_CRYPTO;
    credential.EnabledProtocols = TlsFlagsToProtocolBits(FSettings->TLSFlags, FServer);
    return credential;
}

bool TqnTlsSspi::AcquireCredentials(TqnCertificateList* AExtraCerts, bool AForce, int ACredentialUse,
                                    TqnTlsCredential& ACredential) {
    FreeCredentials();
    const int count = AExtraCerts ? AExtraCerts->Count() : 0;
    if (!AForce && count == 0) return false;
    ACredential.Certificates.clear();
    for (int i = 0; i < count; ++i) ACredential.Certificates.push_back(AExtraCerts->Items(i));
    try {
        TqnTlsContextFactory::TqnContext context =
            TqnTlsContextFactory::Acquire(*FSettings, ACredential, GetPackageName(), ACredentialUse == SECPKG_CRED_INBOUND,
                                          FCredentialCache.get(), KeyLogCallback);
        FCredentials.reset(context.Context.release());
        FCredentialCertificateCount = context.CertificateCount;
    } catch (const EqnSSPIError& e) {
        FStatus = e.ErrorNumber();
        throw;
    }
    FStatus = sec::SEC_E_OK;
    return true;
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
    if (!FTrafficWatch || !FContext || FOwnRecordLayer) return;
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
    std::unique_ptr<TqnTlsRecordLayer> layer;
    try {
        layer = std::make_unique<TqnTlsRecordLayer>(*kind, FTrafficWatch->ClientSecret(), FTrafficWatch->ReadRecords(),
                                                    FTrafficWatch->ServerSecret(), FTrafficWatch->WriteRecords());
    } catch (const EqnSSPIError&) {
        FTrafficWatch.reset();  // keys that cannot be derived: the engine keeps the session
        return;
    }
    GetStreamSizes();  // kept for callers, who ask after the engine has gone
    TakeOutput(FUnsentOutput);
    FProtection = std::make_unique<TqnTlsOwnProtection>(std::move(layer));
    FOwnRecordLayer = true;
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
    if (FProtection) {
        // Records still owed (an answer to a key update) go before the close, under their keys.
        std::string token = std::move(FUnsentOutput);
        FProtection->Close(token);
        FStatus = sec::SEC_E_OK;
        if (!token.empty()) {
            Replace(AOutput, token);
            state = tsShutdownToken;
        }
    }
    FreeContext();
    FreeCredentials();
    return state;
}

void TqnTlsSspi::FreeContext() {
    FProtection.reset();  // before the engine it may refer to
    FOwnRecordLayer = false;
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
    if (FOwnRecordLayer) return TLS1_3_VERSION;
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
        if (!FProtection) FProtection = std::make_unique<TqnTlsEngineProtection>(*this);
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
    const std::int64_t sourcePosition = ASource.Position();
    const std::int64_t destPosition = ADest.Position();
    const auto restore = [&] {
        ASource.SetPosition(sourcePosition);
        ADest.SetPosition(destPosition);
    };
    try {
        if (!FProtection) RaiseSspiError(sec::SEC_E_INVALID_HANDLE);
        // Records owed to the peer go first: an answer to a key update is sealed with the
        // keys before the ones these records get.
        if (!FUnsentOutput.empty()) {
            ADest.Write(FUnsentOutput.data(), static_cast<std::int64_t>(FUnsentOutput.size()));
            std::string().swap(FUnsentOutput);
        }
        // Memory streams are read in place; a work buffer lives for this call only, so an idle
        // session keeps no room for the largest chunk it once sent.
        auto* memorySource = dynamic_cast<TqnMemoryStream*>(&ASource);
        std::vector<std::uint8_t> work;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (memorySource) {
            size = static_cast<std::size_t>(std::clamp<std::int64_t>(memorySource->Remaining(), 0, std::max(ACount, 0)));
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
        FProtection->Seal(data, size, ADest);
    } catch (const EqnSSPIError& e) {
        FStatus = e.ErrorNumber();
        restore();
        throw;
    } catch (...) {
        restore();
        throw;
    }
    restore();
    FStatus = sec::SEC_E_OK;
    SwitchToRecordLayer();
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
    if (!FProtection) {
        FCarry = std::move(carry);
        FStatus = sec::SEC_E_INVALID_HANDLE;
        CheckTlsStatus(FStatus, FStatus);
    }
    TqnTlsState state = tsReady;
    {
        // What the protection kept for this round's records goes with the round.
        struct TqnRoundEnd {
            TqnTlsRecordProtection& Protection;
            ~TqnRoundEnd() { Protection.EndRound(); }
        } roundEnd{*FProtection};
        try {
            // One record at a time: the one that ends the connection is the last one read.
            for (std::size_t offset = 0; offset < complete;) {
                std::size_t record = FirstRecord(bytes + offset, complete - offset);
                if (record == 0) record = complete - offset;
                const bool open = FProtection->Open(bytes + offset, record, APlainOut, FUnsentOutput);
                offset += record;
                if (!open) {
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

void TqnTlsSspi::VerifyPeerChain(bool AServerAuth) {
    SSL* ssl = FContext.get();
    TqnPeerVerdict verdict = TqnTlsPeerVerifier::Verify(ssl ? SSL_get0_peer_certificate(ssl) : nullptr,
                                                        ssl ? SSL_get_peer_cert_chain(ssl) : nullptr, *FSettings,
                                                        AServerAuth, FTargetHost);
    FStatus = verdict.Status;
    FStatusDetail = std::move(verdict.Detail);
}

std::string DefaultTargetName() {
    using namespace std::chrono;
    const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.10g", seconds / 86400.0 + 25569.0);
    return buffer;
}

}  // namespace qn
