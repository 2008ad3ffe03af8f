#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/Connection.h"
#include "platform/Export.h"
#include "platform/Stream.h"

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
class TqnUserConnection : public TqnConnection,
                          public IqnUserConnection_,
                          public std::enable_shared_from_this<TqnUserConnection> {
public:
    TqnUserConnection();
    ~TqnUserConnection() override;

    TqnUserConnection* GetConnection() override { return this; }

    // The per-connection lock (recursive). lock/unlock make it usable with std::lock_guard.
    void Lock() { FLock.lock(); }
    void Unlock() { FLock.unlock(); }
    bool TryLock() { return FLock.try_lock(); }
    void lock() { FLock.lock(); }
    void unlock() { FLock.unlock(); }
    bool try_lock() { return FLock.try_lock(); }

    // Output handed to WriteData that the socket has not taken yet; the position marks the
    // first unsent byte. Only under Lock.
    TqnMemoryStream& PendingData() { return FPendingData; }
    bool CloseAfterWrite() const { return FCloseAfterWrite.load(); }
    // Tick count of the last read or write call.
    std::uint32_t LastActivity() const { return FLastActivity.load(); }
    void UpdateLastActivity();

    // TqnConnection overrides.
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
    // Attach registers the socket with read interest (raising the socket error when it
    // cannot); Detach takes it out again (also done
    // by Close). Read interest is switched off while the connection is read; write interest
    // is armed only while output waits for the socket.
    void AttachNotifications(int AEpollFd);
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

    // Set once OnAcceptConnection has been raised for the connection.
    bool TakeAcceptNotification() { return !FAcceptRaised.exchange(true); }

private:
    void ApplyNotifications();  // FNotifyLock held

    std::recursive_mutex FLock;
    TqnMemoryStream FPendingData;
    std::atomic<bool> FCloseAfterWrite{false};
    std::atomic<std::uint32_t> FLastActivity{0};
    std::atomic<bool> FAcceptRaised{false};

    std::mutex FNotifyLock;
    int FEpollFd = -1;
    int FNotifyHandle = -1;
    std::atomic<std::uint64_t> FNotifyKey{0};
    bool FReadEnabled = true;
    bool FWriteArmed = false;
    std::uint32_t FAppliedEvents = 0;
};

}  // namespace qn
