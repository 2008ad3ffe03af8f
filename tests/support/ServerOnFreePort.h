#pragma once

#include "platform/SystemError.h"
#include "server/TcpServer.h"
#include "server/TcpServerError.h"
#include "tests/support/LoopbackSocket.h"

namespace qn::test {

// Starts AServer on a free port and returns it, trying again when another test or process
// took the port between the pick and the bind.
inline int StartOnFreePort(TqnTcpServer& AServer) {
    for (int attempt = 0;; ++attempt) {
        const int port = FreePort();
        AServer.SetPort(port);
        try {
            AServer.Start();
            return port;
        } catch (const EqnTcpServerError& e) {
            if (e.ErrorNumber() != wsa::WSAEADDRINUSE || attempt > 20) throw;
        }
    }
}

}  // namespace qn::test
