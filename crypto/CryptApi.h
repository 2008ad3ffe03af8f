#pragma once

#include <cstdint>
#include <string>

#include "platform/Exception.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// Error numbers of the crypto layer, with the values the platform's crypto API uses, so that
// callers comparing codes (for instance "not found") keep working. Stored as 32-bit signed.
namespace crypt {
inline constexpr int ToCode(std::uint32_t AValue) { return static_cast<int>(AValue); }
inline constexpr int NTE_BAD_DATA = ToCode(0x80090005);
inline constexpr int NTE_BAD_ALGID = ToCode(0x80090008);
inline constexpr int NTE_BAD_FLAGS = ToCode(0x80090009);
inline constexpr int NTE_BAD_TYPE = ToCode(0x8009000A);
inline constexpr int NTE_BAD_KEY_STATE = ToCode(0x8009000B);
inline constexpr int NTE_NO_KEY = ToCode(0x8009000D);
inline constexpr int NTE_NO_MEMORY = ToCode(0x8009000E);
inline constexpr int NTE_EXISTS = ToCode(0x8009000F);
inline constexpr int NTE_PERM = ToCode(0x80090010);
inline constexpr int NTE_BAD_KEYSET = ToCode(0x80090016);
inline constexpr int NTE_PROV_TYPE_NOT_DEF = ToCode(0x80090017);
inline constexpr int NTE_BAD_KEYSET_PARAM = ToCode(0x8009001F);
inline constexpr int NTE_FAIL = ToCode(0x80090020);
inline constexpr int CRYPT_E_NOT_FOUND = ToCode(0x80092004);
inline constexpr int CRYPT_E_INVALID_X500_STRING = ToCode(0x80092029);
inline constexpr int CRYPT_E_ASN1_ERROR = ToCode(0x80093100);
inline constexpr int CRYPT_E_ASN1_BADTAG = ToCode(0x8009310B);
inline constexpr int E_INVALIDARG = ToCode(0x80070057);
}  // namespace crypt

// Failure of a crypto operation: the platform's last error at the failure and its text.
class EqnCryptError : public EqnException {
public:
    using EqnException::EqnException;
};

// Makes sure the crypto library is initialised; the first call does the work under the
// binding's global lock, later calls only read a flag. Every crypto operation calls it.
void EnsureCryptLoaded();
// How many times the library was actually initialised since start or the last unload.
int CryptLoadCount();
// Releases what the binding holds; the next crypto call initialises again.
void UnloadCrypt();

// Sets the platform's last error to the code of the oldest error queued by OpenSSL (or
// AFallback when the queue is empty) and empties the queue. Returns the code set.
int SetLastCryptErrorFromOpenSsl(int AFallback = crypt::NTE_FAIL);

// Message for ACode: the text the platform knows for it, with trailing control characters,
// spaces and periods removed, or "<AName> error - <ACode>" when there is none.
std::string GetCryptErrorText(int ACode, const std::string& AName);

// Raises EqnCryptError for the platform's current last error.
[[noreturn]] void RaiseCryptError(const std::string& AName);

}  // namespace qn
