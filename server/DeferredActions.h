#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Export.h"
#include "server/UserConnection.h"
#include "server/WorkItem.h"

namespace qn QN_EXPORT {

class TqnTcpServer;

// What a server runs for a connection once a delay is over (TqnTcpServer::RunAfter).
using TqnConnectionAction = std::function<void(const TqnUserConnectionPtr& AConnection)>;

// Actions that wait for their time on a connection's behalf without a thread waiting with
// them: a queue ordered by due tick and a timer (a timerfd) set for the earliest, which the
// server's listener watches. The queue holds its connections weakly: a connection that goes
// meanwhile takes nothing with it and its actions are dropped.
//
// Threads: Add from any thread; TakeDue, Clear and FireNow from any thread as well (the
// listener takes the due ones). FLock guards FQueue, FNextSerial and FArmed; it stands alone:
// no other lock is taken and no action runs under it.
class TqnDeferredActions {
public:
    struct TqnDue {
        std::weak_ptr<TqnUserConnection> Connection;
        TqnConnectionAction Action;
    };

    // Raises EqnSocketError when the timer cannot be made.
    TqnDeferredActions();
    ~TqnDeferredActions();
    TqnDeferredActions(const TqnDeferredActions&) = delete;
    TqnDeferredActions& operator=(const TqnDeferredActions&) = delete;

    // The timer's handle: readable once an action may be due.
    int Handle() const { return FTimerFd; }

    // AAction becomes due ADelayMs after ANow (ticks of the caller's millisecond clock).
    void Add(const TqnUserConnectionPtr& AConnection, std::uint32_t ANow, std::uint32_t ADelayMs,
             TqnConnectionAction AAction);
    // Takes the actions due at ANow, in the order they fall due (equal ticks in the order they
    // were added), and sets the timer for the next one.
    std::vector<TqnDue> TakeDue(std::uint32_t ANow);
    // Makes the timer go off at once, so that the due check runs now (a clock set by hand).
    void FireNow();
    // Drops every action (the server stops).
    void Clear();
    std::size_t Count() const;

private:
    struct TqnEntry {
        std::uint32_t Due;
        std::uint64_t Serial;
        std::weak_ptr<TqnUserConnection> Connection;
        TqnConnectionAction Action;
    };
    // Sets the timer for the earliest entry (FLock held); off when there is none.
    void ArmLocked(std::uint32_t ANow);
    void SetTimer(std::uint64_t ANanoseconds);

    int FTimerFd = -1;
    mutable std::mutex FLock;
    std::vector<TqnEntry> FQueue;  // a heap: the earliest due at the front
    std::uint64_t FNextSerial = 0;
    bool FArmed = false;
    std::uint32_t FArmedDue = 0;
};

// The pool's work item that runs one due action.
class TqnDeferredWorkItem : public TqnWorkItem {
public:
    TqnDeferredWorkItem(TqnTcpServer* AServer, TqnUserConnectionPtr AConnection, TqnConnectionAction AAction)
        : FServer(AServer), FConnection(std::move(AConnection)), FAction(std::move(AAction)) {}
    void Execute(TqnWorkerThread* AThread) override;

private:
    TqnTcpServer* FServer;
    TqnUserConnectionPtr FConnection;
    TqnConnectionAction FAction;
};

}  // namespace qn
