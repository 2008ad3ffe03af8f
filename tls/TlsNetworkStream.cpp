#include "tls/TlsNetworkStream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include "crypto/Certificate.h"
#include "net/Connection.h"
#include "net/SocketError.h"
#include "tls/SspiError.h"

namespace qn {

namespace {

// Appends the bytes of ASource from its position to the end of ADest, keeping ADest's position.
void AppendRest(TqnStream& ASource, TqnMemoryStream& ADest) {
    // The position marks how far the buffer has been decoded and must survive the append. With 100
    // bytes held, position 40 and 30 new bytes, the buffer grows to 130 and is still read from 40.
    const std::int64_t position = ADest.Position();
    ADest.Seek(0, TqnSeekOrigin::soEnd);
    if (ASource.Remaining() > 0) ADest.CopyFrom(ASource, ASource.Remaining());
    ADest.SetPosition(position);
}

}  // namespace

TqnTlsNetworkStream::TqnTlsNetworkStream() : FTargetName(DefaultTargetName()) {}

TqnTlsNetworkStream::~TqnTlsNetworkStream() { FreeSession(); }

void TqnTlsNetworkStream::Assign(const TqnNetworkStream& ASource) {
    TqnNetworkStream::Assign(ASource);
    const auto* source = dynamic_cast<const TqnTlsNetworkStream*>(&ASource);
    if (!source) return;
    SetTargetName(source->FTargetName);
    SetSettings(source->FSettings);
}

TqnTlsSspi* TqnTlsNetworkStream::GetSession() { return FSession.get(); }

void TqnTlsNetworkStream::FreeSession() {
    FSession.reset();
    FVerified = false;
}

void TqnTlsNetworkStream::SetSettings(TqnTlsSettingsPtr AValue) {
    FSettings = AValue ? std::move(AValue) : TqnTlsSettings::Defaults();
    if (FSession) FSession->SetSettings(FSettings);
}

void TqnTlsNetworkStream::InitServerSession() {
    FreeSession();
    auto session = std::make_unique<TqnTlsServerSspi>();
    session->SetSettings(FSettings);
    session->SetCredentialCache(FCredentialCache);
    FSession = std::move(session);
    FRawBuffer.Clear();
    FState = tsAwaitingPeer;
    FStartPending = false;
    FHandshakeComplete = false;
    SetPendingAction(cPendingRead);
}

void TqnTlsNetworkStream::InitClientSession() {
    FreeSession();
    auto session = std::make_unique<TqnTlsClientSspi>();
    session->SetSettings(FSettings);
    session->SetTargetName(FTargetName);
    FSession = std::move(session);
    FRawBuffer.Clear();
    FStartPending = true;
    FHandshakeComplete = false;
    SetPendingAction(cPendingWrite);
}

// HandshakeStep calls the base version by name once the handshake is done. Calling it from here
// would announce the connection before its peer was verified.
void TqnTlsNetworkStream::StartSession() {}

bool TqnTlsNetworkStream::Read(TqnStream* AData) {
    // Remembered so that only plaintext appended by this call is counted, also when it ends in an
    // exception.
    const std::int64_t before = AData ? AData->Size() : 0;
    try {
        ClearPendingAction();
        if (AData) AData->Seek(0, TqnSeekOrigin::soEnd);
        // Plaintext parked by an earlier read goes out first, to keep the order of the data; the
        // socket is not read in that call.
        if (FPlainBuffer.Size() > 0 && AData) {
            AData->Write(FPlainBuffer.Memory(), FPlainBuffer.Size());
            FPlainBuffer.Release();
        } else {
            // Without a destination the read still runs, so a handshake can advance; any plaintext
            // is parked in FPlainBuffer.
            TqnStream* destination = AData ? AData : &FPlainBuffer;
            TqnMemoryStream incoming;
            TqnNetworkStream::Read(&incoming);
            if (incoming.Size() > 0) {
                incoming.SetPosition(0);
                ProcessIncoming(incoming, destination);
            }
        }
        // Parked plaintext does not make the socket readable again, so it has to be announced
        // separately.
        SetHasPendingInput(FPlainBuffer.Size() > 0);
        // Output the socket did not take yet must not wait for the next write of the connection.
        if (FOutBuffer.Size() > 0) SetPendingAction(cPendingWrite);
        // A renegotiation begins with output from this side: ProcessIncoming has set
        // FStartPending, and the next Write acts on it. The comparison below depends on the order
        // of the TqnTlsState values.
        if (FState == tsRenegotiate)
            SetPendingAction(cPendingWrite);
        else if (FState >= tsRenegotiate && FState != tsClosed)
            SetPendingAction(cPendingRead);
    } catch (...) {
        if (AData) UpdatePlainProgress(AData->Size() - before);
        // A handshake or record error: the engine's fatal alert goes out before the close.
        try {
            SendSessionOutput();
        } catch (const EqnException&) {
            // The peer is gone or the socket is full; the close follows either way.
        }
        // The caller sees the first error, not a failure to send the alert.
        throw;
    }
    if (AData) UpdatePlainProgress(AData->Size() - before);
    return true;
}

void TqnTlsNetworkStream::ProcessIncoming(TqnStream& AData, TqnStream* APlainOut) {
    switch (FState) {
        case tsReady:
        case tsAwaitingPeer:
            // Input starts afresh in these two states, and the position goes to 0 so that decoding
            // begins at the first new byte.
            FRawBuffer.Clear();
            AppendRest(AData, FRawBuffer);
            FRawBuffer.SetPosition(0);
            if (FState == tsAwaitingPeer) {
                HandshakeStep(APlainOut);
                return;
            }
            break;
        case tsIncompleteHandshake:
        case tsIncompleteRecord:
            // The bytes kept from the last read stay in front: a record or message can be decoded
            // only with its start and its rest together.
            AppendRest(AData, FRawBuffer);
            if (FState == tsIncompleteHandshake) {
                HandshakeStep(APlainOut);
                return;
            }
            break;
        case tsClosed:
            return;  // the peer has closed: nothing more is decrypted
        // In tsReadyWithData, HandshakeStep passes FRawBuffer itself as AData. The bytes are in
        // place already, so they are neither cleared nor appended to themselves.
        default:
            break;
    }
    TqnTlsSspi* session = GetSession();
    if (!session) {
        FRawBuffer.Clear();  // no session any more: nothing can be read from these bytes
        return;
    }
    TqnStream& out = APlainOut ? *APlainOut : FPlainBuffer;
    // FRawBuffer is passed twice, so afterwards it holds what Decrypt left there for the next read
    // to append to.
    FState = session->Decrypt(FRawBuffer, out, FRawBuffer);
    SendSessionOutput();
    switch (FState) {
        case tsReady: FRawBuffer.Release(); break;  // idle from here on, as FOutBuffer
        case tsRenegotiate:
            FRawBuffer.Clear();
            FStartPending = true;
            break;
        // Renamed to the state whose branch above appends; tsReady would clear the partial record
        // on the next read.
        case tsPartialData: FState = tsIncompleteRecord; break;
        case tsClosed: SetCloseRequired(true); break;
        default: break;
    }
}

void TqnTlsNetworkStream::SendSessionOutput() {
    TqnTlsSspi* session = GetSession();
    if (!session || !session->HasPendingOutput()) return;
    const bool wasEmpty = FOutBuffer.Size() == 0;
    if (wasEmpty) FOutBuffer.Clear();
    session->TakePendingOutput(FOutBuffer);
    // In an empty buffer this output is no chunk. Behind waiting records the flag must stay as it
    // is, or Write would not learn that their chunk has left and would encrypt it again.
    if (wasEmpty) FOutHoldsChunk = false;
    // With bytes in FOutBuffer, Flush sends them as they are and looks at neither FState nor
    // FRawBuffer.
    if (!Flush(nullptr, 0)) SetPendingAction(cPendingWrite);
}

void TqnTlsNetworkStream::DisableNagle() {
    TqnConnection* connection = Connection();
    if (!connection) return;
    const int handle = connection->Socket().Handle();
    // HandshakeStep comes here every round; remembering the handle limits the work to once per
    // socket.
    if (handle < 0 || handle == FNoDelaySocket) return;
    FNoDelaySocket = handle;
    if (connection->Socket().NoDelay()) return;  // accepted from a listening socket that has it
    int one = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on non-TCP sockets
}

void TqnTlsNetworkStream::HandshakeStep(TqnStream* APlainOut) {
    DisableNagle();
    TqnCertificateList certificates(false);
    // Zero makes GetRecordOverhead ask the session again after this handshake.
    FRecordOverhead = 0;
    TqnTlsSspi* session = GetSession();
    bool completed = false;
    try {
        if (!session) RaiseSspiError(sec::SEC_E_INVALID_HANDLE);
        FState = session->Handshake(FRawBuffer, &certificates, false);
        if (FState == tsNeedCertificate) {
            TqnCertificate* certificate = nullptr;
            bool handled = false;
            if (OnGetCertificate) OnGetCertificate(this, certificate, &certificates, handled);
            if (certificate) certificates.Add(certificate);
            // Tried again even if the handler supplied nothing, now with the last argument true. A
            // second tsNeedCertificate is final and raises the error below.
            FState = session->Handshake(FRawBuffer, &certificates, true);
        }
        if (FState == tsNeedCertificate)
            throw EqnSocketError(GetSspiErrorText(cSspiLocalCertificateError), cSspiLocalCertificateError);
        if (FState == tsReady || FState == tsReadyWithData) {
            // Must come before the last token is flushed, ProcessIncoming decrypts application
            // data and the base StartSession runs: a refused peer throws here, so none of them
            // happens.
            VerifyPeer();
            completed = true;
            FHandshakeComplete = true;
        }
        switch (FState) {
            case tsReady:
                // The server's last message (or a client's Finished) still has to go out.
                if (session->IsServer() || FRawBuffer.Size() > 0) {
                    // Flush takes a token from FRawBuffer only in a token state, so the state is
                    // changed for this one call and then put back.
                    FState = tsTokenReady;
                    if (!Flush(nullptr, 0)) SetPendingAction(cPendingWrite);
                    FState = tsReady;
                }
                // Application data that came right behind the handshake.
                if (session->HasPendingInput()) {
                    // The bytes are inside the session already; an empty stream is enough to make
                    // ProcessIncoming call Decrypt.
                    TqnMemoryStream none;
                    ProcessIncoming(none, APlainOut);
                }
                break;
            case tsTokenReady:
                if (!Flush(nullptr, 0)) SetPendingAction(cPendingWrite);
                // The next step needs the peer's answer, even while part of the token waits in
                // FOutBuffer.
                FState = tsAwaitingPeer;
                break;
            case tsReadyWithData:
                ProcessIncoming(FRawBuffer, APlainOut);
                // A partial record keeps its state so that the next read appends to it, and a
                // close must not be turned back into a ready session.
                if (FState != tsIncompleteRecord && FState != tsClosed) FState = tsReady;
                break;
            default: break;
        }
    } catch (...) {
        // In these four states the buffer may hold a token or a partial message that is still
        // needed; in others it is dropped before the error goes on.
        if (FState != tsReady && FState != tsTokenReady && FState != tsIncompleteHandshake &&
            FState != tsIncompleteRecord)
            FRawBuffer.Clear();
        throw;
    }
    // A partial record behind the handshake stays for the next read.
    if (FState != tsReady && FState != tsTokenReady && FState != tsIncompleteHandshake && FState != tsIncompleteRecord)
        FRawBuffer.Clear();
    // Also when the data behind the handshake ended in a partial record: the session is ready.
    if (completed || FState == tsReady || FState == tsClosed) TqnNetworkStream::StartSession();
}

void TqnTlsNetworkStream::VerifyPeer() {
    if (FVerified) return;
    TqnTlsSspi* session = GetSession();
    if (!session) return;
    // The session's verdict is only the starting value: the handler gets it by reference and can
    // change it either way. Without a handler it stands.
    FVerified = session->Verified();
    const std::int32_t status = session->Status();
    const std::string text = session->StatusText();
    if (OnVerifyPeer) OnVerifyPeer(this, session->PeerCertificate(), text, status, FVerified);
    // Carries the session's own status and text, also when it was the handler that refused.
    if (!FVerified) throw EqnSocketError(text, status);
}

bool TqnTlsNetworkStream::Flush(TqnStream* ASource, std::int64_t ACount) {
    // Only an empty buffer is refilled. Bytes the socket refused earlier go first, and ASource is
    // then left untouched; a waiting token also takes precedence over ASource.
    if (FOutBuffer.Size() == 0) {
        FOutBuffer.Clear();
        if (FState == tsTokenReady || FState == tsShutdownToken) {
            if (FRawBuffer.Size() > 0) FOutBuffer.Write(FRawBuffer.Memory(), FRawBuffer.Size());
            // The token has been copied; after the last one the stream may sit idle for long.
            FRawBuffer.Release();
            FOutHoldsChunk = false;
        } else if (ASource) {
            TqnTlsSspi* session = GetSession();
            if (!session) RaiseSspiError(sec::SEC_E_INVALID_HANDLE);
            session->Encrypt(*ASource, FOutBuffer, static_cast<std::int32_t>(ACount));
            FOutHoldsChunk = true;
        }
        FOutBuffer.SetPosition(0);
    }
    // Sending goes on from the position. If the socket takes 600 of 1000 bytes, 400 remain, the
    // result is false and the next call continues at 600. An empty buffer counts as all sent.
    if (FOutBuffer.Size() > 0) TqnNetworkStream::Write(&FOutBuffer);
    const bool all = FOutBuffer.Position() >= FOutBuffer.Size();
    if (all) {
        // Tells Write, whose data still stands at the start of this chunk, that it may move past
        // it.
        if (FOutHoldsChunk) FChunkSent = true;
        // Released rather than kept: most connections sit idle between replies, and thousands
        // of them would each hold the largest flight of records they ever sent.
        FOutBuffer.Release();
        FOutHoldsChunk = false;
    }
    return all;
}

bool TqnTlsNetworkStream::Write(TqnStream* AData) {
    ClearPendingAction();
    bool result = true;
    // A handshake uses up the whole call: AData is not touched, although the result is true.
    if (FStartPending) {
        FStartPending = false;
        HandshakeStep(nullptr);
        if (FState != tsReady) SetPendingAction(cPendingRead);
        return true;
    }
    if (!AData) {
        result = Flush(nullptr, 0);
        if (!result) SetPendingAction(cPendingWrite);
        return result;
    }
    // A chunk takes two turns: one encrypts and sends it, the next moves the position past it.
    // With a batch of 16384, 40000 bytes go as 16384, 16384 and 7232. When the socket is full the
    // position stays at the chunk's start, so the caller must return with the same data at the
    // same position.
    while (result && AData->Position() < AData->Size()) {
        if (FChunkSent) {
            // The records of the chunk at the position went out without this data in hand
            // (a flush after a read): the chunk is done, it is not encrypted again.
            FChunkSent = false;
            // Counts the plaintext, not the longer records that carried it.
            UpdatePlainProgress(FChunkSize);
            AData->Seek(FChunkSize, TqnSeekOrigin::soCurrent);
            continue;
        }
        if (FOutBuffer.Size() == 0) {
            int batch = Connection() ? Connection()->BatchSize() : 0;
            if (batch < 1) batch = GetBatchSize();  // raises "Invalid Batch Size"
            // Kept in a field because the records may finish leaving in a later call, which must
            // skip exactly this many bytes.
            FChunkSize = std::min<std::int64_t>(AData->Size() - AData->Position(), batch);
            result = Flush(AData, FChunkSize);
        } else if (!FOutHoldsChunk) {
            // A token from the handshake goes out before any application record.
            result = Flush(nullptr, 0);
            // Once the token is gone, the next turn finds an empty buffer and encrypts; otherwise
            // result is false and the loop ends.
            continue;
        } else {
            result = Flush(nullptr, 0);  // the rest of the records of the previous chunk
        }
        // A chunk whose records all left is counted at the top of the loop.
    }
    return result;
}

void TqnTlsNetworkStream::Close(bool ANotifyPeer) {
    ClearPendingAction();
    FState = tsReady;
    // Undecoded input is dropped, because the buffer is about to receive the close token.
    FRawBuffer.Clear();
    if (TqnTlsSspi* session = GetSession()) {
        try {
            FState = session->Shutdown(FRawBuffer);
        } catch (const EqnSSPIError&) {
            // A session that cannot produce a token is closed without one.
            FState = tsReady;
        }
        if (ANotifyPeer && FState == tsShutdownToken) {
            try {
                if (FOutBuffer.Size() > 0) {
                    // Records still waiting for the socket go first, the close token after them.
                    const std::int64_t position = FOutBuffer.Position();
                    // Flush fills only an empty buffer and would leave the token out, so it is
                    // appended here. Restoring the position lets sending resume where it stopped.
                    FOutBuffer.Seek(0, TqnSeekOrigin::soEnd);
                    FOutBuffer.Write(FRawBuffer.Memory(), FRawBuffer.Size());
                    FOutBuffer.SetPosition(position);
                    FRawBuffer.Clear();
                    // Keeps Flush from reporting a chunk as sent, which would make a later Write
                    // skip data.
                    FOutHoldsChunk = false;
                }
                if (!Flush(nullptr, 0)) SetPendingAction(cPendingWrite);
            } catch (const EqnSocketError&) {
                // The peer is gone; there is nobody left to say goodbye to.
            }
        }
    }
    // No handshake or finished chunk may carry over to a later Write. Unsent bytes stay in
    // FOutBuffer, where a flush can still send them.
    FStartPending = false;
    FChunkSent = false;
    FState = tsReady;
}

std::int32_t TqnTlsNetworkStream::GetRecordOverhead() {
    // Asked once the session is ready, then cached until the next handshake step. A 5-byte header
    // and a 16-byte trailer give 21.
    if (FRecordOverhead == 0 && FState == tsReady) {
        if (TqnTlsSspi* session = GetSession()) {
            try {
                const TqnStreamSizes& sizes = session->GetStreamSizes();
                FRecordOverhead = sizes.Header + sizes.Trailer;
            } catch (const EqnSSPIError&) {
                // Not established (yet): no overhead to add.
            }
        }
    }
    return FRecordOverhead;
}

// Batches are measured in plaintext while the socket carries records, so room for one record's
// overhead is added: 4096 with an overhead of 21 becomes 4117.
int TqnTlsNetworkStream::GetReadBatchSize() { return TqnNetworkStream::GetReadBatchSize() + GetRecordOverhead(); }

int TqnTlsNetworkStream::GetWriteBatchSize() { return TqnNetworkStream::GetWriteBatchSize() + GetRecordOverhead(); }

bool TqnTlsNetworkStream::IsLimitReached() {
    if (TqnNetworkStream::IsLimitReached()) return true;
    const TqnConnection* connection = Connection();
    // Raw bytes count too, so traffic that yields no plaintext, such as a handshake, also reaches
    // the limit. A negative BytesToProceed sets no raw limit.
    return connection && connection->BytesToProceed() >= 0 && FRawBytes >= connection->BytesToProceed();
}

void TqnTlsNetworkStream::ResetProgress() {
    TqnNetworkStream::ResetProgress();
    FRawBytes = 0;
}

void TqnTlsNetworkStream::UpdateProgress(std::int64_t ACount) { FRawBytes += ACount; }

// Names the base version: the override above would add the plaintext to FRawBytes.
void TqnTlsNetworkStream::UpdatePlainProgress(std::int64_t ACount) { TqnNetworkStream::UpdateProgress(ACount); }

}  // namespace qn
