#pragma once

#include "net/SocketLibrary.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// Owner of one socket handle. The destructor closes the handle it still holds.
class TqnSocket {
public:
    TqnSocket() = default;
    TqnSocket(const TqnSocket&) = delete;
    TqnSocket& operator=(const TqnSocket&) = delete;
    virtual ~TqnSocket();

    TqnSocketHandle Handle() const { return FHandle; }
    // 2 = IPv4 (AF_INET), 10 = IPv6 (AF_INET6), 0 = none.
    int Family() const { return FFamily; }

    // shutdown both directions and close; Handle becomes INVALID_SOCKET even if the close
    // failed, Family 0 in every case.
    virtual void Close();
    // Stores a handle and its family; the previous handle is not closed (the listener lends
    // its handle to a connection's socket for the duration of an accept).
    virtual void SetHandle(TqnSocketHandle AHandle, int AFamily);

    // TCP_NODELAY is known to be on for the handle. Linux gives it to every socket accepted
    // from a listening socket that has it: a listener lends the flag with its handle, and the
    // accept then needs no call to set it. SetHandle and Close clear it.
    bool NoDelay() const { return FNoDelay; }
    void SetNoDelay(bool AValue) { FNoDelay = AValue; }

    // Client helper: closes the current handle and creates a new one (non-blocking by
    // default); raises the socket error on failure.
    void Open(int AFamily, int AType = SOCK_STREAM, int AProtocol = 0, bool ANonBlocking = true);

private:
    TqnSocketHandle FHandle = INVALID_SOCKET;
    int FFamily = 0;
    bool FNoDelay = false;
};

}  // namespace qn
