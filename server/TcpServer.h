#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/ProxyHeader.h"
#include "platform/Export.h"
#include "platform/Stream.h"
#include "server/PublishedValue.h"
#include "server/ServerGuard.h"
#include "server/ServerLimits.h"
#include "server/TcpServerError.h"
#include "server/TcpServerThread.h"
#include "server/TcpServerWorkItem.h"
#include "server/ThreadPool.h"
#include "server/UserConnection.h"

namespace qn QN_EXPORT {

class TqnTcpServer;

using TqnServerNotifyEvent = std::function<void(TqnTcpServer* Sender)>;
// AConnection may be empty (a failure not tied to one connection).
using TqnServerErrorEvent =
    std::function<void(TqnTcpServer* Sender, const TqnUserConnectionPtr& AConnection, const std::exception& E)>;
using TqnCreateConnectionEvent = std::function<void(TqnTcpServer* Sender, TqnUserConnectionPtr& AConnection)>;
using TqnAcceptConnectionEvent =
    std::function<void(TqnTcpServer* Sender, const TqnUserConnectionPtr& AConnection, bool& Handled)>;
using TqnConnectionEvent = std::function<void(TqnTcpServer* Sender, const TqnUserConnectionPtr& AConnection)>;
// AData is positioned at 0.
using TqnConnectionDataEvent =
    std::function<void(TqnTcpServer* Sender, const TqnUserConnectionPtr& AConnection, TqnStream* AData)>;

// Multi-threaded TCP server: one listener thread multiplexes the listening socket and every
// client socket; reading, writing and protocol work run as work items on a thread pool.
//
// Threads: Start/Stop and OnStarting/OnStart/OnStop on the caller's thread;
// OnCreateConnection, OnServerError for accept and start failures, OnAcceptConnection for
// plain streams and OnCloseConnection for peer closes, idle time-outs, refused clients and
// the shutdown on the listener thread; everything else on pool workers.
//
// Locks: ServerLock guards the listener pointer, never held while an event runs or another
// lock is taken (the listener guards its connection list with a lock of its own); FStopLock serialises the stops and starts of outside
// threads; FStopperLock the stopper thread; FGuardLinkLock the guard's link. A connection's own
// lock is held by the round that runs it (a work item, or the listener at accept, time-out and
// shutdown) from start to end, events included; the listener only ever tries it.
//
// Stop may be called from any thread. On the server's own threads (an event handler, a
// command, a work item) it only arranges the stop and returns: a stopper thread then does
// it once the current round has ended, and raises OnStop. Every class of the chain stops
// in its own destructor, so that no override runs on a half-destroyed object; a descendant
// whose overrides use its own members does the same.
class TqnTcpServer {
public:
    TqnTcpServer();
    TqnTcpServer(const TqnTcpServer&) = delete;
    TqnTcpServer& operator=(const TqnTcpServer&) = delete;
    virtual ~TqnTcpServer();

    // Starts listening; returns once the listener is ready, or raises why it is not
    // (EqnTcpServerError; -300 when already started).
    void Start();
    // Stops listening, closes every connection (newest first) and stops the pool. From the
    // server's own threads it returns at once and the stop follows (see above); from any
    // other thread it returns once the server is stopped, also one stopped that way.
    void Stop();
    bool Active() const { return FActive.load(); }
    // Graceful close from any thread; -301 when the server is not started. While another
    // thread's round holds the connection, the close follows once that round has ended; from
    // the connection's own round it happens at once.
    void CloseConnection(const TqnUserConnectionPtr& AConnection);
    // Takes the connection out of the server and closes it; at most once per connection
    // (later calls do nothing and raise no second OnCloseConnection). Connection lock held
    // (a handler of the connection's round has it; another thread takes it first).
    void CloseUserConnection(const TqnUserConnectionPtr& AConnection, bool ANotifyPeer);
    // Reads what has arrived into AData with read notifications switched off meanwhile.
    // True when AData is nullptr or grew. Connection lock held.
    bool ReadConnectionData(const TqnUserConnectionPtr& AConnection, TqnStream* AData);

    // Properties.
    const std::string& ServerName() const { return FServerName; }
    void SetServerName(const std::string& AValue) { FServerName = AValue; }
    int Port() const { return FPort.load(); }
    void SetPort(int AValue) { FPort = AValue; }
    int BatchSize() const { return FBatchSize.load(); }
    void SetBatchSize(int AValue) { UpdateBatchSize(AValue); }
    int MaxConnectionQueue() const { return FMaxConnectionQueue.load(); }
    void SetMaxConnectionQueue(int AValue) { FMaxConnectionQueue = AValue; }
    int MinThreadCount() const { return ThreadPool().MinThreadCount(); }
    void SetMinThreadCount(int AValue) { ThreadPool().SetMinThreadCount(AValue); }
    int MaxThreadCount() const { return ThreadPool().MaxThreadCount(); }
    void SetMaxThreadCount(int AValue) { ThreadPool().SetMaxThreadCount(AValue); }
    int BitsPerSec() const { return FBitsPerSec.load(); }
    void SetBitsPerSec(int AValue) { FBitsPerSec = AValue; }
    bool UseIpV6() const { return FUseIpV6.load(); }
    void SetUseIpV6(bool AValue) { FUseIpV6 = AValue; }
    const std::string& LocalBinding() const { return FLocalBinding; }
    void SetLocalBinding(const std::string& AValue) { FLocalBinding = AValue; }
    // Addresses to listen on, all on Port: each an IPv4 or IPv6 address, empty for the
    // wildcard address of UseIpV6 ("0.0.0.0" and "::" together: every address of both
    // families; an IPv6 socket takes IPv6 clients only). Empty list (the default): LocalBinding
    // alone. Set while the server is stopped.
    const std::vector<std::string>& LocalBindings() const { return FLocalBindings; }
    void SetLocalBindings(std::vector<std::string> AValue) { FLocalBindings = std::move(AValue); }
    // What the started server listens on, in the order of its bindings: "127.0.0.1:2525",
    // "[::1]:2525"; empty while it is stopped.
    std::vector<std::string> ListeningAddresses() const;
    // Milliseconds; 0 or less disables time-outs; 1 to 4999 are ignored.
    int SessionTimeOut() const { return FSessionTimeOut.load(); }
    void SetSessionTimeOut(int AValue);
    // Not owned. Destroying the guard while the server runs is safe: the server lets go of
    // it first, after any check in progress has finished.
    TqnServerGuard* Guard() const;
    void SetGuard(TqnServerGuard* AValue);
    // The guard's connection check; true when no guard is set.
    bool GuardCanConnect(const std::string& AIP, int APort);
    // The guard's login check, without its wait (TqnServerGuard::CheckLogin); with no guard
    // set, AIsAuthorized at once.
    TqnGuardLoginVerdict GuardCheckLogin(const std::string& AUserName, bool AIsAuthorized, const std::string& AIP);

    // Time-outs, the unsent-output bound, fairness and connection limits. Any thread; a new
    // value applies to the checks that follow.
    // The reference stays valid as long as the server (a later change publishes a new value).
    const TqnServerLimits& Limits() const { return FLimits.Get(); }
    void SetLimits(const TqnServerLimits& AValue);
    // Changes some fields of the current limits, without losing a concurrent change.
    void UpdateLimits(const std::function<void(TqnServerLimits&)>& AChange);
    // With sources set, every client must come from one of them (a TCP load balancer) and
    // start with a PROXY header naming the client, whose address then stands for the peer
    // everywhere (guard, limits, logs); nullptr (the default) reads no header. Any thread; new
    // connections use the value set when they arrive.
    std::shared_ptr<const TqnProxySources> ProxySources() const;
    void SetProxySources(std::shared_ptr<const TqnProxySources> AValue);
    // The millisecond tick count the time-out checks use (GetTickCount unless replaced; a
    // replacement must keep to that count's pace apart from jumps). Set before Start.
    void SetClock(std::function<std::uint32_t()> AClock) { FClock = std::move(AClock); }
    std::uint32_t ClockTick() const;
    // Has the listener look at every connection's time-outs at once instead of when they
    // are due (after a change of the settings or of the clock). Any thread.
    void CheckTimeOutsNow();
    // Runs AAction for AConnection on a pool worker once ADelayMs have passed, as a round of
    // its own: under the connection's lock, and closed afterwards when the action asked for
    // it (WriteDataAndClose). With AHoldInput no further input of the connection is read or
    // processed until the action has run. Dropped when the connection closes first or the
    // server stops. Any thread.
    void RunAfter(const TqnUserConnectionPtr& AConnection, int ADelayMs, TqnDeferredAction AAction,
                  bool AHoldInput = true);

    // The pool, created on first use through CreateThreadPool.
    TqnThreadPool& ThreadPool() const;
    // The port the listener is bound to (useful with Port set to an ephemeral choice), 0
    // when not listening.
    int ListeningPort() const;
    // Number of connections in the connection list.
    int ConnectionCount() const;

    TqnServerNotifyEvent OnStarting;
    TqnServerNotifyEvent OnStart;
    TqnServerNotifyEvent OnStop;
    TqnServerErrorEvent OnServerError;
    TqnCreateConnectionEvent OnCreateConnection;
    TqnAcceptConnectionEvent OnAcceptConnection;
    TqnConnectionEvent OnCloseConnection;
    TqnConnectionDataEvent OnReadConnection;
    TqnConnectionEvent OnWriteConnection;

    // Virtual operations, in slot order. Descendants override these. HandleRead and HandleWrite
    // take the connection's lock for their round; the events they raise run with it held.
    virtual void HandleRead(const TqnUserConnectionPtr& AConnection);
    virtual void HandleWrite(const TqnUserConnectionPtr& AConnection);
    virtual void DoServerError(const TqnUserConnectionPtr& AConnection, const std::exception& E);
    virtual void DoCreateConnection(TqnUserConnectionPtr& AConnection);
    virtual void DoAcceptConnection(const TqnUserConnectionPtr& AConnection, bool& Handled);
    virtual void DoCloseConnection(const TqnUserConnectionPtr& AConnection);
    virtual void DoReadConnection(const TqnUserConnectionPtr& AConnection, TqnStream* AData);
    virtual void DoWriteConnection(const TqnUserConnectionPtr& AConnection);
    virtual void DoStarting();
    virtual void DoStart();
    virtual void DoStop();
    // Writer of BatchSize; stores the value unchecked.
    virtual void UpdateBatchSize(int AValue);
    // Frees the pool. The destructor runs this class's version after Stop; descendants free
    // their own objects in their destructors.
    virtual void CleanUp();
    // DoCreateConnection, else CreateDefaultConnection; numbered with the next SessionId.
    virtual TqnUserConnectionPtr CreateConnection();
    virtual TqnUserConnectionPtr CreateDefaultConnection();
    virtual std::unique_ptr<TqnThreadPool> CreateThreadPool();
    // Gives a new connection its stream (a plain TqnNetworkStream here).
    virtual void AssignNetworkStream(const TqnUserConnectionPtr& AConnection);
    // The server ends AConnection on its own (a time-out or a connection limit): the last
    // word to the peer before the close. Runs on the listener thread or a worker with the
    // connection's lock held; nothing is said here.
    virtual void SendClosingNotice(const TqnUserConnectionPtr& AConnection, TqnServerCloseReason AReason);

protected:
    // The body of HandleRead: reads what arrived and raises OnReadConnection. Connection lock held.
    void ReadRound(const TqnUserConnectionPtr& AConnection);
    // Guards the listener pointer. Never held while an event runs or another lock is taken.
    std::mutex& ServerLock() const { return FServerLock; }
    bool Stopping() const { return FStopping.load(); }

private:
    friend class TqnTcpServerThread;
    friend class TqnTcpServerWorkItem;

    void StopListener();
    // The listener's or one of the pool's threads.
    bool OnServerThread() const;
    // Starts the stopper thread unless a stop is on its way.
    void RequestStop();
    // Waits for a stopper thread that has been started, if any.
    void JoinStopper();
    void ReadyHook(TqnConnection* ASender);
    void ExecuteWorkItem(TqnTcpServerWorkItem& AItem);
    // After a round: read again, requeue for buffered input, or wait for the output to drain.
    void ResumeReading(const TqnUserConnectionPtr& AConnection);
    // The read rounds of one read item: until the stream holds no more input or units wait.
    void RunReadRounds(const TqnUserConnectionPtr& AConnection);
    // Microseconds the worker that ran AConnection's read round may wait for the client's
    // next input itself (0: hand it back to the listener). Connection lock held.
    int ReadLinger(TqnUserConnection& AConnection, const TqnServerLimits& ALimits);
    // Takes what has come of a balancer's PROXY header and, once it is whole, puts the client's
    // address in place and admits the connection; raises for a header that is not valid.
    // Connection lock held.
    void ReadProxyHeader(const TqnUserConnectionPtr& AConnection);
    // Says the closing notice for AReason, if any, and closes gracefully or not; failures
    // of a peer that is gone are dropped. Connection lock held.
    void CarryOutClose(const TqnUserConnectionPtr& AConnection, bool ANotifyPeer,
                       std::optional<TqnServerCloseReason> AReason);
    // Closes AConnection when CloseRequired says so; true when it did. Takes the lock.
    bool CloseIfRequired(const TqnUserConnectionPtr& AConnection);
    // The close after a round failed (its failure reported already). Takes the lock.
    void CloseAfterFailure(const TqnUserConnectionPtr& AConnection) noexcept;
    // The end of a deferred action's item: input held for it comes back.
    void FinishDeferred(const TqnUserConnectionPtr& AConnection, bool AHeldInput);
    // Hands a caught failure to DoServerError; nothing escapes, so a failing error handler
    // cannot take down the listener or a worker.
    void ReportError(const TqnUserConnectionPtr& AConnection, std::exception_ptr AError) noexcept;

    mutable std::mutex FServerLock;
    // Serialises the stops and starts of outside threads (and the stopper's).
    std::mutex FStopLock;
    // Guards FStopper and FStopperDone; taken alone, never while waiting.
    std::mutex FStopperLock;
    std::thread FStopper;
    std::atomic<bool> FStopperDone{false};
    // Shared, so that a thread that took it under FServerLock may use it after letting go.
    std::shared_ptr<TqnTcpServerThread> FListener;  // under FServerLock
    std::shared_ptr<TqnTcpServerThread> Listener() const;
    std::atomic<bool> FActive{false};
    std::atomic<bool> FStopping{false};
    mutable std::once_flag FPoolOnce;
    mutable std::unique_ptr<TqnThreadPool> FThreadPool;

    std::string FServerName;
    std::atomic<int> FPort{0};
    std::atomic<int> FBatchSize{8192};
    std::atomic<int> FMaxConnectionQueue{100};
    std::atomic<int> FBitsPerSec{0};
    std::atomic<bool> FUseIpV6{false};
    // The last session id given to a connection (CreateConnection).
    std::atomic<std::uint64_t> FSessionCounter{0};
    std::string FLocalBinding;
    std::vector<std::string> FLocalBindings;
    std::vector<std::string> FListeningAddresses;  // under FServerLock
    std::atomic<int> FSessionTimeOut{600000};
    // The guard's link; its lock keeps the guard alive while a check runs.
    std::shared_ptr<TqnServerGuardLink> FGuardLink;  // under FGuardLinkLock
    mutable std::mutex FGuardLinkLock;
    // Read for every command on every worker, so read without a lock or a shared count.
    TqnPublishedValue<TqnServerLimits> FLimits;
    std::atomic<std::shared_ptr<const TqnProxySources>> FProxySources;
    std::function<std::uint32_t()> FClock;
    std::atomic<int> FListeningPort{0};
};

}  // namespace qn
