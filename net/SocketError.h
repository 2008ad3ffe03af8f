#pragma once

#include <string>

#include "platform/Exception.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// The network layer's own error numbers; every other number is a system (Winsock-range) code.
inline constexpr int cSocketTimeoutError = -1;
inline constexpr int cSocketInvalidAddress = -2;
inline constexpr int cSocketInvalidPort = -3;
inline constexpr int cSocketInvalidBatchSize = -4;
inline constexpr int cSocketStreamRequired = -5;
inline constexpr int cSocketInvalidAddressFamily = -7;

inline constexpr const char* cSocketTimeoutErrorText = "Timeout error occured";
inline constexpr const char* cSocketInvalidAddressText = "Invalid host address";
inline constexpr const char* cSocketInvalidPortText = "Invalid port number";
inline constexpr const char* cSocketInvalidBatchSizeText = "Invalid Batch Size";
inline constexpr const char* cSocketStreamRequiredText = "NetworkStream is required";
inline constexpr const char* cSocketInvalidAddressFamilyText = "Invalid address family";

// The message that goes with a code: the fixed text of the layer's own codes, the system's
// text for any other number.
std::string SocketErrorText(int ACode);

// A failed socket operation: the layer's own codes -1 to -7 or the system's error number.
class EqnSocketError : public EqnException {
public:
    EqnSocketError(const std::string& AMessage, int AErrorNumber) : EqnException(AMessage, AErrorNumber) {}
    // Message chosen by SocketErrorText.
    explicit EqnSocketError(int AErrorNumber) : EqnException(SocketErrorText(AErrorNumber), AErrorNumber) {}

    // The error of the calling thread's last failed socket or system call.
    static EqnSocketError FromLastError();
};

[[noreturn]] void RaiseSocketError(int ACode);
// Raises the error of the calling thread's last failed socket or system call.
[[noreturn]] void RaiseLastSocketError();

}  // namespace qn
