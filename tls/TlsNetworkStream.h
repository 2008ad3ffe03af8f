#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "crypto/CertificateStore.h"
#include "net/NetworkStream.h"
#include "platform/Export.h"
#include "platform/Stream.h"
#include "tls/TlsFlags.h"
#include "tls/TlsSettings.h"
#include "tls/TlsSspi.h"
#include "tls/TlsState.h"
#include "tls/TrustedCertificates.h"

namespace qn QN_EXPORT {

class TqnCertificate;
class TqnCertificateList;
class TqnTlsNetworkStream;

// Asks for the local certificate; the handler sets ACertificate and may add more to AExtraCerts.
using TqnTlsGetCertificateEvent = std::function<void(TqnTlsNetworkStream* Sender, TqnCertificate*& ACertificate,
                                                     TqnCertificateList* AExtraCerts, bool& Handled)>;
// Verdict on the peer after the handshake; AVerified false fails the connection.
using TqnTlsVerifyPeerEvent =
    std::function<void(TqnTlsNetworkStream* Sender, TqnCertificate* ACertificate, const std::string& AStatusText,
                       std::int32_t AStatusCode, bool& AVerified)>;

// The TLS record layer between a connection and its socket. Never waits for the peer: what it
// cannot finish in one call stays in its buffers, and PendingAction says what it needs next.
// Not locked, the session reference included: every call comes from the thread that holds
// the owning connection, which replaces or frees the session only from that thread too.
class TqnTlsNetworkStream : public TqnNetworkStream {
public:
    TqnTlsNetworkStream();
    ~TqnTlsNetworkStream() override;

    // TqnNetworkStream overrides, in slot order.
    void Assign(const TqnNetworkStream& ASource) override;
    // Builds the close token and, when ANotifyPeer, sends it.
    void Close(bool ANotifyPeer) override;
    // Nothing here: the connection is told it is ready once the handshake has completed.
    void StartSession() override;
    bool Read(TqnStream* AData) override;
    bool Write(TqnStream* AData) override;
    int GetReadBatchSize() override;
    int GetWriteBatchSize() override;
    bool IsLimitReached() override;
    void ResetProgress() override;
    // Raw socket bytes only; plaintext is counted by UpdatePlainProgress.
    void UpdateProgress(std::int64_t ACount) override;
    // Records, tokens and alerts accepted for sending that the socket has not taken: they
    // count against the connection's unsent-output bound like unsent plaintext.
    std::int64_t PendingOutputSize() const override { return FOutBuffer.Size() - FOutBuffer.Position(); }
    void InitClientSession() override;
    void InitServerSession() override;

    // One handshake round over RawBuffer; plaintext that came with the last message goes to
    // APlainOut (PlainBuffer when nullptr).
    void HandshakeStep(TqnStream* APlainOut);
    // Received bytes from AData's position, by State.
    void ProcessIncoming(TqnStream& AData, TqnStream* APlainOut);
    // Sends OutBuffer, first filling it with the pending token or the records of the next
    // ACount bytes of ASource. True when everything went out.
    bool Flush(TqnStream* ASource, std::int64_t ACount);
    // Gives the verdict on the peer once per session; raises EqnSocketError when refused.
    void VerifyPeer();
    std::int32_t GetRecordOverhead();
    void FreeSession();
    TqnTlsSspi* GetSession();
    // Counts plaintext the way the plain stream counts bytes.
    void UpdatePlainProgress(std::int64_t ACount);

    TqnMemoryStream& PlainBuffer() { return FPlainBuffer; }
    TqnMemoryStream& OutBuffer() { return FOutBuffer; }
    TqnMemoryStream& RawBuffer() { return FRawBuffer; }
    TqnTlsState State() const { return FState; }
    std::int32_t RecordOverhead() const { return FRecordOverhead; }
    bool StartPending() const { return FStartPending; }
    std::int64_t ChunkSize() const { return FChunkSize; }
    bool Verified() const { return FVerified; }
    std::int64_t RawBytes() const { return FRawBytes; }
    // True once the current session's handshake has completed.
    bool HandshakeComplete() const { return FHandshakeComplete; }

    // The settings the sessions of this stream get, shared with the server that made the
    // stream. Each single setter below changes a copy of the stream's own and hands it to the
    // live session as well.
    const TqnTlsSettingsPtr& Settings() const { return FSettings; }
    void SetSettings(TqnTlsSettingsPtr AValue);
    std::uint8_t IgnoredCertErrors() const { return FSettings->IgnoredCertErrors; }
    void SetIgnoredCertErrors(std::uint8_t AValue) { Change([&](TqnTlsSettings& S) { S.IgnoredCertErrors = AValue; }); }
    const std::string& TargetName() const { return FTargetName; }
    void SetTargetName(const std::string& AValue) { FTargetName = AValue; }
    TqnTlsFlags TLSFlags() const { return FSettings->TLSFlags; }
    void SetTLSFlags(TqnTlsFlags AValue) { Change([&](TqnTlsSettings& S) { S.TLSFlags = AValue; }); }
    bool RequireClientCertificate() const { return FSettings->RequireClientCertificate; }
    void SetRequireClientCertificate(bool AValue) {
        Change([&](TqnTlsSettings& S) { S.RequireClientCertificate = AValue; });
    }
    const std::string& SecurityPackage() const { return FSettings->SecurityPackage; }
    void SetSecurityPackage(const std::string& AValue) {
        Change([&](TqnTlsSettings& S) { S.SecurityPackage = AValue; });
    }
    bool UseStrongCryptoAlgorithms() const { return FSettings->UseStrongCryptoAlgorithms; }
    void SetUseStrongCryptoAlgorithms(bool AValue) {
        Change([&](TqnTlsSettings& S) { S.UseStrongCryptoAlgorithms = AValue; });
    }
    bool SendRootCertificate() const { return FSettings->SendRootCertificate; }
    void SetSendRootCertificate(bool AValue) { Change([&](TqnTlsSettings& S) { S.SendRootCertificate = AValue; }); }
    TqnCertificateChainVerifyFlags CertChainFlags() const { return FSettings->CertChainFlags; }
    void SetCertChainFlags(TqnCertificateChainVerifyFlags AValue) {
        Change([&](TqnTlsSettings& S) { S.CertChainFlags = AValue; });
    }
    bool UseSystemTLSFlags() const { return FSettings->UseSystemTLSFlags; }
    void SetUseSystemTLSFlags(bool AValue) { Change([&](TqnTlsSettings& S) { S.UseSystemTLSFlags = AValue; }); }
    // Lowest protocol version offered (wire number; 0: TLSFlags alone).
    int MinProtocolVersion() const { return FSettings->MinProtocolVersion; }
    void SetMinProtocolVersion(int AValue) { Change([&](TqnTlsSettings& S) { S.MinProtocolVersion = AValue; }); }
    // Certificates trusted beside the system's store for the peer's chain.
    const TqnTrustedCertificates& TrustedCertificates() const { return FSettings->TrustedCertificates; }
    void SetTrustedCertificates(const TqnTrustedCertificates& AValue) {
        Change([&](TqnTlsSettings& S) { S.TrustedCertificates = AValue; });
    }

    // Server credentials shared by the streams of one server; reaches server sessions when
    // they are created.
    void SetCredentialCache(std::shared_ptr<TqnTlsCredentialCache> AValue) { FCredentialCache = std::move(AValue); }

    TqnTlsGetCertificateEvent OnGetCertificate;
    TqnTlsVerifyPeerEvent OnVerifyPeer;

private:
    template <class TChange>
    void Change(TChange&& AChange) {
        SetSettings(TqnTlsSettings::Changed(FSettings, std::forward<TChange>(AChange)));
    }
    // Sends what the session produced on its own (alerts, post-handshake answers) behind
    // whatever waits in OutBuffer.
    void SendSessionOutput();
    // Records leave whole; holding back a small one for the peer's acknowledgement (Nagle)
    // would only stall the exchange, e.g. the greeting behind the last handshake message.
    void DisableNagle();

    TqnMemoryStream FPlainBuffer;
    TqnMemoryStream FOutBuffer;
    TqnMemoryStream FRawBuffer;
    std::unique_ptr<TqnTlsSspi> FSession;
    TqnTlsState FState = tsReady;
    std::int32_t FRecordOverhead = 0;
    bool FStartPending = false;
    std::int64_t FChunkSize = 0;
    // OutBuffer holds the records of the chunk at the caller's position (not a token).
    bool FOutHoldsChunk = false;
    // Those records all left in a flush without data: the next Write skips their chunk.
    bool FChunkSent = false;
    bool FHandshakeComplete = false;
    TqnTlsSettingsPtr FSettings = TqnTlsSettings::Defaults();
    // The client's name for the server (a client session's target).
    std::string FTargetName;
    bool FVerified = false;
    std::int64_t FRawBytes = 0;
    int FNoDelaySocket = -1;
    std::shared_ptr<TqnTlsCredentialCache> FCredentialCache;
};

}  // namespace qn
