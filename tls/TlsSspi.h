#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "crypto/CertificateStore.h"
#include "platform/Export.h"
#include "platform/Stream.h"
#include "tls/Sspi.h"
#include "tls/TlsBioQueue.h"
#include "tls/TlsCredentialCache.h"
#include "tls/TlsFlags.h"
#include "tls/TlsSettings.h"
#include "tls/TlsState.h"
#include "tls/TlsTrafficWatch.h"
#include "tls/TrustedCertificates.h"

namespace qn QN_EXPORT {

class TqnCertificate;
class TqnCertificateList;
class TqnTlsRecordProtection;

// Sizes of the record framing of an established session.
struct TqnStreamSizes {
    std::int32_t Header = 0;
    std::int32_t Trailer = 0;
    std::int32_t MaximumMessage = 0;
    std::int32_t Buffers = 0;
    std::int32_t BlockSize = 0;
};

// The credential description built for every handshake round.
struct TqnTlsCredential {
    std::uint32_t Flags = 0;
    std::uint32_t EnabledProtocols = 0;
    std::vector<TqnCertificate*> Certificates;
};

// Credential flags.
inline constexpr std::uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x10;
inline constexpr std::uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x8;
inline constexpr std::uint32_t SCH_SEND_ROOT_CERT = 0x40000;
inline constexpr std::uint32_t SCH_USE_STRONG_CRYPTO = 0x400000;
inline constexpr int SECPKG_CRED_INBOUND = 1;
inline constexpr int SECPKG_CRED_OUTBOUND = 2;

// Package names in order of preference.
inline constexpr const char* cSecurityPackages[] = {"Microsoft Unified Security Protocol Provider", "Microsoft SSL 3.0",
                                                    "NTLM", "Negotiate"};

// One TLS session: handshake rounds, record protection and the close token, over byte streams.
// The session holds no socket; the TLS stream moves the bytes. Its credentials come from
// TqnTlsContextFactory, its record protection from TqnTlsRecordProtection (picked when the
// handshake completes), the peer's chain check from TqnTlsPeerVerifier.
// Not locked: called by one thread at a time, the one that holds its connection.
class TqnTlsSspi : public TqnSspi {
public:
    ~TqnTlsSspi() override;

    // Builds the close token into AOutput and releases context and credentials.
    virtual TqnTlsState Shutdown(TqnStream& AOutput) = 0;
    // One handshake round over the bytes of AData (from position 0); a token to send comes
    // back in AData.
    virtual TqnTlsState Handshake(TqnStream& AData, TqnCertificateList* AExtraCerts, bool AForce) = 0;

    const TqnStreamSizes& GetStreamSizes();
    void SetPackage(const std::string& AName);
    std::string GetPackageName() const;
    int FindPackage();
    // Records for the next ACount bytes of ASource appended at ADest's position; both
    // positions are left where they were.
    TqnTlsState Encrypt(TqnStream& ASource, TqnStream& ADest, std::int32_t ACount);
    // Plaintext of the records in AData (from its position) written to APlainOut; an
    // unprocessed rest replaces the content of ARemainder.
    TqnTlsState Decrypt(TqnStream& AData, TqnStream& APlainOut, TqnStream& ARemainder);
    bool AcquireCredentials(TqnCertificateList* AExtraCerts, bool AForce, int ACredentialUse, TqnTlsCredential& ACredential);
    void FreeContext();
    void FreeCredentials();
    void FreePeerCertificate();

    int PackageIndex() const noexcept { return FPackageIndex; }
    std::int32_t Status() const noexcept { return FStatus; }
    TqnCertificate* PeerCertificate() const noexcept { return FPeerCertificate.get(); }
    bool Verified() const noexcept { return FVerified; }
    // The settings, shared with the stream (and server) they came from. The single setters
    // below change a copy of this session's own.
    const TqnTlsSettingsPtr& Settings() const noexcept { return FSettings; }
    void SetSettings(TqnTlsSettingsPtr AValue) { FSettings = AValue ? std::move(AValue) : TqnTlsSettings::Defaults(); }
    std::uint8_t IgnoredCertErrors() const noexcept { return FSettings->IgnoredCertErrors; }
    void SetIgnoredCertErrors(std::uint8_t AValue) { Change([&](TqnTlsSettings& S) { S.IgnoredCertErrors = AValue; }); }
    TqnTlsFlags TLSFlags() const noexcept { return FSettings->TLSFlags; }
    void SetTLSFlags(TqnTlsFlags AValue) { Change([&](TqnTlsSettings& S) { S.TLSFlags = AValue; }); }
    const std::string& SecurityPackage() const noexcept { return FSettings->SecurityPackage; }
    bool SendRootCertificate() const noexcept { return FSettings->SendRootCertificate; }
    void SetSendRootCertificate(bool AValue) { Change([&](TqnTlsSettings& S) { S.SendRootCertificate = AValue; }); }
    bool UseStrongCryptoAlgorithms() const noexcept { return FSettings->UseStrongCryptoAlgorithms; }
    void SetUseStrongCryptoAlgorithms(bool AValue) {
        Change([&](TqnTlsSettings& S) { S.UseStrongCryptoAlgorithms = AValue; });
    }
    TqnCertificateChainVerifyFlags CertChainFlags() const noexcept { return FSettings->CertChainFlags; }
    void SetCertChainFlags(TqnCertificateChainVerifyFlags AValue) {
        Change([&](TqnTlsSettings& S) { S.CertChainFlags = AValue; });
    }
    // True keeps the system's TLS policy (security level, protocol floor) on top of TLSFlags.
    bool UseSystemTLSFlags() const noexcept { return FSettings->UseSystemTLSFlags; }
    void SetUseSystemTLSFlags(bool AValue) { Change([&](TqnTlsSettings& S) { S.UseSystemTLSFlags = AValue; }); }
    // Lowest protocol version offered whatever TLSFlags allow (wire number; 0: none).
    int MinProtocolVersion() const noexcept { return FSettings->MinProtocolVersion; }
    void SetMinProtocolVersion(int AValue) { Change([&](TqnTlsSettings& S) { S.MinProtocolVersion = AValue; }); }
    // Certificates trusted beside the system's store when the peer's chain is checked.
    const TqnTrustedCertificates& TrustedCertificates() const noexcept { return FSettings->TrustedCertificates; }
    void SetTrustedCertificates(const TqnTrustedCertificates& AValue) {
        Change([&](TqnTlsSettings& S) { S.TrustedCertificates = AValue; });
    }

    // Server credentials shared with other sessions (none: built for this session alone).
    void SetCredentialCache(std::shared_ptr<TqnTlsCredentialCache> AValue) { FCredentialCache = std::move(AValue); }
    TqnTlsCredentialCache* CredentialCache() const noexcept { return FCredentialCache.get(); }

    // Memory held in this session's own buffers (not the engine's state): none while idle.
    std::size_t BufferCapacity() const noexcept;
    // Received bytes that followed the handshake and wait for the next Decrypt.
    bool HasPendingInput() const noexcept { return !FCarry.empty(); }
    // Records the engine made on its own while reading (alerts, answers to post-handshake
    // messages) or when it failed (the fatal alert): they are owed to the peer now.
    bool HasPendingOutput() const;
    // Appends that output at the end of ADest; ADest's position is kept.
    void TakePendingOutput(TqnStream& ADest);
    // Renegotiation requests of the peer refused so far; past kRenegotiationLimit, Decrypt
    // raises and the connection ends.
    int RefusedRenegotiations() const noexcept { return FRefusedRenegotiations; }
    static constexpr int kRenegotiationLimit = 3;
    // The text of Status, with what made the check fail when the code alone does not say it.
    std::string StatusText() const;
    // How many certificates the credentials were acquired from (0 when none).
    int CredentialCertificateCount() const noexcept { return FCredentialCertificateCount; }
    // The negotiated protocol version (SSL3_VERSION ... TLS1_3_VERSION), 0 before the handshake.
    int ProtocolVersion() const;
    bool IsServer() const noexcept { return FServer; }
    // True once an established TLS 1.3 server session protects its records itself and the
    // engine's state (about 14 KB a connection) has been freed.
    bool OwnsRecordLayer() const noexcept { return FOwnRecordLayer; }

protected:
    friend class TqnTlsEngineProtection;

    explicit TqnTlsSspi(bool AServer);

    template <class TChange>
    void Change(TChange&& AChange) {
        FSettings = TqnTlsSettings::Changed(FSettings, std::forward<TChange>(AChange));
    }
    TqnTlsCredential BuildCredential() const;
    // Hands received bytes to the engine.
    void FeedInput(const void* AData, std::size_t ASize);
    // Result of one round of the TLS engine over AData.
    enum class TqnRound { rdComplete, rdToken, rdIncomplete, rdNeedCertificate };
    TqnRound RunHandshakeRound(TqnStream& AData);
    void CreateContext();
    // The common end of both sides' Shutdown: the close token (if the session was established)
    // replaces AOutput's content, then context and credentials are released.
    TqnTlsState CloseSession(TqnStream& AOutput);
    // Raises EqnSSPIError for the engine's error (SSL_get_error result) with the OpenSSL text.
    [[noreturn]] void RaiseEngineError(int ASslError, int AFallbackStatus);
    // Moves the engine's pending output to the end of AOut.
    void TakeOutput(std::string& AOut);
    // Moves the engine's pending output to ADest at its position.
    void TakeOutput(TqnStream& ADest);
    // Chain check of the peer's certificate; sets Status to the policy error (0 = valid).
    void VerifyPeerChain(bool AServerAuth);
    static void MessageCallback(int AWrite, int AVersion, int AContentType, const void* ABuffer, std::size_t ALength,
                                SSL* ASsl, void* AArgument);
    void TakePeerCertificate();
    // Hands record protection to our own layer and frees the engine, when the session is a
    // TLS 1.3 server session with one of the layer's suites at a quiet moment: handshake over,
    // nothing unread or unsent inside the engine, no key change under way.
    void SwitchToRecordLayer();
    static void KeyLogCallback(const SSL* ASsl, const char* ALine);
    // The end of a Decrypt that read the first AComplete bytes of AWork: the rest goes to ARemainder.
    TqnTlsState FinishDecrypt(std::string_view AWork, std::size_t AComplete, TqnTlsState AState, TqnStream& ARemainder);

    struct TqnSslCtxDeleter {
        void operator()(SSL_CTX* ACtx) const noexcept { SSL_CTX_free(ACtx); }
    };
    struct TqnSslDeleter {
        void operator()(SSL* ASsl) const noexcept { SSL_free(ASsl); }
    };

    bool FServer;
    int FPackageIndex = 0;
    std::unique_ptr<SSL_CTX, TqnSslCtxDeleter> FCredentials;
    // Received bytes for the engine and the records it made; the context's BIOs read and
    // write them, so they are declared before it and outlive it.
    TqnTlsBioQueue FInput;
    TqnTlsBioQueue FOutput;
    std::unique_ptr<SSL, TqnSslDeleter> FContext;
    // Secrets and record counts of a server handshake, until the switch or until it cannot be.
    std::unique_ptr<TqnTlsTrafficWatch> FTrafficWatch;
    // Set when the handshake completes: the engine's, then ours after the switch (FContext is
    // gone then).
    std::unique_ptr<TqnTlsRecordProtection> FProtection;
    bool FOwnRecordLayer = false;
    TqnStreamSizes FStreamSizes;
    std::int32_t FStatus = 0;
    std::unique_ptr<TqnCertificate> FPeerCertificate;
    bool FVerified = false;
    TqnTlsSettingsPtr FSettings = TqnTlsSettings::Defaults();
    // Name or address the server's certificate must match (client; empty: no name check).
    std::string FTargetHost;
    int FCredentialCertificateCount = 0;
    std::shared_ptr<TqnTlsCredentialCache> FCredentialCache;
    // Received bytes behind the handshake that the engine has not read; Decrypt takes them first.
    std::string FCarry;
    // Engine output of a failed round, or of a round that cannot hand it over yet.
    std::string FUnsentOutput;
    int FRefusedRenegotiations = 0;
    // Why the last check failed, beside what Status says; empty when Status says it all.
    std::string FStatusDetail;
};

// The server side of a TLS session. Not locked, like its base.
class TqnTlsServerSspi : public TqnTlsSspi {
public:
    TqnTlsServerSspi();

    TqnTlsState Shutdown(TqnStream& AOutput) override;
    TqnTlsState Handshake(TqnStream& AData, TqnCertificateList* AExtraCerts, bool AForce) override;

    // Takes the client's certificate and checks its chain; Status becomes the policy error.
    void QueryRemoteCertificate();

    bool NewHandshake() const noexcept { return FNewHandshake; }
    bool RequireClientCertificate() const noexcept { return FSettings->RequireClientCertificate; }
    void SetRequireClientCertificate(bool AValue) {
        Change([&](TqnTlsSettings& S) { S.RequireClientCertificate = AValue; });
    }

private:
    // Sessions resume only on the server that made them, and never across a change of the
    // client-certificate requirement.
    void SetSessionIdContext();

    bool FNewHandshake = true;
    bool FPeerChecked = false;
};

// The client side of a TLS session. Not locked, like its base.
class TqnTlsClientSspi : public TqnTlsSspi {
public:
    TqnTlsClientSspi();

    TqnTlsState Shutdown(TqnStream& AOutput) override;
    TqnTlsState Handshake(TqnStream& AData, TqnCertificateList* AExtraCerts, bool AForce) override;

    const std::string& TargetName() const noexcept { return FTargetName; }
    void SetTargetName(const std::string& AValue) { FTargetName = AValue; }

private:
    static int ClientCertificateCallback(SSL* ASsl, X509** ACertificate, EVP_PKEY** AKey);
    // Puts the client certificate from AExtraCerts on the context; false when there is none.
    bool ApplyClientCertificates(TqnCertificateList* AExtraCerts);

    std::string FTargetName;
    bool FFirstCall = true;
    X509Ptr FClientCertificate;
    EvpPkeyPtr FClientKey;
    // The server asked for a client certificate and the engine waits for the answer.
    bool FCertificateRequested = false;
    bool FCertificateDecided = false;
};

// The creation time as a decimal day number (days since 1899-12-30), the default target name.
std::string DefaultTargetName();

}  // namespace qn
