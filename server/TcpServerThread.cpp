#include "server/TcpServerThread.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "net/IPAddress.h"
#include "net/NetworkStream.h"
#include "net/SocketError.h"
#include "platform/MemoryTrim.h"
#include "platform/SystemError.h"
#include "platform/TickCount.h"
#include "server/TcpServer.h"

namespace qn {
namespace {

int WSAGetLastErrorOf(std::exception_ptr AError) {
    try {
        std::rethrow_exception(AError);
    } catch (const EqnSocketError& e) {
        return e.ErrorNumber();
    } catch (...) {
        return 0;
    }
}

}  // namespace

TqnTcpServerThread::TqnTcpServerThread(TqnTcpServer* AServer) : FServer(AServer) {
    // The clock is set before Start, and the listener is made by Start.
    FRequests->SetClock(FServer->FClock);
}

TqnTcpServerThread::~TqnTcpServerThread() {
    SignalStop();
    WaitFor();
}

void TqnTcpServerThread::Resume() {
    if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TqnTcpServerThread::SignalStop() {
    std::lock_guard lock(FWindowLock);
    FWindow.SignalStop();
}

void TqnTcpServerThread::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TqnTcpServerThread::SetStartedEvent(TqnAutoResetEvent* AEvent) {
    std::lock_guard lock(FStartedLock);
    FStartedEvent = AEvent;
}

void TqnTcpServerThread::SignalStarted() {
    std::lock_guard lock(FStartedLock);
    if (FStartedEvent) FStartedEvent->Set();
}

void TqnTcpServerThread::TakeStartResult(std::string& AError, int& ACode) {
    std::lock_guard lock(FStartedLock);
    AError = StartError;
    ACode = StartErrorCode;
}

void TqnTcpServerThread::Execute() {
    std::exception_ptr error;
    try {
        SetUp();
        SignalStarted();
        RunLoop();
    } catch (...) {
        error = std::current_exception();
    }
    try {
        ShutDown();
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    if (error) {
        if (Starting) {
            std::lock_guard lock(FStartedLock);
            try {
                std::rethrow_exception(error);
            } catch (const EqnException& e) {
                StartError = e.what();
                if (dynamic_cast<const EqnSocketError*>(&e)) StartErrorCode = e.ErrorNumber();
            } catch (const std::exception& e) {
                StartError = e.what();
            } catch (...) {
            }
        }
        FServer->ReportError(nullptr, error);
    }
    SignalStarted();
}

void TqnTcpServerThread::SetUp() {
    FStopped = false;
    if (FServer->Port() < 1) throw EqnSocketError(cSocketInvalidPortText, cSocketInvalidPort);
    // Every connection object is allocated here: room for about 15,000 of them at once.
    ReserveThreadArena(cArenaReserveBytes);
    {
        std::lock_guard lock(FWindowLock);
        if (!FWindow.AllocateWindowHandle()) RaiseLastSocketError();
    }
    if (!FRequests->Open()) RaiseLastSocketError();
    if (!FWindow.WatchRead(FRequests->WakeHandle(), TqnNotificationWindow::cKeyRequests)) RaiseLastSocketError();
    std::vector<std::string> addresses = FServer->LocalBindings();
    if (addresses.empty()) addresses.push_back(FServer->LocalBinding());
    if (addresses.size() > TqnNotificationWindow::cMaxListenSockets)
        throw EqnSocketError(cSocketInvalidAddressText, cSocketInvalidAddress);
    std::vector<std::string> listening;
    for (const auto& address : addresses) {
        Listen(address);
        sockaddr_storage local{};
        auto length = static_cast<socklen_t>(sizeof local);
        if (::getsockname(FListenSockets.back()->Handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
            RaiseLastSocketError();
        std::string host;
        int port = 0;
        DescribeSocketAddress(local, host, port);
        if (FListenSockets.size() == 1) FServer->FListeningPort = port;
        listening.push_back((local.ss_family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port));
    }
    std::lock_guard lock(FServer->ServerLock());
    FServer->FListeningAddresses = std::move(listening);
}

void TqnTcpServerThread::Listen(const std::string& AAddress) {
    auto address = CreateBindingAddress(AAddress, FServer->UseIpV6());
    const int family = address->Family();
    TqnSocketHandle handle = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle == INVALID_SOCKET) RaiseLastSocketError();
    FListenSockets.push_back(std::make_unique<TqnSocket>());
    TqnSocket& socket = *FListenSockets.back();
    socket.SetHandle(handle, family);
    // Restarting on a port whose old connections linger in TIME_WAIT must work, as it
    // does elsewhere; a port with a live listener still refuses the bind.
    int one = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An IPv6 listener takes IPv6 clients only: IPv4 peers would otherwise arrive as
    // ::ffff:a.b.c.d and slip past address lists written for a.b.c.d.
    if (family == AF_INET6) ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Accepted sockets inherit it: no call per client.
    if (::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) socket.SetNoDelay(true);
    address->SetPort(FServer->Port());
    if (::bind(handle, address->Address(), static_cast<socklen_t>(address->AddressLength())) != 0) {
        RaiseLastSocketError();
    }
    if (!FWindow.WatchRead(handle, TqnNotificationWindow::cFirstListenKey + FListenSockets.size() - 1))
        RaiseLastSocketError();
    if (::listen(handle, FServer->MaxConnectionQueue()) != 0) RaiseLastSocketError();
}

void TqnTcpServerThread::RunLoop() {
    std::vector<epoll_event> events(256);
    while (!FStopped) {
        int timeout = -1;
        if (FAcceptPaused) {
            const auto paused = static_cast<int>(TicksSince(FAcceptPauseTick));
            timeout = paused >= cAcceptPauseMs ? 0 : cAcceptPauseMs - paused;
        }
        int count = ::epoll_wait(FWindow.Handle(), events.data(), static_cast<int>(events.size()), timeout);
        if (count < 0) {
            if (errno == EINTR) continue;
            RaiseLastSocketError();
        }
        if (FAcceptPaused && TicksSince(FAcceptPauseTick) >= static_cast<std::uint32_t>(cAcceptPauseMs)) {
            ResumeAccepting();
        }
        for (int i = 0; i < count && !FStopped; ++i) Dispatch(events[i].data.u64, events[i].events);
    }
}

void TqnTcpServerThread::ShutDown() {
    FWindow.KillTimer();
    FTimerArmed = false;
    // Later posts are dropped; deferred actions never run once the server stops.
    FRequests->Close();
    FDeadlines.Clear();
    FDeferred.clear();
    FWatched.clear();
    for (auto& socket : FListenSockets) {
        if (socket->Handle() == INVALID_SOCKET) continue;
        FWindow.Unwatch(socket->Handle());
        socket->Close();
    }
    FListenSockets.clear();
    FServer->FListeningPort = 0;
    {
        std::lock_guard lock(FServer->ServerLock());
        FServer->FListeningAddresses.clear();
    }
    // Connections leave the notification set as they close, so the set goes last.
    FWorkBatch.clear();
    CloseAllConnections();
    {
        std::lock_guard lock(FWindowLock);
        FWindow.DeallocateWindowHandle();
    }
    std::lock_guard lock(FConnectionsLock);
    ConnectionList.Clear();
}

void TqnTcpServerThread::CloseAllConnections() {
    for (;;) {
        TqnUserConnectionPtr connection;
        {
            std::lock_guard lock(FConnectionsLock);
            connection = ConnectionList.TakeNewest();
            if (!connection) break;
        }
        connection->SetClosedByServer();
        // The pool has stopped: no round holds the lock, and the close event has it as always.
        std::lock_guard guard(*connection);
        try {
            connection->Abort();
            connection->Close(false);
        } catch (...) {
            FServer->ReportError(connection, std::current_exception());
        }
        try {
            FServer->DoCloseConnection(connection);
        } catch (...) {
            FServer->ReportError(connection, std::current_exception());
        }
    }
}

bool TqnTcpServerThread::RemoveConnection(const TqnUserConnectionPtr& AConnection) {
    std::lock_guard lock(FConnectionsLock);
    return ConnectionList.Remove(AConnection->NotificationKey(), AConnection);
}

int TqnTcpServerThread::ConnectionCount() const {
    std::lock_guard lock(FConnectionsLock);
    return static_cast<int>(ConnectionList.size());
}

TqnUserConnectionPtr TqnTcpServerThread::FindConnection(std::uint64_t AKey) {
    auto it = FWatched.find(AKey);
    if (it == FWatched.end()) return nullptr;
    TqnUserConnectionPtr connection = it->second.lock();
    if (!connection || connection->IsClosedByServer()) {
        FWatched.erase(it);
        return nullptr;
    }
    return connection;
}

void TqnTcpServerThread::SweepWatched() {
    std::size_t live = 0;
    {
        std::lock_guard lock(FConnectionsLock);
        live = ConnectionList.size();
    }
    if (FWatched.size() >= 64 && FWatched.size() >= 2 * live) {
        std::erase_if(FWatched, [](const auto& AEntry) {
            const TqnUserConnectionPtr connection = AEntry.second.lock();
            return !connection || connection->IsClosedByServer();
        });
    }
    SweepDeadlines();
}

void TqnTcpServerThread::SweepDeadlines() {
    // One planned look per watched connection and one entry per deferred action are live.
    if (FDeadlines.Size() < 1024 || FDeadlines.Size() < 2 * (FWatched.size() + FDeferred.size())) return;
    FDeadlines.RemoveIf([this](const TqnDeadlineHeap::TqnEntry& AEntry) {
        if (AEntry.Action != 0) return FDeferred.find(AEntry.Action) == FDeferred.end();
        auto it = FWatched.find(AEntry.Key);
        if (it == FWatched.end()) return true;
        const TqnUserConnectionPtr connection = it->second.lock();
        std::uint32_t planned = 0;
        return !connection || connection->IsClosedByServer() || !connection->NextCheck(planned) ||
               planned != AEntry.Due;
    });
}

void TqnTcpServerThread::QueueWork(const TqnUserConnectionPtr& AConnection, int AKind) {
    if (FServer->Stopping()) return;
    FServer->ThreadPool().QueueWorkItem(std::make_unique<TqnTcpServerWorkItem>(FServer, AConnection, AKind));
}

void TqnTcpServerThread::FlushWork() {
    if (FWorkBatch.empty()) return;
    if (FServer->Stopping()) {
        FWorkBatch.clear();
        return;
    }
    FServer->ThreadPool().QueueWorkItems(FWorkBatch);
}

void TqnTcpServerThread::Dispatch(std::uint64_t AKey, std::uint32_t AEvents) {
    switch (AKey) {
        case TqnNotificationWindow::cKeyStop:
            FWindow.ClearStop();
            FStopped = true;
            return;
        case TqnNotificationWindow::cKeyTimer:
            FWindow.AcknowledgeTimer();
            FTimerArmed = false;
            RunDueDeadlines();
            return;
        case TqnNotificationWindow::cKeyRequests:
            TakeRequests();
            return;
        default:
            break;
    }
    if (AKey >= TqnNotificationWindow::cFirstListenKey && AKey < TqnNotificationWindow::cFirstConnectionKey) {
        if (AKey - TqnNotificationWindow::cFirstListenKey < FListenSockets.size())
            AcceptClients(AKey - TqnNotificationWindow::cFirstListenKey);
        return;
    }
    TqnUserConnectionPtr connection = FindConnection(AKey);
    if (!connection) return;
    try {
        if (AEvents & (EPOLLHUP | EPOLLERR)) {
            // Reset or fully shut down; an orderly close of the peer shows as readable.
            CloseFromListener(connection, false);
            return;
        }
        if (AEvents & EPOLLIN) {
            // Read interest stays off until the read round is done with the socket, so that
            // unread data queues one round, not one per wake-up.
            connection->SetReadNotification(false);
            QueueWork(connection, TqnTcpServerWorkItem::cKindRead);
        }
        if (AEvents & EPOLLOUT) {
            // Reported once per would-block: the write round re-arms if it blocks again.
            connection->SetWriteNotification(false);
            QueueWork(connection, TqnTcpServerWorkItem::cKindWrite);
        }
    } catch (...) {
        FServer->ReportError(connection, std::current_exception());
    }
}

void TqnTcpServerThread::AcceptClients(std::size_t AIndex) {
    const TqnSocket& listenSocket = *FListenSockets[AIndex];
    // One readiness report stands for every client in the backlog: taking those that are
    // there saves a wait round each and lets their first work go to the pool as one batch.
    // Asking first keeps a connection object (and its events) from being made for nobody.
    for (int accepted = 0; accepted < cMaxAcceptsPerEvent && !FAcceptPaused && AcceptClient(listenSocket);) {
        if (++accepted == cMaxAcceptsPerEvent) break;
        pollfd waiting{listenSocket.Handle(), POLLIN, 0};
        if (::poll(&waiting, 1, 0) != 1 || !(waiting.revents & POLLIN)) break;
    }
    FlushWork();
    SweepWatched();
    try {
        ArmTimer();  // for the new connections' time-outs
    } catch (...) {
        FServer->ReportError(nullptr, std::current_exception());
    }
}

bool TqnTcpServerThread::AcceptClient(const TqnSocket& AListenSocket) {
    enum { stBeforeAccept, stAccepting, stAccepted } stage = stBeforeAccept;
    TqnUserConnectionPtr connection;
    try {
        connection = FServer->CreateConnection();
        if (!connection) throw EqnTcpServerError(cTcpServerConnectionNotCreatedText, cTcpServerConnectionNotCreated);
        connection->SetNotificationKey(FNextKey++);
        connection->SetListenerRequests(FRequests);
        connection->UpdateLastActivity();  // on the listener's clock from now on
        {
            std::lock_guard lock(FConnectionsLock);
            ConnectionList.Add(connection);
        }
        FWatched.emplace(connection->NotificationKey(), connection);
        connection->Socket().SetHandle(AListenSocket.Handle(), AListenSocket.Family());
        connection->Socket().SetNoDelay(AListenSocket.NoDelay());
        FServer->AssignNetworkStream(connection);
        connection->SetBatchSize(FServer->BatchSize());
        connection->SetBitsPerSec(FServer->BitsPerSec());
        TqnTcpServer* server = FServer;
        connection->OnReady = [server](void* ASender) { server->ReadyHook(static_cast<TqnConnection*>(ASender)); };

        TqnNetworkStream& stream = connection->NetworkStream();
        stage = stAccepting;
        stream.Accept();
        stage = stAccepted;
        connection->SetActive(true);
        stream.AfterAccept();

        connection->SetAcceptTick(FServer->ClockTick());
        if (const auto sources = FServer->ProxySources()) {
            // Only a balancer may speak first, and only with the header; the client's own
            // checks wait until it has named the client.
            if (!sources->Contains(connection->RemoteIP()))
                throw EqnTcpServerError(cTcpServerNotFromProxyText, cTcpServerNotFromProxy);
            connection->SetAwaitingProxyHeader(true);
            // A header that never completes runs into the command-line time-out.
            const int timeOut = FServer->Limits().CommandTimeOut;
            if (timeOut > 0)
                connection->SetInputDeadline(FServer->ClockTick() + static_cast<std::uint32_t>(timeOut),
                                             TqnServerCloseReason::crCommandTimeOut);
            connection->AttachNotifications(FWindow.Handle());
            CheckConnection(connection, FServer->ClockTick());
            return true;
        }
        AdmitConnection(connection, false);
        CheckConnection(connection, FServer->ClockTick());
        return true;
    } catch (...) {
        auto error = std::current_exception();
        // Still holding the lent listening handle: closing the connection must not close it.
        if (connection && connection->Socket().Handle() == AListenSocket.Handle()) {
            connection->Socket().SetHandle(INVALID_SOCKET, 0);
        }
        FServer->ReportError(connection, error);
        if (connection) {
            try {
                std::lock_guard guard(*connection);
                FServer->CloseUserConnection(connection, false);
            } catch (...) {
                FServer->ReportError(nullptr, std::current_exception());
            }
        }
        if (stage == stBeforeAccept) {
            // The client is still waiting in the backlog and would keep the listening socket
            // readable: take it and let it go.
            TqnSocketHandle handle = ::accept4(AListenSocket.Handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (handle != INVALID_SOCKET) {
                ::close(handle);
            } else if (IsResourceShortage(errno)) {
                PauseAccepting();
            }
        } else if (stage == stAccepting && IsResourceShortage(WinsockToErrno(WSAGetLastErrorOf(error)))) {
            PauseAccepting();
        }
    }
    return false;
}

void TqnTcpServerThread::AdmitConnection(const TqnUserConnectionPtr& AConnection, bool AWatched) {
    if (!FServer->GuardCanConnect(AConnection->RemoteIP(), FServer->Port())) {
        throw EqnTcpServerError(cTcpServerConnectionBlockedText, cTcpServerConnectionBlocked);
    }
    // The worker that read a PROXY header holds the connection's lock already; a connection
    // the listener has just accepted is in no round, and its notice and start are said under
    // the lock like everything else written to it.
    const auto refusal = ConnectionLimitReached(AConnection);
    std::unique_lock<TqnUserConnection> guard;
    if (!AWatched) guard = std::unique_lock(*AConnection);
    if (refusal) {
        try {
            FServer->SendClosingNotice(AConnection, *refusal);
        } catch (...) {
            // Refused all the same.
        }
        if (*refusal == TqnServerCloseReason::crTooManyConnections)
            throw EqnTcpServerError(cTcpServerTooManyConnectionsText, cTcpServerTooManyConnections);
        throw EqnTcpServerError(cTcpServerTooManyFromAddressText, cTcpServerTooManyFromAddress);
    }
    // A fresh socket can take data: one write notification, as after any accept. A worker
    // that has read a PROXY header queues it at once; the listener once it has taken every
    // waiting client. The listener's notification is the connection's only work item until
    // the client speaks, so its worker turns reading on when it is done, or first waits a
    // little for the client's first input and reads it itself: the first command then needs
    // no round through the listener and a second worker.
    const bool queued = !AWatched && !FServer->Stopping();
    if (!AWatched) AConnection->AttachNotifications(FWindow.Handle(), !queued);
    AConnection->NetworkStream().StartSession();
    if (AWatched) {
        QueueWork(AConnection, TqnTcpServerWorkItem::cKindWrite);
    } else if (queued) {
        auto item = std::make_unique<TqnTcpServerWorkItem>(FServer, AConnection, TqnTcpServerWorkItem::cKindWrite);
        item->StartsReading = true;
        FWorkBatch.push_back(std::move(item));
    }
}

bool TqnTcpServerThread::IsResourceShortage(int AErrno) {
    return AErrno == EMFILE || AErrno == ENFILE || AErrno == ENOBUFS || AErrno == ENOMEM;
}

void TqnTcpServerThread::PauseAccepting() {
    // Out of descriptors or memory: the pending client stays readable, so stop looking at
    // the listening socket for a moment instead of failing in a tight loop.
    WatchListenSockets(0);
    FAcceptPaused = true;
    FAcceptPauseTick = GetTickCount();
}

void TqnTcpServerThread::ResumeAccepting() {
    WatchListenSockets(EPOLLIN);
    FAcceptPaused = false;
}

void TqnTcpServerThread::WatchListenSockets(std::uint32_t AEvents) {
    for (std::size_t i = 0; i < FListenSockets.size(); ++i) {
        epoll_event event{};
        event.events = AEvents;
        event.data.u64 = TqnNotificationWindow::cFirstListenKey + i;
        ::epoll_ctl(FWindow.Handle(), EPOLL_CTL_MOD, FListenSockets[i]->Handle(), &event);
    }
}

void TqnTcpServerThread::ArmTimer() {
    if (FDeadlines.Empty()) {
        if (FTimerArmed) FWindow.KillTimer();
        FTimerArmed = false;
        return;
    }
    const std::uint32_t due = FDeadlines.Top().Due;
    if (FTimerArmed && due == FTimerDue && !FTimerStale) return;
    FTimerStale = false;
    const auto wait = static_cast<std::int32_t>(due - FServer->ClockTick());
    if (!FWindow.SetTimer(wait < 1 ? 1 : wait)) RaiseLastSocketError();
    FTimerArmed = true;
    FTimerDue = due;
}

void TqnTcpServerThread::TakeRequests() {
    using TqnKind = TqnListenerRequests::TqnKind;
    try {
        bool checkAll = false;
        for (auto& request : FRequests->Take()) {
            switch (request.Kind) {
                case TqnKind::rkCheckAll:
                    checkAll = true;
                    break;
                case TqnKind::rkReschedule:
                    if (!checkAll) {
                        if (auto connection = FindConnection(request.Key)) CheckConnection(connection, FServer->ClockTick());
                    }
                    break;
                case TqnKind::rkDefer: {
                    const std::uint64_t id = FNextAction++;
                    FDeferred.emplace(id, TqnDeferred{std::move(request.Connection), std::move(request.Action),
                                                      request.HoldsInput});
                    FDeadlines.Push({request.Due, request.Key, id});
                    break;
                }
            }
        }
        if (checkAll) CheckAllConnections();
        // A deferred action may be due at once.
        RunDueDeadlines();
    } catch (...) {
        FServer->ReportError(nullptr, std::current_exception());
    }
}

void TqnTcpServerThread::RunDueDeadlines() {
    try {
        const std::uint32_t now = FServer->ClockTick();
        while (!FDeadlines.Empty() && TqnDeadlineHeap::Reached(FDeadlines.Top().Due, now)) {
            const TqnDeadlineHeap::TqnEntry entry = FDeadlines.Pop();
            if (entry.Action != 0) {
                RunDeferredAction(entry.Action);
                continue;
            }
            TqnUserConnectionPtr connection = FindConnection(entry.Key);
            std::uint32_t planned = 0;
            // A look planned earlier and replaced by a nearer one is skipped.
            if (!connection || !connection->NextCheck(planned) || planned != entry.Due) continue;
            CheckConnection(connection, now);
        }
        ArmTimer();
    } catch (...) {
        FServer->ReportError(nullptr, std::current_exception());
    }
}

void TqnTcpServerThread::CheckConnection(const TqnUserConnectionPtr& AConnection, std::uint32_t ANow) {
    constexpr std::uint32_t cNone = 0xFFFFFFFFu;
    std::uint32_t next = cNone;
    const TqnServerLimits& limits = FServer->Limits();
    const auto reason = ExpiredReason(*AConnection, limits, next);
    if (reason) {
        AConnection->ClearNextCheck();
        CloseForReason(AConnection, *reason);
        return;
    }
    if (next == cNone) {
        // No time-out can end it now; a deadline set later is posted by the connection.
        AConnection->ClearNextCheck();
        return;
    }
    // No later than the shortest input time-out from now: a command's or data block's deadline
    // that a worker sets later lies at least that far ahead, so the worker need not post it
    // (it did for each connection's first message, waking the listener once per message).
    for (const int timeOut : {limits.CommandTimeOut, limits.DataTimeOut})
        if (timeOut > 0 && static_cast<std::uint32_t>(timeOut) < next) next = static_cast<std::uint32_t>(timeOut);
    // At least a tick later, so that a deadline just reached is looked at again, not in a loop.
    const std::uint32_t due = ANow + (next < 1 ? 1 : next);
    std::uint32_t planned = 0;
    // Planned for then already (a repeated request): the entry in the heap stands.
    if (AConnection->NextCheck(planned) && planned == due) return;
    AConnection->SetNextCheck(due);
    FDeadlines.Push({due, AConnection->NotificationKey(), 0});
    SweepDeadlines();
}

void TqnTcpServerThread::CheckAllConnections() {
    std::vector<TqnUserConnectionPtr> connections;
    {
        std::lock_guard lock(FConnectionsLock);
        connections.reserve(ConnectionList.size());
        const auto& entries = ConnectionList.Entries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) connections.push_back(it->second.Connection);
    }
    const std::uint32_t now = FServer->ClockTick();
    for (const auto& connection : connections) CheckConnection(connection, now);
    // Asked for after a change of the settings or of the clock: a due time that stays may now
    // lie nearer or farther than when the timer was set for it.
    FTimerStale = true;
}

void TqnTcpServerThread::RunDeferredAction(std::uint64_t AAction) {
    auto it = FDeferred.find(AAction);
    if (it == FDeferred.end()) return;
    TqnDeferred deferred = std::move(it->second);
    FDeferred.erase(it);
    TqnUserConnectionPtr connection = deferred.Connection.lock();
    // Dropped when the connection has closed meanwhile.
    if (!connection || !connection->Active() || FServer->Stopping()) return;
    auto item = std::make_unique<TqnTcpServerWorkItem>(FServer, connection, TqnTcpServerWorkItem::cKindDeferred);
    item->Action = std::move(deferred.Action);
    item->HoldsInput = deferred.HoldsInput;
    FServer->ThreadPool().QueueWorkItem(std::move(item));
}

std::optional<TqnServerCloseReason> TqnTcpServerThread::ExpiredReason(TqnUserConnection& AConnection,
                                                                     const TqnServerLimits& ALimits,
                                                                     std::uint32_t& ANext) {
    // Every stamp is read before the clock, so a worker touching the connection meanwhile
    // can never make an elapsed time wrap around.
    const std::uint32_t last = AConnection.LastActivity();
    std::uint32_t waitTick = 0;
    const bool waiting = AConnection.OutputWaitingSince(waitTick);
    std::uint32_t deadline = 0;
    TqnServerCloseReason inputReason = TqnServerCloseReason::crCommandTimeOut;
    const bool hasDeadline = AConnection.InputDeadline(deadline, inputReason);
    const std::uint32_t accepted = AConnection.AcceptTick();
    const std::uint32_t now = FServer->ClockTick();

    auto lower = [&](std::uint32_t ARemaining) {
        if (ARemaining < ANext) ANext = ARemaining;
    };
    // Elapsed times are unsigned 32-bit differences: the counter's wrap-around is harmless.
    auto passed = [&](std::uint32_t ASince, int ALimit) {
        if (ALimit <= 0) return false;
        const std::uint32_t elapsed = now - ASince;
        const auto limit = static_cast<std::uint32_t>(ALimit);
        if (elapsed > limit) return true;
        lower(limit - elapsed);
        return false;
    };

    if (passed(accepted, ALimits.MaxSessionTime)) return TqnServerCloseReason::crSessionLimit;
    if (waiting && passed(waitTick, ALimits.SendTimeOut)) return TqnServerCloseReason::crSendTimeOut;
    if (hasDeadline) {
        const auto remaining = static_cast<std::int32_t>(deadline - now);
        if (remaining < 0) return inputReason;
        lower(static_cast<std::uint32_t>(remaining) + 1);
    }
    const int idleTimeOut = FServer->SessionTimeOut();
    if (idleTimeOut > 0) {
        const std::uint32_t idle = now - last;
        const auto limit = static_cast<std::uint32_t>(idleTimeOut);
        if (idle > 5000u && idle > limit) return TqnServerCloseReason::crIdleTimeOut;
        if (idle <= limit) lower(limit - idle);
    }
    return std::nullopt;
}

void TqnTcpServerThread::CloseForReason(const TqnUserConnectionPtr& AConnection, TqnServerCloseReason AReason) {
    CloseFromListener(AConnection, true, AReason);
}

std::optional<TqnServerCloseReason> TqnTcpServerThread::ConnectionLimitReached(
    const TqnUserConnectionPtr& AConnection) {
    const TqnServerLimits& limits = FServer->Limits();
    std::lock_guard lock(FConnectionsLock);
    // The new connection is in the list already.
    if (limits.MaxConnections > 0 && ConnectionList.size() > static_cast<std::size_t>(limits.MaxConnections)) {
        return TqnServerCloseReason::crTooManyConnections;
    }
    // Counted whatever the limit, so that a limit set later finds the count right.
    const std::string& ip = AConnection->RemoteIP();
    const int count = ConnectionList.CountAddress(AConnection, ip);
    if (limits.MaxConnectionsPerAddress > 0) {
        if (count > limits.MaxConnectionsPerAddress && !AddressInList(ip, limits.LimitExemptions)) {
            return TqnServerCloseReason::crTooManyFromAddress;
        }
    }
    return std::nullopt;
}

void TqnTcpServerThread::CloseFromListener(const TqnUserConnectionPtr& AConnection, bool ANotifyPeer,
                                           std::optional<TqnServerCloseReason> AReason) {
    if (!AConnection->TryLock()) {
        // A round is running: loops in progress stop at their next step, the socket stops
        // reporting, and a worker carries the close out once the round has let go.
        AConnection->RequestClose(ANotifyPeer, AReason);
        AConnection->Abort();
        AConnection->DetachNotifications();
        QueueWork(AConnection, TqnTcpServerWorkItem::cKindClose);
        return;
    }
    std::lock_guard guard(*AConnection, std::adopt_lock);
    FServer->CarryOutClose(AConnection, ANotifyPeer, AReason);
}

}  // namespace qn
