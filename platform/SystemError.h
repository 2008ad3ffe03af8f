#pragma once

#include <string>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Winsock numbers of the socket errors the library reports, so that codes seen by callers
// (10035 would-block, 10048 address in use, 10054 reset, ...) keep their usual meaning.
namespace wsa {
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSANO_RECOVERY = 11003;
}  // namespace wsa

// errno -> Winsock number; an errno without a Winsock twin is returned unchanged.
int ErrnoToWinsock(int AErrno);
// Winsock number -> errno (inverse of the above); other numbers are returned unchanged.
int WinsockToErrno(int ACode);

// The calling thread's last error, as a Winsock-range number for socket errors.
int GetLastErrorCode();
void SetLastErrorCode(int ACode);
// Same value as GetLastErrorCode, under the socket library's name.
inline int WSAGetLastError() { return GetLastErrorCode(); }

// The system's message text for a code of either range, trimmed.
std::string GetSystemErrorText(int ACode);

}  // namespace qn
