/*
 * Translates error numbers between errno and the Winsock range through one table searched in both
 * directions. The thread's errno is the only storage for the last error: it is translated on
 * reading and translated back on setting. Message texts are looked up by errno, so codes of either
 * range work.
 */
#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace qn {
namespace {

// Order matters for the reverse search, which takes the first match: ECONNRESET stands before
// EPIPE, so 10054 turns back into ECONNRESET.
constexpr std::pair<int, int> kErrnoToWinsock[] = {
    {EINTR, wsa::WSAEINTR},
    {EBADF, wsa::WSAEBADF},
    {EACCES, wsa::WSAEACCES},
    {EFAULT, wsa::WSAEFAULT},
    {EINVAL, wsa::WSAEINVAL},
    {EMFILE, wsa::WSAEMFILE},
    {EWOULDBLOCK, wsa::WSAEWOULDBLOCK},  // EAGAIN is the same value on Linux
    {EINPROGRESS, wsa::WSAEINPROGRESS},
    {EALREADY, wsa::WSAEALREADY},
    {ENOTSOCK, wsa::WSAENOTSOCK},
    {EDESTADDRREQ, wsa::WSAEDESTADDRREQ},
    {EMSGSIZE, wsa::WSAEMSGSIZE},
    {EPROTOTYPE, wsa::WSAEPROTOTYPE},
    {ENOPROTOOPT, wsa::WSAENOPROTOOPT},
    {EPROTONOSUPPORT, wsa::WSAEPROTONOSUPPORT},
    {EOPNOTSUPP, wsa::WSAEOPNOTSUPP},
    {EAFNOSUPPORT, wsa::WSAEAFNOSUPPORT},
    {EADDRINUSE, wsa::WSAEADDRINUSE},
    {EADDRNOTAVAIL, wsa::WSAEADDRNOTAVAIL},
    {ENETDOWN, wsa::WSAENETDOWN},
    {ENETUNREACH, wsa::WSAENETUNREACH},
    {ENETRESET, wsa::WSAENETRESET},
    {ECONNABORTED, wsa::WSAECONNABORTED},
    {ECONNRESET, wsa::WSAECONNRESET},
    {EPIPE, wsa::WSAECONNRESET},  // a send to a reset peer
    {ENOBUFS, wsa::WSAENOBUFS},
    {EISCONN, wsa::WSAEISCONN},
    {ENOTCONN, wsa::WSAENOTCONN},
    {ESHUTDOWN, wsa::WSAESHUTDOWN},
    {ETIMEDOUT, wsa::WSAETIMEDOUT},
    {ECONNREFUSED, wsa::WSAECONNREFUSED},
    {EHOSTUNREACH, wsa::WSAEHOSTUNREACH},
};

// Cuts control characters as well as spaces. The cast keeps bytes from 0x80 up, as in UTF-8 text,
// from comparing as negative and being cut where char is signed.
std::string_view Trim(std::string_view AText) {
    while (!AText.empty() && static_cast<unsigned char>(AText.front()) <= ' ') AText.remove_prefix(1);
    while (!AText.empty() && static_cast<unsigned char>(AText.back()) <= ' ') AText.remove_suffix(1);
    return AText;
}

}  // namespace

int ErrnoToWinsock(int AErrno) {
    for (auto [err, code] : kErrnoToWinsock)
        if (err == AErrno) return code;
    return AErrno;
}

int WinsockToErrno(int ACode) {
    for (auto [err, code] : kErrnoToWinsock)
        if (code == ACode) return err;
    return ACode;
}

// Call this right after the failing operation, since later library calls may overwrite errno.
int GetLastErrorCode() { return ErrnoToWinsock(errno); }

void SetLastErrorCode(int ACode) { errno = WinsockToErrno(ACode); }

std::string GetSystemErrorText(int ACode) {
    // This code has no errno twin in the table, so strerror_r could not describe it.
    if (ACode == wsa::WSANO_RECOVERY) return "This is a nonrecoverable error";
    char buffer[256];
    // The GNU variant returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(WinsockToErrno(ACode), buffer, sizeof buffer);
    return std::string(Trim(text ? std::string_view(text) : std::string_view()));
}

}  // namespace qn
