#pragma once

#include "platform/Export.h"
#include "server/UserConnection.h"
#include "server/WorkItem.h"

namespace qn QN_EXPORT {

class TqnTcpServer;

// One read or write notification of a connection, run on the server's pool.
class TqnTcpServerWorkItem : public TqnWorkItem {
public:
    static constexpr int cKindRead = 0;
    static constexpr int cKindWrite = 1;

    TqnTcpServerWorkItem(TqnTcpServer* AServer, TqnUserConnectionPtr AConnection, int AKind)
        : Server(AServer), Connection(std::move(AConnection)), Kind(AKind) {}

    void Execute(TqnWorkerThread* AThread) override;

    TqnTcpServer* Server;
    TqnUserConnectionPtr Connection;
    int Kind;
    // The write notification of a new connection whose read interest stays off until it
    // ends: it may wait for the client's first input and read it itself (ReadLinger).
    bool StartsReading = false;
};

}  // namespace qn
