#pragma once

#include <cstdint>
#include <string>

#include "platform/Exception.h"
#include "platform/Export.h"
#include "tls/TlsState.h"

namespace qn QN_EXPORT {

// Status numbers of the security interface, as the 32-bit signed values callers compare.
namespace sec {
inline constexpr int ToCode(std::uint32_t AValue) { return static_cast<int>(AValue); }
inline constexpr int SEC_E_OK = 0;
inline constexpr int SEC_I_CONTINUE_NEEDED = ToCode(0x00090312);
inline constexpr int SEC_I_COMPLETE_NEEDED = ToCode(0x00090313);
inline constexpr int SEC_I_COMPLETE_AND_CONTINUE = ToCode(0x00090314);
inline constexpr int SEC_I_CONTEXT_EXPIRED = ToCode(0x00090317);
inline constexpr int SEC_I_INCOMPLETE_CREDENTIALS = ToCode(0x00090320);
inline constexpr int SEC_I_RENEGOTIATE = ToCode(0x00090321);
inline constexpr int SEC_E_INSUFFICIENT_MEMORY = ToCode(0x80090300);
inline constexpr int SEC_E_INVALID_HANDLE = ToCode(0x80090301);
inline constexpr int SEC_E_UNSUPPORTED_FUNCTION = ToCode(0x80090302);
inline constexpr int SEC_E_INTERNAL_ERROR = ToCode(0x80090304);
inline constexpr int SEC_E_SECPKG_NOT_FOUND = ToCode(0x80090305);
inline constexpr int SEC_E_INVALID_TOKEN = ToCode(0x80090308);
inline constexpr int SEC_E_NO_IMPERSONATION = ToCode(0x8009030B);
inline constexpr int SEC_E_LOGON_DENIED = ToCode(0x8009030C);
inline constexpr int SEC_E_NO_CREDENTIALS = ToCode(0x8009030E);
inline constexpr int SEC_E_MESSAGE_ALTERED = ToCode(0x8009030F);
inline constexpr int SEC_E_OUT_OF_SEQUENCE = ToCode(0x80090310);
inline constexpr int SEC_E_INCOMPLETE_MESSAGE = ToCode(0x80090318);
inline constexpr int SEC_E_WRONG_PRINCIPAL = ToCode(0x80090322);
inline constexpr int SEC_E_UNTRUSTED_ROOT = ToCode(0x80090325);
inline constexpr int SEC_E_ILLEGAL_MESSAGE = ToCode(0x80090326);
inline constexpr int SEC_E_CERT_UNKNOWN = ToCode(0x80090327);
inline constexpr int SEC_E_CERT_EXPIRED = ToCode(0x80090328);
inline constexpr int SEC_E_DECRYPT_FAILURE = ToCode(0x80090330);
inline constexpr int SEC_E_ALGORITHM_MISMATCH = ToCode(0x80090331);
// Certificate-chain policy errors.
inline constexpr int CERT_E_EXPIRED = ToCode(0x800B0101);
inline constexpr int CERT_E_ROLE = ToCode(0x800B0103);
inline constexpr int CERT_E_PATHLENCONST = ToCode(0x800B0104);
inline constexpr int CERT_E_MALFORMED = ToCode(0x800B0108);
inline constexpr int CERT_E_UNTRUSTEDROOT = ToCode(0x800B0109);
inline constexpr int CERT_E_CHAINING = ToCode(0x800B010A);
inline constexpr int TRUST_E_FAIL = ToCode(0x800B010B);
inline constexpr int CERT_E_REVOKED = ToCode(0x800B010C);
inline constexpr int CERT_E_CN_NO_MATCH = ToCode(0x800B010F);
inline constexpr int CERT_E_WRONG_USAGE = ToCode(0x800B0110);
inline constexpr int TRUST_E_CERT_SIGNATURE = ToCode(0x80096004);
inline constexpr int CRYPT_E_REVOKED = ToCode(0x80092010);
inline constexpr int CRYPT_E_NO_REVOCATION_CHECK = ToCode(0x80092012);
inline constexpr int CRYPT_E_REVOCATION_OFFLINE = ToCode(0x80092013);
}  // namespace sec

// The security layer's own error numbers.
inline constexpr int cSspiLoadLibraryError = -1;
inline constexpr int cSspiInitRoutineError = -2;
inline constexpr int cSspiInitPackageError = -3;
inline constexpr int cSspiAcquireCredentialsError = -4;
inline constexpr int cSspiPackageNotFound = -5;
inline constexpr int cSspiQueryPackageError = -6;
inline constexpr int cSspiLocalCertificateError = -9;
inline constexpr int cSspiServerCredentialsError = -11;
inline constexpr int cSspiNotSupported = -12;
inline constexpr int cSspiOutOfMemory = 20;

// A failure of the TLS or NTLM session: the codes above or a security-library status.
// Immutable once thrown; any thread.
class EqnSSPIError : public EqnException {
public:
    EqnSSPIError(const std::string& AMessage, int AErrorNumber) : EqnException(AMessage, AErrorNumber) {}
};

// Text of ACode: the layer's own text (AFound true), else the system's text for the status
// without trailing periods and blanks, else "The unknown error was occured: <hex>" (AFound false).
std::string GetSspiErrorText(int ACode, bool& AFound);
std::string GetSspiErrorText(int ACode);

// Raises EqnSSPIError numbered ACode, with the text of ACode when there is one, else that of AFallback.
[[noreturn]] void RaiseSspiError(int ACode, int AFallback);
[[noreturn]] inline void RaiseSspiError(int ACode) { RaiseSspiError(ACode, ACode); }

// The state a status stands for; any other status is raised (RaiseSspiError(AStatus, AFallback)).
TqnTlsState CheckTlsStatus(int AStatus, int AFallback);
// Checks only when ACondition holds; tsReady otherwise.
TqnTlsState CheckTlsStatus(bool ACondition, int AStatus, int AFallback);

}  // namespace qn
