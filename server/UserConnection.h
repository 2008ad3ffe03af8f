#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/Connection.h"
#include "platform/Export.h"
#include "platform/Stream.h"
#include "server/ListenerRequests.h"
#include "server/ServerLimits.h"

namespace qn QN_EXPORT {

class TqnUserConnection;

// The counted reference to a connection; std::shared_ptr does the counting.
class IqnUserConnection_ {
public:
    virtual TqnUserConnection* GetConnection() = 0;

protected:
    ~IqnUserConnection_() = default;
};

using TqnUserConnectionPtr = std::shared_ptr<TqnUserConnection>;

// One accepted client of a TqnTcpServer. Always owned through a TqnUserConnectionPtr: the
// server's connection list and every queued or running work item hold one.
// Locks: Lock (not recursive) guards the stream, PendingData, the PROXY header buffer and the
// protocol state of descendants; every round of the connection holds it from start to end, so
// the events, commands and deferred actions it runs have it already, and the operations below
// marked "Lock held" never take it themselves. Another thread takes Lock around them.
// FNotifyLock alone guards the epoll registration (taken under Lock or without it); the
// stamps, deadlines and flags are atomics any thread may read.
class TqnUserConnection : public TqnConnection,
                          public IqnUserConnection_,
                          public std::enable_shared_from_this<TqnUserConnection> {
public:
    TqnUserConnection();
    ~TqnUserConnection() override;

    TqnUserConnection* GetConnection() override { return this; }

    // The per-connection lock; taken once, never again by the thread that holds it.
    // lock/unlock make it usable with std::lock_guard.
    void Lock();
    void Unlock();
    bool TryLock();
    void lock() { Lock(); }
    void unlock() { Unlock(); }
    bool try_lock() { return TryLock(); }
    // True when the calling thread holds Lock (a round of this connection runs on it).
    bool LockHeldByCurrentThread() const { return FLockOwner.load() == std::this_thread::get_id(); }

    // Output handed to WriteData that the socket has not taken yet; the position marks the
    // first unsent byte. Lock held.
    TqnMemoryStream& PendingData() { return FPendingData; }
    bool CloseAfterWrite() const { return FCloseAfterWrite.load(); }
    // Tick count of the last read or write call, on the clock of the connection's listener.
    std::uint32_t LastActivity() const { return FLastActivity.load(); }
    void UpdateLastActivity();
    // The number its server gave the connection when it was created: unique among the
    // connections of that server object (across its Starts), for logs to tell sessions
    // apart. 0 for a connection no server created. Set before the connection is shared.
    std::uint64_t SessionId() const { return FSessionId; }
    void SetSessionId(std::uint64_t AValue) { FSessionId = AValue; }
    // Tick count of the accept (the start of the whole-session limit).
    std::uint32_t AcceptTick() const { return FAcceptTick.load(); }
    void SetAcceptTick(std::uint32_t ATick) { FAcceptTick = ATick; }

    // Output written but not yet taken by the socket: the unsent part of PendingData and what
    // the stream holds itself (a protocol layer adds the replies it still queues). Lock held.
    virtual std::int64_t UnsentOutputSize();
    // Since when output has waited without the peer taking any of it; false when nothing
    // waits. Any thread (the listener's time-out check reads it).
    bool OutputWaitingSince(std::uint32_t& ATick) const { return Unpack(FOutputWaitingSince.load(), ATick); }
    // Reading is suspended until the unsent output drains below the server's bound. Lock held.
    bool OutputBlocked() const { return FOutputBlocked; }
    void SetOutputBlocked(bool AValue) { FOutputBlocked = AValue; }

    // The tick by which the unit of input being received must be complete (a command line,
    // a data block), set by the protocol layer; any thread. A deadline nearer than the
    // listener's next look at this connection is posted to the listener.
    void SetInputDeadline(std::uint32_t ATick, TqnServerCloseReason AReason);
    void ClearInputDeadline() { FInputDeadline = 0; }
    bool InputDeadline(std::uint32_t& ATick, TqnServerCloseReason& AReason) const;

    // TqnConnection overrides, and the writes: Lock held (or the connection in no server).
    // True once a WriteDataAndClose has got all its output out, or when the stream says so.
    bool CloseRequired() override;
    void CleanUp() override;
    void Close(bool ANotifyPeer) override;
    void CloseSession(bool ANotifyPeer) override;
    bool ReadData(TqnStream* AData) override;
    // Queues AData's bytes after any unsent output and flushes as much as the socket takes.
    // AData nullptr only flushes. False: the socket would block; the rest goes out on the
    // next write notification.
    bool WriteData(TqnStream* AData) override;

    void WriteDataAndClose(TqnStream* AData);
    // Prepares the server side of a new session on the current stream (after STARTTLS).
    void InitServerSession();

    // Readiness plumbing between the connection and its server's listener (an epoll set).
    // Attach registers the socket, with read interest unless AReading is false (raising the
    // socket error when it cannot); Detach takes it out again (also done by Close). Read
    // interest is switched off while the connection is read; write interest is armed only
    // while output waits for the socket.
    void AttachNotifications(int AEpollFd, bool AReading = true);
    void DetachNotifications();
    // Returns the previous setting.
    bool SetReadNotification(bool AEnabled);
    void SetWriteNotification(bool AEnabled);
    // The connection's key in its server's connection list and notification set.
    std::uint64_t NotificationKey() const { return FNotifyKey.load(); }
    void SetNotificationKey(std::uint64_t AKey) { FNotifyKey = AKey; }

    // Input already read but not yet handled (a protocol layer stopped its read round at a
    // bound): the connection needs another read round even if the socket brings nothing new.
    virtual bool HasUnprocessedInput() const { return false; }

    // The listener's mailbox, set by the listener before the connection is watched and not
    // changed after: deadlines that move nearer and deferred actions go there.
    void SetListenerRequests(const std::shared_ptr<TqnListenerRequests>& ARequests) {
        FRequests = ARequests;
        FClockReplaced = ARequests && ARequests->HasClock();
    }
    std::shared_ptr<TqnListenerRequests> ListenerRequests() const { return FRequests.lock(); }
    // When the listener looks at this connection's time-outs next; false when it has no
    // look planned. Written by the listener only.
    bool NextCheck(std::uint32_t& ATick) const { return Unpack(FNextCheck.load(), ATick); }
    void SetNextCheck(std::uint32_t ATick) { FNextCheck = Pack(ATick); }
    void ClearNextCheck() { FNextCheck = 0; }

    // Deferred actions that keep input waiting until they have run (TqnTcpServer::RunAfter):
    // while any is pending, no further input of the connection is read or processed.
    bool InputHeld() const { return FInputHolds.load() > 0; }
    void HoldInput() { ++FInputHolds; }
    // True when this was the last hold.
    bool ReleaseInput() { return --FInputHolds == 0; }

    // A close that the thread that found it (the listener: a time-out, a peer's reset) left to
    // whoever holds the connection, because a round was running: taken once by the worker
    // that carries it out. Any thread.
    void RequestClose(bool ANotifyPeer, std::optional<TqnServerCloseReason> AReason);
    // False when no close was requested or it was taken already.
    bool TakeCloseRequest(bool& ANotifyPeer, std::optional<TqnServerCloseReason>& AReason);

    // Taken out of its server (CloseUserConnection got to it): set once, any thread.
    bool IsClosedByServer() const { return FClosedByServer.load(); }
    void SetClosedByServer() { FClosedByServer = true; }

    // Set once OnAcceptConnection has been raised for the connection.
    bool TakeAcceptNotification() { return !FAcceptRaised.exchange(true); }
    // The session is ready (OnAcceptConnection was raised).
    bool SessionReady() const { return FAcceptRaised.load(); }

    // A balancer's PROXY header is still to be read before the session may start: set by the
    // listener before the connection is watched, cleared by the worker that reads the header.
    bool AwaitingProxyHeader() const { return FAwaitingProxyHeader.load(); }
    void SetAwaitingProxyHeader(bool AValue) { FAwaitingProxyHeader = AValue; }
    // The part of the header read so far. Lock held.
    std::string& ProxyHeaderBuffer() { return FProxyHeaderBuffer; }

private:
    void ApplyNotifications();  // FNotifyLock held
    // Debug builds: stops when a "Lock held" operation of a watched connection runs without it.
    void CheckLockHeld() const;
    // Tick and flag packed in one word, so readers on other threads see them together.
    static std::uint64_t Pack(std::uint32_t ATick) { return (std::uint64_t{1} << 32) | ATick; }
    static bool Unpack(std::uint64_t AValue, std::uint32_t& ATick) {
        ATick = static_cast<std::uint32_t>(AValue);
        return (AValue >> 32) != 0;
    }
    void UpdateOutputWait(std::int64_t ABefore);  // FLock held
    // The tick count of the listener's clock (GetTickCount before the connection has one).
    std::uint32_t Now() const;
    // Tells the listener to look at the time-outs again when ATick is nearer than its next look.
    void NoteDeadline(std::uint32_t ATick);
    bool WritePending(TqnStream* AData);           // FLock held

    std::mutex FLock;
    // The thread that holds FLock, for the checks of the "Lock held" operations.
    std::atomic<std::thread::id> FLockOwner{};
    TqnMemoryStream FPendingData;
    std::atomic<bool> FCloseAfterWrite{false};
    std::uint64_t FSessionId = 0;
    std::atomic<std::uint32_t> FLastActivity{0};
    std::atomic<bool> FAcceptRaised{false};
    std::atomic<std::uint32_t> FAcceptTick{0};
    std::atomic<std::uint64_t> FOutputWaitingSince{0};
    std::atomic<std::uint64_t> FInputDeadline{0};  // tick, reason and flag
    bool FOutputBlocked = false;                     // under FLock
    std::atomic<bool> FAwaitingProxyHeader{false};
    bool FClockReplaced = false;                     // set with FRequests: Now asks the listener
    std::string FProxyHeaderBuffer;                  // under FLock
    std::weak_ptr<TqnListenerRequests> FRequests;    // set before the connection is watched
    std::atomic<std::uint64_t> FNextCheck{0};        // tick and flag
    std::atomic<int> FInputHolds{0};
    std::atomic<bool> FClosedByServer{false};
    // Bit 0: requested; bit 1: notify the peer; bit 2: a reason follows in bits 8 to 15.
    std::atomic<std::uint32_t> FCloseRequest{0};

    std::mutex FNotifyLock;
    int FEpollFd = -1;
    int FNotifyHandle = -1;
    std::atomic<std::uint64_t> FNotifyKey{0};
    bool FReadEnabled = true;
    bool FWriteArmed = false;
    std::uint32_t FAppliedEvents = 0;
};

}  // namespace qn
