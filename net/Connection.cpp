/*
 * Ties one socket to at most one network stream and fixes the order in which the two are shut
 * down. Close first lets the stream end its session through CloseSession, then CloseSocket warns
 * the stream, clears the active flag and releases the handle. Progress runs the other way: counts
 * passed to UpdateProgress are added up here and handed to OnProgress.
 */
#include "net/Connection.h"

#include "net/SocketError.h"

namespace qn {

TqnConnection::TqnConnection() : FSocket(std::make_unique<TqnSocket>()) {}

TqnConnection::~TqnConnection() {
    try {
        TqnConnection::Close(false);
    } catch (const EqnSocketError&) {
    }
    try {
        CloseSocket();
    } catch (const EqnSocketError&) {
    }
    TqnConnection::CleanUp();
}

TqnNetworkStream& TqnConnection::NetworkStream() const {
    if (!FNetworkStream) RaiseSocketError(cSocketStreamRequired);
    return *FNetworkStream;
}

void TqnConnection::SetNetworkStream(std::unique_ptr<TqnNetworkStream> AStream) {
    if (AStream.get() == FNetworkStream.get()) {
        // Handing back the stream it already owns must not end with two owners.
        (void)AStream.release();
        return;
    }
    // Assign needs the old stream alive, so it comes before the move, which destroys it.
    if (AStream && FNetworkStream) AStream->Assign(*FNetworkStream);
    FNetworkStream = std::move(AStream);
    if (FNetworkStream) FNetworkStream->SetConnection(this);
}

bool TqnConnection::CloseRequired() { return NetworkStream().CloseRequired(); }

void TqnConnection::CleanUp() {
    // The socket object stays so that Socket() is always valid; its handle is released.
    FSocket->Close();
    FNetworkStream.reset();
}

void TqnConnection::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

void TqnConnection::DoReady() {
    if (OnReady) OnReady(this);
}

void TqnConnection::SetActive(bool AValue) { FActive = AValue; }

void TqnConnection::Close(bool ANotifyPeer) {
    try {
        CloseSession(ANotifyPeer);
    } catch (...) {
        // A session that fails to close must not keep the handle open, so the socket goes first
        // and the error follows.
        CloseSocket();
        throw;
    }
    std::uint8_t pending = FActive && FNetworkStream ? FNetworkStream->PendingAction() : cPendingNone;
    if (!(ANotifyPeer && pending != cPendingNone)) CloseSocket();
}

void TqnConnection::CloseSession(bool ANotifyPeer) {
    if (FActive) NetworkStream().Close(ANotifyPeer);
    if (ANotifyPeer) AfterCloseSession();
}

void TqnConnection::AfterCloseSession() {}

void TqnConnection::Abort() { FIsAborted = true; }

void TqnConnection::CloseSocket() {
    // The stream is told while FActive is still set and the handle still open, so it can act on a
    // live socket.
    if (FActive && FNetworkStream) FNetworkStream->BeforeDisconnect();
    SetActive(false);
    FSocket->Close();
}

void TqnConnection::InitProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    FProcessedBytes = ABytesProceed;
    // The stream's own count, which is measured against BytesToProceed, restarts at zero even when
    // ABytesProceed does not.
    if (FNetworkStream) FNetworkStream->ResetProgress();
    FTotalBytes = ATotalBytes;
}

void TqnConnection::UpdateProgress(std::int64_t ACount) {
    FProcessedBytes += ACount;
    DoProgress(FProcessedBytes, FTotalBytes);
}

}  // namespace qn
