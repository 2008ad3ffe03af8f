/*
 * Wraps the descriptor calls of the network layer; only the mode switch raises, while send and
 * receive hand back the raw result.
 */
#include "net/SocketLibrary.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "net/SocketError.h"

namespace qn {

void SocketLibraryStartup() {}

void SocketLibraryCleanup() {}

bool IsIpV6Available() { return true; }

void SetSocketNonBlocking(TqnSocketHandle AHandle, bool ANonBlocking) {
    // Reads the flags first because F_SETFL replaces them together; other status flags such as
    // O_APPEND survive.
    int flags = fcntl(AHandle, F_GETFL, 0);
    if (flags == -1) RaiseLastSocketError();
    flags = ANonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(AHandle, F_SETFL, flags) == -1) RaiseLastSocketError();
}

int SocketSend(TqnSocketHandle AHandle, const void* ABuffer, int ACount) {
    // MSG_NOSIGNAL: a peer that went away must give an error code, not kill the process.
    return static_cast<int>(send(AHandle, ABuffer, static_cast<size_t>(ACount), MSG_NOSIGNAL));
}

// On a stream socket 0 means the peer has finished sending.
int SocketRecv(TqnSocketHandle AHandle, void* ABuffer, int ACount) {
    return static_cast<int>(recv(AHandle, ABuffer, static_cast<size_t>(ACount), 0));
}

}  // namespace qn
