/*
 * Hands a pooled notification back to its server.
 */
#include "server/TcpServerWorkItem.h"

#include "server/TcpServer.h"

namespace qn {

// Passed by reference, since the worker still owns the item.
void TqnTcpServerWorkItem::Execute(TqnWorkerThread* /*AThread*/) { Server->ExecuteWorkItem(*this); }

}  // namespace qn
