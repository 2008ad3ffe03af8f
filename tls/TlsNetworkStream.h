#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/CertificateStore.h"
#include "net/NetworkStream.h"
#include "platform/Export.h"
#include "platform/Stream.h"
#include "tls/TlsFlags.h"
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
// Used under the owning connection's lock only.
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

    std::uint8_t IgnoredCertErrors() const { return FIgnoredCertErrors; }
    void SetIgnoredCertErrors(std::uint8_t AValue) { FIgnoredCertErrors = AValue; }
    const std::string& TargetName() const { return FTargetName; }
    void SetTargetName(const std::string& AValue) { FTargetName = AValue; }
    TqnTlsFlags TLSFlags() const { return FTLSFlags; }
    void SetTLSFlags(TqnTlsFlags AValue);
    bool RequireClientCertificate() const { return FRequireClientCertificate; }
    void SetRequireClientCertificate(bool AValue);
    const std::string& SecurityPackage() const { return FSecurityPackage; }
    void SetSecurityPackage(const std::string& AValue);
    bool UseStrongCryptoAlgorithms() const { return FUseStrongCryptoAlgorithms; }
    void SetUseStrongCryptoAlgorithms(bool AValue);
    bool SendRootCertificate() const { return FSendRootCertificate; }
    void SetSendRootCertificate(bool AValue);
    TqnCertificateChainVerifyFlags CertChainFlags() const { return FCertChainFlags; }
    void SetCertChainFlags(TqnCertificateChainVerifyFlags AValue) { FCertChainFlags = AValue; }
    std::int32_t UrlRetrievalTimeout() const { return FUrlRetrievalTimeout; }
    void SetUrlRetrievalTimeout(std::int32_t AValue) { FUrlRetrievalTimeout = AValue; }
    bool UseSystemTLSFlags() const { return FUseSystemTLSFlags; }
    void SetUseSystemTLSFlags(bool AValue);
    // Lowest protocol version offered (wire number; 0: TLSFlags alone); reaches a session
    // when it is created.
    int MinProtocolVersion() const { return FMinProtocolVersion; }
    void SetMinProtocolVersion(int AValue) { FMinProtocolVersion = AValue; }
    // Certificates trusted beside the system's store for the peer's chain; reach a session
    // when it is created.
    const TqnTrustedCertificates& TrustedCertificates() const { return FTrustedCertificates; }
    void SetTrustedCertificates(const TqnTrustedCertificates& AValue) { FTrustedCertificates = AValue; }

    // Server credentials shared by the streams of one server; reaches server sessions when
    // they are created.
    void SetCredentialCache(std::shared_ptr<TqnTlsCredentialCache> AValue) { FCredentialCache = std::move(AValue); }

    TqnTlsGetCertificateEvent OnGetCertificate;
    TqnTlsVerifyPeerEvent OnVerifyPeer;

private:
    void ConfigureSession(TqnTlsSspi& ASession);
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
    std::uint8_t FIgnoredCertErrors = 0;
    std::string FTargetName;
    TqnTlsFlags FTLSFlags = cDefaultTlsFlags;
    bool FVerified = false;
    bool FRequireClientCertificate = false;
    // Around making, replacing and freeing FSession and reading it (GetSession); recursive
    // because InitServerSession and InitClientSession free the old session under it.
    std::recursive_mutex FSessionLock;
    std::int64_t FRawBytes = 0;
    std::string FSecurityPackage;
    bool FUseStrongCryptoAlgorithms = false;
    bool FSendRootCertificate = false;
    TqnCertificateChainVerifyFlags FCertChainFlags;
    std::int32_t FUrlRetrievalTimeout = 0;
    bool FUseSystemTLSFlags = true;
    int FMinProtocolVersion = 0;
    TqnTrustedCertificates FTrustedCertificates;
    int FNoDelaySocket = -1;
    std::shared_ptr<TqnTlsCredentialCache> FCredentialCache;
};

}  // namespace qn
