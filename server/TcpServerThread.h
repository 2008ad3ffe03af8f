#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/Socket.h"
#include "platform/AutoResetEvent.h"
#include "platform/Export.h"
#include "server/ConnectionTable.h"
#include "server/DeadlineHeap.h"
#include "server/ListenerRequests.h"
#include "server/NotificationWindow.h"
#include "server/UserConnection.h"
#include "server/WorkItem.h"

namespace qn QN_EXPORT {

class TqnTcpServer;

// The listener of a started server: owns the listening sockets, the notification window with
// the session timer, the list of live connections and every deadline (time-outs and deferred
// actions, in one heap looked at by due time); accepts clients and turns readiness
// notifications into work items. Other threads reach it through its request mailbox.
// Created without running; Resume starts the thread. FConnectionsLock guards the connection
// list (workers take connections out of it as they close them); the heap, the deferred actions, the timer and the accept state belong
// to the listener thread alone; FWindowLock guards the window's life against SignalStop.
class TqnTcpServerThread {
public:
    explicit TqnTcpServerThread(TqnTcpServer* AServer);
    TqnTcpServerThread(const TqnTcpServerThread&) = delete;
    TqnTcpServerThread& operator=(const TqnTcpServerThread&) = delete;
    ~TqnTcpServerThread();

    TqnTcpServer* Server() const { return FServer; }

    void Resume();
    // Signals StopEvent (thread-safe; nothing happens before the listener made it or after
    // it closed it).
    void SignalStop();
    void WaitFor();
    bool IsCurrentThread() const { return FThread.get_id() == std::this_thread::get_id(); }

    // Start hand-shake; written by the listener before it signals StartedEvent.
    std::atomic<bool> Starting{false};
    std::string StartError;
    int StartErrorCode = 0;
    void SetStartedEvent(TqnAutoResetEvent* AEvent);
    void TakeStartResult(std::string& AError, int& ACode);

    // The mailbox of this listener; never null, open while the listener runs.
    const std::shared_ptr<TqnListenerRequests>& Requests() const { return FRequests; }

private:
    friend class TqnTcpServer;

    // Takes AConnection out of the connection list; false when it was not (or no longer) in.
    bool RemoveConnection(const TqnUserConnectionPtr& AConnection);
    int ConnectionCount() const;

    // Live connections in accept order, keyed by their notification key, with their count
    // per client address. Guarded by FConnectionsLock, which is taken last (a worker may
    // hold a connection's lock) and never held while another lock is taken.
    mutable std::mutex FConnectionsLock;
    TqnConnectionTable ConnectionList;

    void Execute();
    void SetUp();
    void RunLoop();
    void ShutDown();
    void SignalStarted();

    void Dispatch(std::uint64_t AKey, std::uint32_t AEvents);
    // Opens, binds and watches a listening socket on AAddress and Port.
    void Listen(const std::string& AAddress);
    // Accepts the clients waiting in the backlog of listening socket AIndex, up to
    // cMaxAcceptsPerEvent.
    void AcceptClients(std::size_t AIndex);
    // One client; false when none was accepted (nothing waiting, refused or failed).
    bool AcceptClient(const TqnSocket& AListenSocket);
    // The checks a client passes before its session starts (guard, connection limits) on its
    // final address, then the start; raises when refused. The listener calls it at accept, a
    // worker once a PROXY header has named the client (connection lock held, already watched).
    void AdmitConnection(const TqnUserConnectionPtr& AConnection, bool AWatched);
    // What other threads posted: nearer deadlines, deferred actions, a look at everything.
    void TakeRequests();
    // On the timer: the deadlines that are due, then the timer armed for the next one.
    void RunDueDeadlines();
    // Looks at AConnection's time-outs: closes it when one has passed, else plans the next
    // look at its nearest expiry (none when no time-out can end it).
    void CheckConnection(const TqnUserConnectionPtr& AConnection, std::uint32_t ANow);
    // Every connection looked at again (the time-out settings or the clock changed).
    void CheckAllConnections();
    void RunDeferredAction(std::uint64_t AAction);
    // The time-out that ends AConnection now, if any; lowers ANext to its nearest expiry.
    std::optional<TqnServerCloseReason> ExpiredReason(TqnUserConnection& AConnection, const TqnServerLimits& ALimits,
                                                      std::uint32_t& ANext);
    // Arms the timer for the nearest deadline, or disarms it.
    void ArmTimer();
    // The limit a new connection passes, if any; ServerLock is taken.
    std::optional<TqnServerCloseReason> ConnectionLimitReached(const TqnUserConnectionPtr& AConnection);
    // Says the closing notice (when the lock is free) and closes gracefully.
    void CloseForReason(const TqnUserConnectionPtr& AConnection, TqnServerCloseReason AReason);
    // Closes a connection from the listener without waiting for a worker that holds its
    // lock: such a connection is aborted, leaves the notification set, and its close is left
    // to a work item that waits for the running round.
    void CloseFromListener(const TqnUserConnectionPtr& AConnection, bool ANotifyPeer,
                           std::optional<TqnServerCloseReason> AReason = std::nullopt);
    static bool IsResourceShortage(int AErrno);
    // Every listening socket's read interest off, or on again.
    void PauseAccepting();
    void ResumeAccepting();
    void WatchListenSockets(std::uint32_t AEvents);
    void CloseAllConnections();
    // The live connection of a notification key, from the listener's own index: no lock.
    TqnUserConnectionPtr FindConnection(std::uint64_t AKey);
    // Drops index entries of connections that have gone, once they make up half of it, and
    // heap entries that stand for nothing any more, once they make up half of the heap.
    void SweepWatched();
    void SweepDeadlines();
    void QueueWork(const TqnUserConnectionPtr& AConnection, int AKind);
    // The first write notifications of the clients taken from the backlog at one readiness
    // report go to the pool together: one pool lock and at most one wake-up. Established
    // connections' notifications are queued at once, so that nothing waits behind greetings.
    void FlushWork();

    TqnTcpServer* FServer;
    TqnNotificationWindow FWindow;
    std::mutex FWindowLock;  // around the window's life and StopEvent signalling
    // One per listening address, in the order of the server's LocalBindings.
    std::vector<std::unique_ptr<TqnSocket>> FListenSockets;
    std::uint64_t FNextKey = TqnNotificationWindow::cFirstConnectionKey;
    bool FStopped = false;
    static constexpr int cAcceptPauseMs = 100;
    bool FAcceptPaused = false;
    std::uint32_t FAcceptPauseTick = 0;
    // Bounded, so that a flood of new clients cannot starve the established ones.
    static constexpr int cMaxAcceptsPerEvent = 32;
    static constexpr std::size_t cArenaReserveBytes = 32 * 1024 * 1024;
    std::vector<std::unique_ptr<TqnWorkItem>> FWorkBatch;  // listener thread only
    const std::shared_ptr<TqnListenerRequests> FRequests = std::make_shared<TqnListenerRequests>();
    // Every connection the listener watches, by notification key; listener thread only. Held
    // weakly: a connection that a worker closed needs no word to the listener to be freed.
    std::unordered_map<std::uint64_t, std::weak_ptr<TqnUserConnection>> FWatched;
    TqnDeadlineHeap FDeadlines;
    struct TqnDeferred {
        std::weak_ptr<TqnUserConnection> Connection;
        TqnDeferredAction Action;
        bool HoldsInput = false;
    };
    std::unordered_map<std::uint64_t, TqnDeferred> FDeferred;
    std::uint64_t FNextAction = 1;
    bool FTimerArmed = false;
    std::uint32_t FTimerDue = 0;
    // The clock may have jumped since the timer was set for FTimerDue: set it again.
    bool FTimerStale = false;

    std::mutex FStartedLock;
    TqnAutoResetEvent* FStartedEvent = nullptr;

    std::thread FThread;
};

}  // namespace qn
