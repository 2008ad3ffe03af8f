#include "server/TcpServerThread.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "net/IPAddress.h"
#include "net/NetworkStream.h"
#include "net/SocketError.h"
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

TqnTcpServerThread::TqnTcpServerThread(TqnTcpServer* AServer) : FServer(AServer) {}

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
        {
            std::lock_guard lock(FServer->ServerLock());
            if (TimerActive) FWindow.KillTimer();
            TimerActive = false;
            if (FServer->SessionTimeOut() > 0) {
                if (!FWindow.SetTimer(FServer->SessionTimeOut())) RaiseLastSocketError();
                TimerActive = true;
            }
        }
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
    {
        std::lock_guard lock(FWindowLock);
        if (!FWindow.AllocateWindowHandle()) RaiseLastSocketError();
    }
    auto address = CreateBindingAddress(FServer->LocalBinding(), FServer->UseIpV6());
    const int family = address->Family();
    TqnSocketHandle handle = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle == INVALID_SOCKET) RaiseLastSocketError();
    FListenSocket.SetHandle(handle, family);
    // Restarting on a port whose old connections linger in TIME_WAIT must work, as it
    // does elsewhere; a port with a live listener still refuses the bind.
    int one = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An IPv6 listener takes IPv6 clients only: IPv4 peers would otherwise arrive as
    // ::ffff:a.b.c.d and slip past address lists written for a.b.c.d.
    if (family == AF_INET6) ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    address->SetPort(FServer->Port());
    if (::bind(handle, address->Address(), static_cast<socklen_t>(address->AddressLength())) != 0) {
        RaiseLastSocketError();
    }
    if (!FWindow.WatchRead(handle, TqnNotificationWindow::cKeyListen)) RaiseLastSocketError();
    if (::listen(handle, FServer->MaxConnectionQueue()) != 0) RaiseLastSocketError();

    auto local = CreateAddressForFamily(family);
    auto length = static_cast<socklen_t>(local->AddressLength());
    if (::getsockname(handle, local->Address(), &length) == 0) FServer->FListeningPort = local->Port();
}

void TqnTcpServerThread::RunLoop() {
    std::vector<epoll_event> events(256);
    while (!FStopped) {
        int timeout = -1;
        if (FAcceptPaused) {
            const auto paused = static_cast<int>(TicksSince(FAcceptPauseTick));
            timeout = paused >= cAcceptPauseMs ? 0 : cAcceptPauseMs - paused;
        }
        if (!FPendingCloses.empty() && (timeout < 0 || timeout > cRetryCloseMs)) timeout = cRetryCloseMs;
        int count = ::epoll_wait(FWindow.Handle(), events.data(), static_cast<int>(events.size()), timeout);
        if (count < 0) {
            if (errno == EINTR) continue;
            RaiseLastSocketError();
        }
        if (FAcceptPaused && TicksSince(FAcceptPauseTick) >= static_cast<std::uint32_t>(cAcceptPauseMs)) {
            ResumeAccepting();
        }
        if (!FPendingCloses.empty()) RetryPendingCloses();
        for (int i = 0; i < count && !FStopped; ++i) Dispatch(events[i].data.u64, events[i].events);
    }
}

void TqnTcpServerThread::ShutDown() {
    {
        std::lock_guard lock(FServer->ServerLock());
        FWindow.KillTimer();
        TimerActive = false;
    }
    if (FListenSocket.Handle() != INVALID_SOCKET) {
        FWindow.Unwatch(FListenSocket.Handle());
        FListenSocket.Close();
    }
    FServer->FListeningPort = 0;
    // Connections leave the notification set as they close, so the set goes last.
    FPendingCloses.clear();
    CloseAllConnections();
    {
        std::lock_guard lock(FWindowLock);
        FWindow.DeallocateWindowHandle();
    }
    std::lock_guard lock(FServer->ServerLock());
    ConnectionList.clear();
}

void TqnTcpServerThread::CloseAllConnections() {
    for (;;) {
        TqnUserConnectionPtr connection;
        {
            std::lock_guard lock(FServer->ServerLock());
            if (ConnectionList.empty()) break;
            auto newest = std::prev(ConnectionList.end());
            connection = std::move(newest->second);
            ConnectionList.erase(newest);
        }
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

TqnUserConnectionPtr TqnTcpServerThread::FindConnection(std::uint64_t AKey) {
    std::lock_guard lock(FServer->ServerLock());
    auto it = ConnectionList.find(AKey);
    return it == ConnectionList.end() ? nullptr : it->second;
}

void TqnTcpServerThread::QueueWork(const TqnUserConnectionPtr& AConnection, int AKind) {
    if (FServer->Stopping()) return;
    FServer->ThreadPool().QueueWorkItem(std::make_unique<TqnTcpServerWorkItem>(FServer, AConnection, AKind));
}

void TqnTcpServerThread::Dispatch(std::uint64_t AKey, std::uint32_t AEvents) {
    switch (AKey) {
        case TqnNotificationWindow::cKeyStop:
            FWindow.ClearStop();
            FStopped = true;
            return;
        case TqnNotificationWindow::cKeyTimer:
            IdleCheck();
            return;
        case TqnNotificationWindow::cKeyListen:
            AcceptClient();
            return;
        default:
            break;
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

void TqnTcpServerThread::AcceptClient() {
    enum { stBeforeAccept, stAccepting, stAccepted } stage = stBeforeAccept;
    TqnUserConnectionPtr connection;
    try {
        connection = FServer->CreateConnection();
        if (!connection) throw EqnTcpServerError(cTcpServerConnectionNotCreatedText, cTcpServerConnectionNotCreated);
        connection->SetNotificationKey(FNextKey++);
        {
            std::lock_guard lock(FServer->ServerLock());
            ConnectionList.emplace(connection->NotificationKey(), connection);
        }
        connection->Socket().SetHandle(FListenSocket.Handle(), FListenSocket.Family());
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

        if (TqnServerGuard* guard = FServer->Guard(); guard && !guard->CanConnect(connection->RemoteIP(), FServer->Port())) {
            throw EqnTcpServerError(cTcpServerConnectionBlockedText, cTcpServerConnectionBlocked);
        }
        connection->AttachNotifications(FWindow.Handle());
        stream.StartSession();
        // A fresh socket can take data: one write notification, as after any accept.
        QueueWork(connection, TqnTcpServerWorkItem::cKindWrite);
    } catch (...) {
        auto error = std::current_exception();
        // Still holding the lent listening handle: closing the connection must not close it.
        if (connection && connection->Socket().Handle() == FListenSocket.Handle()) {
            connection->Socket().SetHandle(INVALID_SOCKET, 0);
        }
        FServer->ReportError(connection, error);
        if (connection) {
            try {
                FServer->CloseUserConnection(connection, false);
            } catch (...) {
                FServer->ReportError(nullptr, std::current_exception());
            }
        }
        if (stage == stBeforeAccept) {
            // The client is still waiting in the backlog and would keep the listening socket
            // readable: take it and let it go.
            TqnSocketHandle handle = ::accept4(FListenSocket.Handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (handle != INVALID_SOCKET) {
                ::close(handle);
            } else if (IsResourceShortage(errno)) {
                PauseAccepting();
            }
        } else if (stage == stAccepting && IsResourceShortage(WinsockToErrno(WSAGetLastErrorOf(error)))) {
            PauseAccepting();
        }
    }
}

bool TqnTcpServerThread::IsResourceShortage(int AErrno) {
    return AErrno == EMFILE || AErrno == ENFILE || AErrno == ENOBUFS || AErrno == ENOMEM;
}

void TqnTcpServerThread::PauseAccepting() {
    // Out of descriptors or memory: the pending client stays readable, so stop looking at
    // the listening socket for a moment instead of failing in a tight loop.
    epoll_event event{};
    event.events = 0;
    event.data.u64 = TqnNotificationWindow::cKeyListen;
    ::epoll_ctl(FWindow.Handle(), EPOLL_CTL_MOD, FListenSocket.Handle(), &event);
    FAcceptPaused = true;
    FAcceptPauseTick = GetTickCount();
}

void TqnTcpServerThread::ResumeAccepting() {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = TqnNotificationWindow::cKeyListen;
    ::epoll_ctl(FWindow.Handle(), EPOLL_CTL_MOD, FListenSocket.Handle(), &event);
    FAcceptPaused = false;
}

void TqnTcpServerThread::IdleCheck() {
    std::vector<TqnUserConnectionPtr> expired;
    try {
        std::lock_guard lock(FServer->ServerLock());
        FWindow.KillTimer();
        TimerActive = false;
        const int timeout = FServer->SessionTimeOut();
        if (timeout <= 0) return;
        const auto limit = static_cast<std::uint32_t>(timeout);
        std::uint32_t next = limit;
        for (auto it = ConnectionList.rbegin(); it != ConnectionList.rend(); ++it) {
            // Activity is read before the clock, so a worker touching the connection
            // meanwhile can never make the idle time wrap around.
            const std::uint32_t last = it->second->LastActivity();
            const std::uint32_t idle = GetTickCount() - last;
            if (idle > 5000u && idle > limit) {
                expired.push_back(it->second);
            } else if (idle <= limit && limit - idle < next) {
                next = limit - idle;
            }
        }
        if (!FWindow.SetTimer(static_cast<int>(next))) RaiseLastSocketError();
        TimerActive = true;
    } catch (...) {
        FServer->ReportError(nullptr, std::current_exception());
    }
    for (auto& connection : expired) CloseFromListener(connection, true);
}

void TqnTcpServerThread::CloseFromListener(const TqnUserConnectionPtr& AConnection, bool ANotifyPeer) {
    if (!AConnection->TryLock()) {
        for (auto& pending : FPendingCloses) {
            if (pending.Connection == AConnection) return;
        }
        // Loops in progress stop at their next step; the socket stops reporting meanwhile.
        AConnection->Abort();
        AConnection->DetachNotifications();
        FPendingCloses.push_back({AConnection, ANotifyPeer});
        return;
    }
    std::lock_guard guard(*AConnection, std::adopt_lock);
    try {
        FServer->CloseUserConnection(AConnection, ANotifyPeer);
    } catch (const EqnSocketError&) {
        // The peer is gone anyway; the close event has been raised.
    } catch (...) {
        FServer->ReportError(AConnection, std::current_exception());
    }
}

void TqnTcpServerThread::RetryPendingCloses() {
    std::vector<TqnPendingClose> pending;
    pending.swap(FPendingCloses);
    for (auto& item : pending) CloseFromListener(item.Connection, item.NotifyPeer);
}

}  // namespace qn
