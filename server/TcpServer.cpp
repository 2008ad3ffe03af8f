#include "server/TcpServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/NetworkStream.h"
#include "net/SocketError.h"
#include "net/SocketLibrary.h"
#include "net/WaitForEvent.h"
#include "platform/TickCount.h"

namespace qn {

TqnTcpServer::TqnTcpServer() { SocketLibraryStartup(); }

TqnTcpServer::~TqnTcpServer() {
    try {
        Stop();
    } catch (...) {
    }
    TqnTcpServer::CleanUp();
    SocketLibraryCleanup();
}

TqnThreadPool& TqnTcpServer::ThreadPool() const {
    std::call_once(FPoolOnce, [this] { FThreadPool = const_cast<TqnTcpServer*>(this)->CreateThreadPool(); });
    return *FThreadPool;
}

int TqnTcpServer::ListeningPort() const { return FListeningPort.load(); }

std::vector<std::string> TqnTcpServer::ListeningAddresses() const {
    std::lock_guard lock(FServerLock);
    return FListeningAddresses;
}

std::shared_ptr<TqnTcpServerThread> TqnTcpServer::Listener() const {
    std::lock_guard lock(FServerLock);
    return FListener;
}

int TqnTcpServer::ConnectionCount() const {
    const auto listener = Listener();
    return listener ? listener->ConnectionCount() : 0;
}

void TqnTcpServer::SetSessionTimeOut(int AValue) {
    if (AValue >= 1 && AValue <= 4999) return;
    FSessionTimeOut = AValue;
    CheckTimeOutsNow();  // planned looks follow the old value
}

TqnServerGuard* TqnTcpServer::Guard() const {
    std::shared_ptr<TqnServerGuardLink> link;
    {
        std::lock_guard lock(FGuardLinkLock);
        link = FGuardLink;
    }
    if (!link) return nullptr;
    std::shared_lock lock(link->Lock);
    return link->Guard;
}

void TqnTcpServer::SetGuard(TqnServerGuard* AValue) {
    std::lock_guard lock(FGuardLinkLock);
    FGuardLink = AValue ? AValue->Link() : nullptr;
}

bool TqnTcpServer::GuardCanConnect(const std::string& AIP, int APort) {
    std::shared_ptr<TqnServerGuardLink> link;
    {
        std::lock_guard lock(FGuardLinkLock);
        link = FGuardLink;
    }
    if (!link) return true;
    // Held for the whole check: the guard's destructor waits for it.
    std::shared_lock lock(link->Lock);
    return !link->Guard || link->Guard->CanConnect(AIP, APort);
}

TqnGuardLoginVerdict TqnTcpServer::GuardCheckLogin(const std::string& AUserName, bool AIsAuthorized,
                                                   const std::string& AIP) {
    std::shared_ptr<TqnServerGuardLink> link;
    {
        std::lock_guard lock(FGuardLinkLock);
        link = FGuardLink;
    }
    TqnGuardLoginVerdict verdict;
    verdict.Allowed = AIsAuthorized;
    if (!link) return verdict;
    // Held for the whole check: the guard's destructor waits for it.
    std::shared_lock lock(link->Lock);
    return link->Guard ? link->Guard->CheckLogin(AUserName, AIsAuthorized, AIP, Port()) : verdict;
}

std::shared_ptr<const TqnProxySources> TqnTcpServer::ProxySources() const { return FProxySources.load(); }

void TqnTcpServer::SetProxySources(std::shared_ptr<const TqnProxySources> AValue) {
    FProxySources.store(std::move(AValue));
}

void TqnTcpServer::SetLimits(const TqnServerLimits& AValue) {
    FLimits.Publish(AValue);
    CheckTimeOutsNow();  // the timer may have to run sooner, or run at all
}

void TqnTcpServer::UpdateLimits(const std::function<void(TqnServerLimits&)>& AChange) {
    FLimits.Update(AChange);
    CheckTimeOutsNow();
}

std::uint32_t TqnTcpServer::ClockTick() const { return FClock ? FClock() : GetTickCount(); }

void TqnTcpServer::CheckTimeOutsNow() {
    std::shared_ptr<TqnListenerRequests> requests;
    {
        std::lock_guard lock(FServerLock);
        if (FListener) requests = FListener->Requests();
    }
    if (!requests) return;
    TqnListenerRequests::TqnRequest request;
    request.Kind = TqnListenerRequests::TqnKind::rkCheckAll;
    requests->Post(std::move(request));
}

void TqnTcpServer::RunAfter(const TqnUserConnectionPtr& AConnection, int ADelayMs, TqnDeferredAction AAction,
                            bool AHoldInput) {
    if (!AConnection || !AAction) return;
    auto requests = AConnection->ListenerRequests();
    if (!requests) return;  // never watched, or its listener is gone
    TqnListenerRequests::TqnRequest request;
    request.Kind = TqnListenerRequests::TqnKind::rkDefer;
    request.Key = AConnection->NotificationKey();
    request.Connection = AConnection;
    request.Due = ClockTick() + static_cast<std::uint32_t>(std::max(ADelayMs, 0));
    request.Action = std::move(AAction);
    request.HoldsInput = AHoldInput;
    if (AHoldInput) {
        // Before the post: the round that asked must already see the input held.
        AConnection->HoldInput();
        AConnection->SetReadNotification(false);
    }
    if (!requests->Post(std::move(request)) && AHoldInput) AConnection->ReleaseInput();
}

void TqnTcpServer::CarryOutClose(const TqnUserConnectionPtr& AConnection, bool ANotifyPeer,
                                 std::optional<TqnServerCloseReason> AReason) {
    if (AReason && AConnection->Active()) {
        try {
            SendClosingNotice(AConnection, *AReason);
        } catch (...) {
            // The peer may be gone; the close follows all the same.
        }
    }
    try {
        CloseUserConnection(AConnection, ANotifyPeer);
    } catch (const EqnSocketError&) {
        // The peer is gone anyway; the close event has been raised.
    } catch (...) {
        ReportError(AConnection, std::current_exception());
    }
}

void TqnTcpServer::Start() {
    // A stop arranged from a handler finishes first, OnStop included.
    if (!OnServerThread()) JoinStopper();
    if (Active()) throw EqnTcpServerError(cTcpServerAlreadyStartedText, cTcpServerAlreadyStarted);
    DoStarting();

    // A stop arranged by a handler during the set-up waits until it is done.
    std::unique_lock stopLock(FStopLock);
    TqnTcpServerThread* listener = nullptr;
    {
        std::lock_guard lock(FServerLock);
        FListener = std::make_shared<TqnTcpServerThread>(this);
        listener = FListener.get();
    }
    FActive = true;
    try {
        listener->Starting = true;
        {
            std::string ignored;
            int code = 0;
            listener->TakeStartResult(ignored, code);
        }
        TqnAutoResetEvent started;
        listener->SetStartedEvent(&started);
        try {
            listener->Resume();
            while (!WaitForEvent(&started, nullptr, 0, false, -1)) {
            }
        } catch (...) {
            listener->SetStartedEvent(nullptr);
            throw;
        }
        listener->SetStartedEvent(nullptr);
        listener->Starting = false;

        std::string error;
        int code = 0;
        listener->TakeStartResult(error, code);
        if (!error.empty() || code != 0) {
            throw EqnTcpServerError(error.empty() ? cTcpServerStartErrorText : error,
                                    code == 0 ? cTcpServerStartError : code);
        }
    } catch (...) {
        StopListener();
        throw;
    }
    stopLock.unlock();
    DoStart();
}

void TqnTcpServer::StopListener() {
    FStopping = true;
    try {
        ThreadPool().Stop();
        TqnTcpServerThread* listener = nullptr;
        {
            std::lock_guard lock(FServerLock);
            listener = FListener.get();
        }
        if (listener) {
            listener->SignalStop();
            listener->WaitFor();
        }
        // The listener may have queued an item just before it saw Stopping; end that too.
        ThreadPool().Stop();
        std::shared_ptr<TqnTcpServerThread> freed;
        {
            std::lock_guard lock(FServerLock);
            freed = std::move(FListener);
        }
        FActive = false;
    } catch (...) {
        FStopping = false;
        throw;
    }
    FStopping = false;
}

bool TqnTcpServer::OnServerThread() const {
    // A stopped server runs no listener and no worker (and a pool need not be made to ask).
    if (!Active()) return false;
    {
        std::lock_guard lock(FServerLock);
        if (FListener && FListener->IsCurrentThread()) return true;
    }
    return ThreadPool().IsWorkerThread();
}

void TqnTcpServer::RequestStop() {
    std::lock_guard lock(FStopperLock);
    if (FStopper.joinable()) {
        if (!FStopperDone) return;  // one is on its way
        FStopper.join();
    }
    // No new work from here on; the workers' rounds end sooner.
    FStopping = true;
    FStopperDone = false;
    FStopper = std::thread([this] {
        try {
            std::lock_guard stopLock(FStopLock);
            if (Active()) {
                StopListener();
                DoStop();
            } else {
                FStopping = false;  // stopped meanwhile by another thread
            }
        } catch (...) {
            ReportError(nullptr, std::current_exception());
        }
        FStopperDone = true;
    });
}

void TqnTcpServer::JoinStopper() {
    std::thread stopper;
    {
        std::lock_guard lock(FStopperLock);
        // The stopper's own OnStop may call Stop again: it cannot wait for itself.
        if (!FStopper.joinable() || FStopper.get_id() == std::this_thread::get_id()) return;
        stopper = std::move(FStopper);
    }
    stopper.join();
}

void TqnTcpServer::Stop() {
    if (OnServerThread()) {
        // Waiting here would wait for this very round: the stopper waits instead.
        if (Active()) RequestStop();
        return;
    }
    {
        std::lock_guard lock(FStopperLock);
        if (FStopper.joinable() && FStopper.get_id() == std::this_thread::get_id()) return;
    }
    JoinStopper();
    if (!Active()) return;  // also from OnStop's handler
    std::lock_guard stopLock(FStopLock);
    if (!Active()) return;
    StopListener();
    DoStop();
}

void TqnTcpServer::CloseConnection(const TqnUserConnectionPtr& AConnection) {
    if (!Active()) throw EqnTcpServerError(cTcpServerNotStartedText, cTcpServerNotStarted);
    if (!AConnection) return;
    if (AConnection->LockHeldByCurrentThread()) {
        // From the connection's own round (a handler, a command): it holds the lock already.
        CloseUserConnection(AConnection, true);
        return;
    }
    if (!AConnection->TryLock()) {
        // Another thread's round holds it: the close is left to a worker that waits for the
        // round, so the caller never waits for a handler.
        AConnection->RequestClose(true, std::nullopt);
        AConnection->Abort();
        if (!Stopping()) {
            ThreadPool().QueueWorkItem(
                std::make_unique<TqnTcpServerWorkItem>(this, AConnection, TqnTcpServerWorkItem::cKindClose));
        }
        return;
    }
    std::lock_guard guard(*AConnection, std::adopt_lock);
    CloseUserConnection(AConnection, true);
}

void TqnTcpServer::CloseUserConnection(const TqnUserConnectionPtr& AConnection, bool ANotifyPeer) {
    if (!AConnection) return;
    const TqnUserConnectionPtr hold = AConnection;  // alive for the whole operation
    const auto listener = Listener();
    if (!listener || !listener->RemoveConnection(hold)) return;
    hold->SetClosedByServer();
    std::exception_ptr error;
    try {
        hold->Abort();
        hold->Close(ANotifyPeer);
    } catch (...) {
        error = std::current_exception();
    }
    // The close event belongs to every connection that leaves the server, even when its
    // socket failed to close cleanly.
    DoCloseConnection(hold);
    if (error) std::rethrow_exception(error);
}

bool TqnTcpServer::ReadConnectionData(const TqnUserConnectionPtr& AConnection, TqnStream* AData) {
    // No read notifications while reading. Inside a read round the listener has switched
    // them off already and the round switches them back on when it ends, so rounds of one
    // connection never overlap; elsewhere the previous setting comes back right after.
    const bool wasEnabled = AConnection->SetReadNotification(false);
    const std::int64_t before = AData ? AData->Size() : 0;
    try {
        AConnection->ReadData(AData);
    } catch (...) {
        AConnection->SetReadNotification(wasEnabled);
        throw;
    }
    AConnection->SetReadNotification(wasEnabled);
    return !AData || AData->Size() > before;
}

void TqnTcpServer::ReadyHook(TqnConnection* ASender) {
    auto* connection = dynamic_cast<TqnUserConnection*>(ASender);
    if (!connection || !connection->TakeAcceptNotification()) return;
    TqnUserConnectionPtr pointer = connection->shared_from_this();
    bool handled = false;
    DoAcceptConnection(pointer, handled);
}

namespace {

// Waits up to AMicroseconds for input on AHandle. False on time-out, and when the socket
// reports a reset or a hang-up: those the listener handles, as it always does.
bool WaitForInput(int AHandle, int AMicroseconds) {
    pollfd ready{AHandle, POLLIN, 0};
    const timespec wait{AMicroseconds / 1000000, static_cast<long>(AMicroseconds % 1000000) * 1000};
    if (::ppoll(&ready, 1, &wait, nullptr) != 1) return false;
    return (ready.revents & POLLIN) != 0 && (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace

void TqnTcpServer::ExecuteWorkItem(TqnTcpServerWorkItem& AItem) {
    const TqnUserConnectionPtr& connection = AItem.Connection;
    if (AItem.Kind == TqnTcpServerWorkItem::cKindClose) {
        // Left by the listener while a round ran: the lock comes free when it ends.
        std::lock_guard guard(*connection);
        bool notify = false;
        std::optional<TqnServerCloseReason> reason;
        if (connection->TakeCloseRequest(notify, reason)) CarryOutClose(connection, notify, reason);
        return;
    }
    if (AItem.Kind == TqnTcpServerWorkItem::cKindDeferred) {
        try {
            {
                std::lock_guard guard(*connection);
                connection->InitProgress(0, 0);
                if (connection->Active() && !connection->IsAborted()) AItem.Action(connection);
            }
            FinishDeferred(connection, AItem.HoldsInput);
        } catch (...) {
            ReportError(connection, std::current_exception());
            CloseAfterFailure(connection);
        }
        return;
    }
    try {
        bool readSession = AItem.Kind == TqnTcpServerWorkItem::cKindRead;
        // This item stands for the connection's reading: read interest is off until it ends.
        const bool reading = readSession || AItem.StartsReading;
        if (readSession && connection->AwaitingProxyHeader()) {
            std::lock_guard guard(*connection);
            if (connection->Active()) ReadProxyHeader(connection);
            readSession = !connection->AwaitingProxyHeader();
        }
        // A read item may go on with the client's next input on this worker (ReadLinger).
        for (;;) {
            {
                std::lock_guard guard(*connection);
                connection->InitProgress(0, 0);
            }
            if (readSession)
                RunReadRounds(connection);
            else
                HandleWrite(connection);
            if (CloseIfRequired(connection)) break;
            const TqnServerLimits& limits = Limits();
            const std::int64_t bound = limits.MaxUnsentOutput;
            int linger = 0;
            int handle = INVALID_SOCKET;
            {
                std::lock_guard guard(*connection);
                const bool overBound = bound > 0 && connection->UnsentOutputSize() > bound;
                if (reading) {
                    // Too much output waits: no more input is taken until the peer has read it;
                    // the write round that drains it resumes reading. (A new connection reads
                    // its first input in any case, as one registered for reading at accept.)
                    if (overBound && !AItem.StartsReading) {
                        connection->SetOutputBlocked(true);
                    } else if ((readSession || AItem.StartsReading) &&
                               (linger = ReadLinger(*connection, limits)) > 0) {
                        handle = connection->Socket().Handle();
                    } else {
                        ResumeReading(connection);
                    }
                } else if (connection->OutputBlocked() && !overBound) {
                    connection->SetOutputBlocked(false);
                    ResumeReading(connection);
                }
            }
            if (linger <= 0) break;
            // Read interest stays off meanwhile, so no other round of this connection can start;
            // the lock is free, so the listener's time-out checks and closes go on as usual.
            const bool input = WaitForInput(handle, linger);
            std::lock_guard guard(*connection);
            if (!input || Stopping() || connection->Socket().Handle() != handle) {
                ResumeReading(connection);
                break;
            }
            if (!connection->Active()) break;
            readSession = true;
        }
    } catch (...) {
        ReportError(connection, std::current_exception());
        CloseAfterFailure(connection);
    }
}

bool TqnTcpServer::CloseIfRequired(const TqnUserConnectionPtr& AConnection) {
    std::lock_guard guard(*AConnection);
    if (!AConnection->CloseRequired()) return false;
    CloseUserConnection(AConnection, true);
    return true;
}

void TqnTcpServer::CloseAfterFailure(const TqnUserConnectionPtr& AConnection) noexcept {
    try {
        // The round's lock sections have all ended on the way out.
        std::lock_guard guard(*AConnection);
        CloseUserConnection(AConnection, true);
    } catch (...) {
        ReportError(nullptr, std::current_exception());
    }
}

void TqnTcpServer::FinishDeferred(const TqnUserConnectionPtr& AConnection, bool AHeldInput) {
    const bool resume = AHeldInput && AConnection->ReleaseInput();
    if (CloseIfRequired(AConnection)) return;
    std::lock_guard guard(*AConnection);
    // Output the action made that the socket did not take goes out on the write notification.
    if (resume) ResumeReading(AConnection);
}

void TqnTcpServer::RunReadRounds(const TqnUserConnectionPtr& AConnection) {
    for (;;) {
        {
            std::lock_guard guard(*AConnection);
            if (!AConnection->Active()) break;
        }
        HandleRead(AConnection);
        std::lock_guard guard(*AConnection);
        if (!AConnection->Active()) break;
        // A handshake reply or a deferred goodbye waiting in the stream goes out now.
        if (AConnection->NetworkStream().PendingAction() == cPendingWrite) AConnection->WriteData(nullptr);
        if (!AConnection->Active() || !AConnection->NetworkStream().HasPendingInput()) break;
        // Units left waiting go to a later round, behind the other connections.
        if (AConnection->HasUnprocessedInput()) break;
    }
}

int TqnTcpServer::ReadLinger(TqnUserConnection& AConnection, const TqnServerLimits& ALimits) {
    // A stop waits for the workers, so none waits long.
    constexpr int cLongestLinger = 100000;
    const int linger = std::min(ALimits.ReadLingerMicroseconds, cLongestLinger);
    if (linger <= 0 || Stopping() || !AConnection.Active() || AConnection.IsAborted() || AConnection.InputHeld())
        return 0;
    // Only a connection that waits for its client: every reply out, nothing left to run.
    if (AConnection.CloseAfterWrite() || AConnection.AwaitingProxyHeader() || AConnection.HasUnprocessedInput() ||
        AConnection.UnsentOutputSize() > 0 || AConnection.Socket().Handle() == INVALID_SOCKET)
        return 0;
    const TqnNetworkStream& stream = AConnection.NetworkStream();
    if (stream.HasPendingInput() || stream.PendingAction() == cPendingWrite) return 0;
    // Never while other work waits for a worker, nor with the last free one.
    return ThreadPool().WorkerAvailable() ? linger : 0;
}

void TqnTcpServer::ReadProxyHeader(const TqnUserConnectionPtr& AConnection) {
    // Bytes are only taken off the socket while they are part of the header: what follows it
    // (a pipelined command, a TLS hello) stays for the session.
    std::string& buffer = AConnection->ProxyHeaderBuffer();
    constexpr std::size_t cMaxHeader = 4096;
    char data[cMaxHeader];
    const int handle = AConnection->Socket().Handle();
    const ssize_t peeked = ::recv(handle, data, cMaxHeader - buffer.size(), MSG_PEEK);
    if (peeked < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        RaiseLastSocketError();
    }
    if (peeked == 0) {
        // Gone before naming a client (a balancer's plain health check does this).
        CloseUserConnection(AConnection, false);
        return;
    }
    const std::size_t before = buffer.size();
    buffer.append(data, static_cast<std::size_t>(peeked));
    TqnProxyHeader header;
    const auto status = ParseProxyHeader(buffer, header);
    if (status == TqnProxyParseStatus::psInvalid)
        throw EqnTcpServerError(cTcpServerBadProxyHeaderText, cTcpServerBadProxyHeader);
    const std::size_t take = status == TqnProxyParseStatus::psComplete ? header.Length - before
                                                                       : static_cast<std::size_t>(peeked);
    if (::recv(handle, data, take, 0) != static_cast<ssize_t>(take)) RaiseLastSocketError();
    AConnection->UpdateLastActivity();
    if (status == TqnProxyParseStatus::psIncomplete) return;

    buffer.clear();
    buffer.shrink_to_fit();
    AConnection->ClearInputDeadline();
    AConnection->SetAwaitingProxyHeader(false);
    // LOCAL and UNKNOWN name no client: the balancer's own connection keeps its address.
    // Under the connection's lock, as every other reader of the address outside this round.
    if (!header.Local) AConnection->NetworkStream().SetPeer(header.SourceIP, header.SourcePort);
    const auto listener = Listener();
    if (!listener) throw EqnTcpServerError(cTcpServerNotStartedText, cTcpServerNotStarted);
    listener->AdmitConnection(AConnection, true);
}

void TqnTcpServer::ResumeReading(const TqnUserConnectionPtr& AConnection) {
    // Input held for a deferred action comes back when the action has run.
    if (!AConnection->Active() || AConnection->InputHeld()) return;
    if (AConnection->HasUnprocessedInput()) {
        // Input already read waits: another round takes it, behind the other connections'
        // rounds, with read interest still off.
        if (!Stopping()) {
            ThreadPool().QueueWorkItem(
                std::make_unique<TqnTcpServerWorkItem>(this, AConnection, TqnTcpServerWorkItem::cKindRead));
        }
        return;
    }
    // The listener switched read interest off for the round; unread data or a peer's close
    // is reported again at once.
    AConnection->SetReadNotification(true);
}

void TqnTcpServer::HandleRead(const TqnUserConnectionPtr& AConnection) {
    std::lock_guard guard(*AConnection);
    ReadRound(AConnection);
}

void TqnTcpServer::ReadRound(const TqnUserConnectionPtr& AConnection) {
    TqnMemoryStream data;
    if (ReadConnectionData(AConnection, &data)) {
        data.SetPosition(0);
        DoReadConnection(AConnection, &data);
    }
}

void TqnTcpServer::HandleWrite(const TqnUserConnectionPtr& AConnection) {
    std::lock_guard guard(*AConnection);
    AConnection->WriteData(nullptr);
    DoWriteConnection(AConnection);
}

void TqnTcpServer::ReportError(const TqnUserConnectionPtr& AConnection, std::exception_ptr AError) noexcept {
    try {
        try {
            std::rethrow_exception(AError);
        } catch (const std::exception& e) {
            DoServerError(AConnection, e);
        } catch (...) {
            DoServerError(AConnection, EqnException("Unknown error"));
        }
    } catch (...) {
        // An error handler that fails has nobody left to tell.
    }
}

void TqnTcpServer::DoServerError(const TqnUserConnectionPtr& AConnection, const std::exception& E) {
    if (OnServerError) OnServerError(this, AConnection, E);
}

void TqnTcpServer::DoCreateConnection(TqnUserConnectionPtr& AConnection) {
    if (OnCreateConnection) OnCreateConnection(this, AConnection);
}

void TqnTcpServer::DoAcceptConnection(const TqnUserConnectionPtr& AConnection, bool& Handled) {
    if (OnAcceptConnection) OnAcceptConnection(this, AConnection, Handled);
}

void TqnTcpServer::DoCloseConnection(const TqnUserConnectionPtr& AConnection) {
    if (OnCloseConnection) OnCloseConnection(this, AConnection);
}

void TqnTcpServer::DoReadConnection(const TqnUserConnectionPtr& AConnection, TqnStream* AData) {
    if (OnReadConnection) OnReadConnection(this, AConnection, AData);
}

void TqnTcpServer::DoWriteConnection(const TqnUserConnectionPtr& AConnection) {
    if (OnWriteConnection) OnWriteConnection(this, AConnection);
}

void TqnTcpServer::DoStarting() {
    if (OnStarting) OnStarting(this);
}

void TqnTcpServer::DoStart() {
    if (OnStart) OnStart(this);
}

void TqnTcpServer::DoStop() {
    if (OnStop) OnStop(this);
}

void TqnTcpServer::UpdateBatchSize(int AValue) { FBatchSize = AValue; }

void TqnTcpServer::SendClosingNotice(const TqnUserConnectionPtr&, TqnServerCloseReason) {}

void TqnTcpServer::CleanUp() { FThreadPool.reset(); }

TqnUserConnectionPtr TqnTcpServer::CreateConnection() {
    TqnUserConnectionPtr connection;
    DoCreateConnection(connection);
    if (!connection) connection = CreateDefaultConnection();
    if (connection) connection->SetSessionId(FSessionCounter.fetch_add(1, std::memory_order_relaxed) + 1);
    return connection;
}

TqnUserConnectionPtr TqnTcpServer::CreateDefaultConnection() { return std::make_shared<TqnUserConnection>(); }

std::unique_ptr<TqnThreadPool> TqnTcpServer::CreateThreadPool() { return std::make_unique<TqnThreadPool>(); }

void TqnTcpServer::AssignNetworkStream(const TqnUserConnectionPtr& AConnection) {
    AConnection->SetNetworkStream(std::make_unique<TqnNetworkStream>());
}

}  // namespace qn
