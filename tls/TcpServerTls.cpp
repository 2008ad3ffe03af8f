/*
 * Puts TLS under a TCP server's connections, either when the network stream is assigned or at the
 * start of the read round after a STARTTLS request. Both paths meet in AttachTlsStream, which
 * builds a stream on the current settings snapshot and the shared credential cache, installs it,
 * hooks up peer verification and schedules the handshake deadline. Certificate and verification
 * callbacks travel from the stream through private forwarders to virtual methods and from there to
 * the application's events. The stream callbacks capture the server, so it must outlive the
 * streams it makes.
 */
#include "tls/TcpServerTls.h"

#include "crypto/Certificate.h"
#include "net/Connection.h"
#include "net/SocketError.h"
#include "platform/Exception.h"

namespace qn {

TqnTcpServerTls::TqnTcpServerTls() = default;

// Stopping here rather than in the base destructor lets the shutdown run while this class's
// overrides, settings and credential cache still exist.
TqnTcpServerTls::~TqnTcpServerTls() { Stop(); }

TqnTlsSettingsPtr TqnTcpServerTls::Settings() const {
    // Held just while the reference is copied; the snapshot can then be read without the lock,
    // since a setter replaces it instead of changing it.
    std::lock_guard lock(FSettingsLock);
    return FSettings;
}

void TqnTcpServerTls::HandleRead(const TqnUserConnectionPtr& AConnection) {
    // One lock spans the switch and the read, so the round that finds a pending request already
    // reads through the new TLS stream.
    std::lock_guard guard(*AConnection);
    BeginPendingTls(AConnection);
    ReadRound(AConnection);
}

TqnUserConnectionPtr TqnTcpServerTls::CreateDefaultConnection() { return std::make_shared<TqnUserConnectionTls>(); }

void TqnTcpServerTls::AssignNetworkStream(const TqnUserConnectionPtr& AConnection) {
    // Both explicit modes take the else branch like stNone: the connection starts on the base
    // class's stream and changes over in BeginPendingTls.
    if (UseTLS() == TqnServerTlsMode::stImplicit)
        AttachTlsStream(*AConnection);
    else
        TqnTcpServer::AssignNetworkStream(AConnection);
}

void TqnTcpServerTls::DoGetCertificate(TqnCertificate*& ACertificate, TqnCertificateList* AExtraCerts, bool& Handled) {
    // Without a handler, ACertificate and Handled go back to the stream as it passed them in.
    if (OnGetCertificate) OnGetCertificate(this, ACertificate, AExtraCerts, Handled);
}

void TqnTcpServerTls::DoVerifyClient(TqnUserConnectionTls* AConnection, TqnCertificate* ACertificate,
                                     const std::string& AStatusText, std::int32_t AStatusCode, bool& AVerified) {
    if (OnVerifyClient) OnVerifyClient(this, AConnection, ACertificate, AStatusText, AStatusCode, AVerified);
}

std::unique_ptr<TqnTlsNetworkStream> TqnTcpServerTls::NewTlsStream(TqnTlsSettingsPtr ASettings) {
    auto stream = std::make_unique<TqnTlsNetworkStream>();
    stream->SetSettings(std::move(ASettings));
    // All streams share one cache, so a session ticket sealed on one connection can be opened on a
    // later one.
    stream->SetCredentialCache(FCredentialCache);
    stream->OnGetCertificate = [this](TqnTlsNetworkStream* ASender, TqnCertificate*& ACertificate,
                                      TqnCertificateList* AExtraCerts, bool& Handled) {
        StreamGetCertificate(ASender, ACertificate, AExtraCerts, Handled);
    };
    return stream;
}

std::unique_ptr<TqnTlsNetworkStream> TqnTcpServerTls::CreateTlsStream() {
    TqnTlsSettingsPtr settings = Settings();
    // A changed copy is made just when the flag is set; otherwise the stream shares the server's
    // own snapshot.
    if (settings->RequireClientCertificate)
        settings = TqnTlsSettings::Changed(settings, [](TqnTlsSettings& S) { S.RequireClientCertificate = false; });
    return NewTlsStream(std::move(settings));
}

void TqnTcpServerTls::AttachTlsStream(TqnConnection& AConnection) {
    // The server's snapshot as it is, client-certificate requirement included: no copy per
    // connection.
    std::unique_ptr<TqnTlsNetworkStream> stream = NewTlsStream(Settings());
    // The raw pointer is taken first because the unique_ptr gives up ownership in the next
    // statement; the connection then keeps the stream alive.
    TqnTlsNetworkStream* installed = stream.get();
    AConnection.SetNetworkStream(std::move(stream));
    installed->OnVerifyPeer = [this](TqnTlsNetworkStream* ASender, TqnCertificate* ACertificate,
                                     const std::string& AStatusText, std::int32_t AStatusCode, bool& AVerified) {
        StreamVerifyPeer(ASender, ACertificate, AStatusText, AStatusCode, AVerified);
    };
    // The listener keeps the handshake's deadline with the connection's others.
    auto* user = dynamic_cast<TqnUserConnection*>(&AConnection);
    // Read once, so the test and the timer see the same value even if a setter runs in between.
    // The initial 30000 gives 30 seconds; 0 or -1 schedules nothing.
    const int timeOut = HandshakeTimeOut();
    if (user && timeOut > 0) {
        // A connection not owned by a shared_ptr yields null here and gets no deadline.
        if (auto connection = user->weak_from_this().lock()) {
            RunAfter(connection, timeOut, [this](const TqnUserConnectionPtr& AExpired) { HandshakeExpired(AExpired); },
                     false);
        }
    }
}

void TqnTcpServerTls::HandshakeExpired(const TqnUserConnectionPtr& AConnection) {
    // A deferred action: its round holds the connection's lock, so a handshake cannot complete
    // between the look and the close.
    if (!AConnection->Active() || !AConnection->HasNetworkStream()) return;
    const auto* stream = dynamic_cast<const TqnTlsNetworkStream*>(&AConnection->NetworkStream());
    // The timer is not cancelled by a finished handshake, so a late firing must leave a completed
    // session or a plain stream alone.
    if (!stream || stream->HandshakeComplete()) return;
    // Reporting and closing have separate try blocks, so an exception from the error handler
    // cannot keep the connection open.
    try {
        constexpr int kTimedOut = 10060;  // the socket layer's number for a time-out
        DoServerError(AConnection, EqnSocketError("TLS handshake not completed within " +
                                                      std::to_string(HandshakeTimeOut()) + " ms",
                                                  kTimedOut));
    } catch (...) {
        // An error handler that fails has nobody left to tell.
    }
    try {
        CloseUserConnection(AConnection, true);
    } catch (...) {
        // The peer is gone anyway; the close event has been raised.
    }
}

void TqnTcpServerTls::RequestStartTls(TqnUserConnectionTls& AConnection) { AConnection.SetTlsPending(true); }

void TqnTcpServerTls::RequestStartTls(const TqnUserConnectionPtr& AConnection) {
    if (auto* connection = dynamic_cast<TqnUserConnectionTls*>(AConnection.get())) RequestStartTls(*connection);
}

void TqnTcpServerTls::BeginPendingTls(TqnUserConnectionTls& AConnection) {
    // The usual case for a read round: with no request pending, the current stream stays.
    if (!AConnection.TlsPending()) return;
    // The caller's round holds the connection's lock, so no write of another worker sees the
    // connection half-way through the swap.
    AConnection.SetTlsPending(false);
    // The flag is already cleared, so if this or the session start throws, a later round does not
    // attach another stream for the same request.
    AttachTlsStream(AConnection);
    AConnection.InitServerSession();
}

void TqnTcpServerTls::BeginPendingTls(const TqnUserConnectionPtr& AConnection) {
    if (auto* connection = dynamic_cast<TqnUserConnectionTls*>(AConnection.get())) BeginPendingTls(*connection);
}

void TqnTcpServerTls::StreamGetCertificate(TqnTlsNetworkStream*, TqnCertificate*& ACertificate,
                                           TqnCertificateList* AExtraCerts, bool& Handled) {
    DoGetCertificate(ACertificate, AExtraCerts, Handled);
}

void TqnTcpServerTls::StreamVerifyPeer(TqnTlsNetworkStream* Sender, TqnCertificate* ACertificate,
                                       const std::string& AStatusText, std::int32_t AStatusCode, bool& AVerified) {
    // A null sender, a stream without a connection and a connection of another class all end as
    // null and raise, so the event never receives a null connection.
    auto* connection = dynamic_cast<TqnUserConnectionTls*>(Sender ? Sender->Connection() : nullptr);
    if (!connection) throw EqnException("Invalid class typecast");
    DoVerifyClient(connection, ACertificate, AStatusText, AStatusCode, AVerified);
}

bool IsTlsConnection(const TqnConnection& AConnection) {
    return dynamic_cast<const TqnTlsNetworkStream*>(&AConnection.NetworkStream()) != nullptr;
}

// A null pointer gives false instead of being dereferenced.
bool IsTlsConnection(const TqnUserConnectionPtr& AConnection) { return AConnection && IsTlsConnection(*AConnection); }

}  // namespace qn
