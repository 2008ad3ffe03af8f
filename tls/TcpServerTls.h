#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Export.h"
#include "server/TcpServer.h"
#include "server/UserConnection.h"
#include "tls/TlsCredentialCache.h"
#include "tls/TlsFlags.h"
#include "tls/TlsNetworkStream.h"
#include "tls/TlsSettings.h"
#include "tls/TrustedCertificates.h"

namespace qn QN_EXPORT {

class TqnCertificate;
class TqnCertificateList;
class TqnTcpServerTls;

// TLS mode of a server.
enum class TqnServerTlsMode { stNone, stImplicit, stExplicitAllow, stExplicitRequire };

class TqnUserConnectionTls;

// Supplies the server certificate: set ACertificate, optionally add more to AExtraCerts. The
// certificates stay the application's and must outlive the handshake round.
using TqnGetCertificateEvent = std::function<void(TqnTcpServerTls* Sender, TqnCertificate*& ACertificate,
                                                  TqnCertificateList* AExtraCerts, bool& Handled)>;
// Accepts or refuses the client after each handshake. ACertificate is nullptr unless client
// certificates are required.
using TqnVerifyClientEvent =
    std::function<void(TqnTcpServerTls* Sender, TqnUserConnectionTls* AConnection, TqnCertificate* ACertificate,
                       const std::string& AStatusText, std::int32_t AStatusCode, bool& AVerified)>;

// A connection of a TLS-capable server. TlsPending is atomic: set by the STARTTLS command's
// worker, cleared by the next read round's; any thread may read it.
class TqnUserConnectionTls : public TqnUserConnection {
public:
    // True between an accepted STARTTLS request and the connection's next read round.
    bool TlsPending() const { return FTlsPending.load(); }
    void SetTlsPending(bool AValue) { FTlsPending = AValue; }

private:
    std::atomic<bool> FTlsPending{false};
};

// TCP server with server-side TLS, from the first byte (implicit) or after STARTTLS.
// OnGetCertificate and OnVerifyClient run on pool workers, concurrently across connections.
// A handshake that misses its deadline is reported through OnServerError and closed in a
// round of its own on a pool worker, under the connection's lock. FSettingsLock guards the reference
// to the TLS settings (the struct itself never changes once shared); UseTLS and the
// handshake time-out are atomic. Any thread may call the setters and getters.
class TqnTcpServerTls : public TqnTcpServer {
public:
    TqnTcpServerTls();
    ~TqnTcpServerTls() override;

    // Properties. The TLS settings live in one shared struct: every stream made from here on
    // shares the snapshot current at its creation, and a setter replaces the snapshot with a
    // changed copy, so streams already made keep theirs.
    TqnServerTlsMode UseTLS() const { return FUseTLS.load(); }
    void SetUseTLS(TqnServerTlsMode AValue) { FUseTLS = AValue; }
    TqnTlsFlags TLSFlags() const { return Settings()->TLSFlags; }
    void SetTLSFlags(TqnTlsFlags AValue) { Change([&](TqnTlsSettings& S) { S.TLSFlags = AValue; }); }
    bool UseSystemTLSFlags() const { return Settings()->UseSystemTLSFlags; }
    void SetUseSystemTLSFlags(bool AValue) { Change([&](TqnTlsSettings& S) { S.UseSystemTLSFlags = AValue; }); }
    // Lowest protocol version offered, whatever TLSFlags allow, as its number on the wire
    // (0x0303 TLS 1.2, 0x0304 TLS 1.3); 0: the flags alone decide.
    int MinProtocolVersion() const { return Settings()->MinProtocolVersion; }
    void SetMinProtocolVersion(int AValue) { Change([&](TqnTlsSettings& S) { S.MinProtocolVersion = AValue; }); }
    bool SendRootCertificate() const { return Settings()->SendRootCertificate; }
    void SetSendRootCertificate(bool AValue) { Change([&](TqnTlsSettings& S) { S.SendRootCertificate = AValue; }); }
    bool UseStrongCryptoAlgorithms() const { return Settings()->UseStrongCryptoAlgorithms; }
    void SetUseStrongCryptoAlgorithms(bool AValue) {
        Change([&](TqnTlsSettings& S) { S.UseStrongCryptoAlgorithms = AValue; });
    }
    std::string SecurityPackage() const { return Settings()->SecurityPackage; }
    void SetSecurityPackage(const std::string& AValue) {
        Change([&](TqnTlsSettings& S) { S.SecurityPackage = AValue; });
    }
    bool RequireClientCertificate() const { return Settings()->RequireClientCertificate; }
    void SetRequireClientCertificate(bool AValue) {
        Change([&](TqnTlsSettings& S) { S.RequireClientCertificate = AValue; });
    }
    // Certificates trusted beside the system's store when client certificates are checked.
    TqnTrustedCertificates TrustedCertificates() const { return Settings()->TrustedCertificates; }
    void SetTrustedCertificates(const TqnTrustedCertificates& AValue) {
        Change([&](TqnTlsSettings& S) { S.TrustedCertificates = AValue; });
    }
    // The current snapshot of the TLS settings.
    TqnTlsSettingsPtr Settings() const;
    // Milliseconds a connection has for its TLS handshake before it is closed; 0 or less:
    // no limit. Applies to handshakes that start later.
    int HandshakeTimeOut() const { return FHandshakeTimeOut.load(); }
    void SetHandshakeTimeOut(int AValue) { FHandshakeTimeOut = AValue; }
    // The keys of the server's session tickets (rotation interval, clock).
    TqnTlsTicketKeys& TicketKeys() { return FCredentialCache->TicketKeys(); }

    TqnGetCertificateEvent OnGetCertificate;
    TqnVerifyClientEvent OnVerifyClient;

    // TqnTcpServer overrides, in slot order.
    // Switches a connection with a pending STARTTLS to TLS, then reads as usual.
    void HandleRead(const TqnUserConnectionPtr& AConnection) override;
    TqnUserConnectionPtr CreateDefaultConnection() override;
    void AssignNetworkStream(const TqnUserConnectionPtr& AConnection) override;

    // New virtual operations, in slot order.
    virtual void DoGetCertificate(TqnCertificate*& ACertificate, TqnCertificateList* AExtraCerts, bool& Handled);
    virtual void DoVerifyClient(TqnUserConnectionTls* AConnection, TqnCertificate* ACertificate,
                                const std::string& AStatusText, std::int32_t AStatusCode, bool& AVerified);

    // A stream configured from the server's settings, RequireClientCertificate left off
    // (AttachTlsStream gives it the server's).
    std::unique_ptr<TqnTlsNetworkStream> CreateTlsStream();
    // Makes a new TLS stream the connection's stream (it takes over the addresses).
    void AttachTlsStream(TqnConnection& AConnection);
    // Marks the connection for TLS from its next read round; call before the positive reply,
    // which then still goes out in plain text.
    void RequestStartTls(TqnUserConnectionTls& AConnection);
    void RequestStartTls(const TqnUserConnectionPtr& AConnection);
    // At the start of a read round: a pending STARTTLS replaces the stream and starts the
    // server side of the handshake. Connections of other classes are left alone. Connection
    // lock held.
    void BeginPendingTls(TqnUserConnectionTls& AConnection);
    void BeginPendingTls(const TqnUserConnectionPtr& AConnection);

private:
    template <class TChange>
    void Change(TChange&& AChange) {
        std::lock_guard lock(FSettingsLock);
        FSettings = TqnTlsSettings::Changed(FSettings, std::forward<TChange>(AChange));
    }
    // A stream with ASettings and the server's callbacks for certificates.
    std::unique_ptr<TqnTlsNetworkStream> NewTlsStream(TqnTlsSettingsPtr ASettings);
    void StreamGetCertificate(TqnTlsNetworkStream* Sender, TqnCertificate*& ACertificate,
                              TqnCertificateList* AExtraCerts, bool& Handled);
    void StreamVerifyPeer(TqnTlsNetworkStream* Sender, TqnCertificate* ACertificate, const std::string& AStatusText,
                          std::int32_t AStatusCode, bool& AVerified);
    // A connection whose handshake deadline passed: closed unless the handshake is done. A
    // deferred action, so connection lock held.
    void HandshakeExpired(const TqnUserConnectionPtr& AConnection);

    std::atomic<TqnServerTlsMode> FUseTLS{TqnServerTlsMode::stNone};
    mutable std::mutex FSettingsLock;  // the reference FSettings, not what it points to
    TqnTlsSettingsPtr FSettings = TqnTlsSettings::Defaults();
    std::shared_ptr<TqnTlsCredentialCache> FCredentialCache = std::make_shared<TqnTlsCredentialCache>();
    std::atomic<int> FHandshakeTimeOut{30000};
};

// True when the connection's stream is a TLS stream; raises "NetworkStream is required"
// (-5) when it has none.
bool IsTlsConnection(const TqnConnection& AConnection);
bool IsTlsConnection(const TqnUserConnectionPtr& AConnection);

}  // namespace qn
