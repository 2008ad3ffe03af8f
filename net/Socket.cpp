/*
 * Manages the lifetime of one socket descriptor, with INVALID_SOCKET marking that there is nothing
 * to close.
 */
#include "net/Socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include "net/SocketError.h"

namespace qn {

TqnSocket::~TqnSocket() {
    if (FHandle != INVALID_SOCKET) ::close(FHandle);
}

void TqnSocket::Close() {
    if (FHandle != INVALID_SOCKET) {
        ::shutdown(FHandle, SHUT_RDWR);
        ::close(FHandle);
        // Keeps the destructor or a second Close from closing a number the system may have reused.
        FHandle = INVALID_SOCKET;
    }
    FFamily = 0;
    FNoDelay = false;
}

void TqnSocket::SetHandle(TqnSocketHandle AHandle, int AFamily) {
    FHandle = AHandle;
    FFamily = AFamily;
    FNoDelay = false;
}

void TqnSocket::Open(int AFamily, int AType, int AProtocol, bool ANonBlocking) {
    // Closing first means a failed socket call leaves the object empty.
    Close();
    int type = AType | SOCK_CLOEXEC | (ANonBlocking ? SOCK_NONBLOCK : 0);
    TqnSocketHandle handle = ::socket(AFamily, type, AProtocol);
    if (handle == INVALID_SOCKET) RaiseLastSocketError();
    SetHandle(handle, AFamily);
}

}  // namespace qn
