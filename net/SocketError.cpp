/*
 * Turns error numbers into exceptions: the layer's own codes get fixed texts, and other numbers
 * get the system's text.
 */
#include "net/SocketError.h"

#include "platform/SystemError.h"

namespace qn {

std::string SocketErrorText(int ACode) {
    switch (ACode) {
        case cSocketTimeoutError: return cSocketTimeoutErrorText;
        case cSocketInvalidAddress: return cSocketInvalidAddressText;
        case cSocketInvalidPort: return cSocketInvalidPortText;
        case cSocketInvalidBatchSize: return cSocketInvalidBatchSizeText;
        case cSocketStreamRequired: return cSocketStreamRequiredText;
        case cSocketInvalidAddressFamily: return cSocketInvalidAddressFamilyText;
        default: return GetSystemErrorText(ACode);
    }
}

EqnSocketError EqnSocketError::FromLastError() { return EqnSocketError(WSAGetLastError()); }

void RaiseSocketError(int ACode) { throw EqnSocketError(ACode); }

// Call this directly after the failed operation; another system call in between, even for
// clean-up, can replace the error number that is read here.
void RaiseLastSocketError() { throw EqnSocketError::FromLastError(); }

}  // namespace qn
