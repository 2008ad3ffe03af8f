#pragma once

#include <sys/socket.h>

#include "platform/Export.h"

namespace qn QN_EXPORT {

using TqnSocketHandle = int;

inline constexpr TqnSocketHandle INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// The socket library is linked, so start-up and clean-up have nothing to load; they exist so
// that a component can pair them as it would on a platform that needs them.
void SocketLibraryStartup();
void SocketLibraryCleanup();

// Whether the address-information functions (getaddrinfo/freeaddrinfo) are there; on this
// platform they always are.
bool IsIpV6Available();

// Switches a handle to non-blocking mode; raises the socket error on failure.
void SetSocketNonBlocking(TqnSocketHandle AHandle, bool ANonBlocking = true);

// send() that never raises SIGPIPE; returns what send returned (SOCKET_ERROR on failure, with
// the last error set).
int SocketSend(TqnSocketHandle AHandle, const void* ABuffer, int ACount);
int SocketRecv(TqnSocketHandle AHandle, void* ABuffer, int ACount);

}  // namespace qn
