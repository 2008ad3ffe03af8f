#pragma once

#include "platform/Export.h"
#include "server/UserConnection.h"
#include "server/WorkItem.h"

namespace qn QN_EXPORT {

class TqnTcpServer;

// One read or write notification of a connection, a deferred action, or a close the listener
// left to the connection's next owner; run on the server's pool. No lock: one worker runs it.
class TqnTcpServerWorkItem : public TqnWorkItem {
public:
    static constexpr int cKindRead = 0;
    static constexpr int cKindWrite = 1;
    static constexpr int cKindDeferred = 2;
    static constexpr int cKindClose = 3;

    TqnTcpServerWorkItem(TqnTcpServer* AServer, TqnUserConnectionPtr AConnection, int AKind)
        : Server(AServer), Connection(std::move(AConnection)), Kind(AKind) {}

    void Execute(TqnWorkerThread* AThread) override;

    TqnTcpServer* Server;
    TqnUserConnectionPtr Connection;
    int Kind;
    // The write notification of a new connection whose read interest stays off until it
    // ends: it may wait for the client's first input and read it itself (ReadLinger).
    bool StartsReading = false;
    // cKindDeferred: what to run, and whether it holds the connection's input meanwhile.
    TqnDeferredAction Action;
    bool HoldsInput = false;
};

}  // namespace qn
