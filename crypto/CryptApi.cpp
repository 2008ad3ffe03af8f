/*
 * Brings failures of OpenSSL and of the system into one signed code with one message. A crypto
 * operation first calls EnsureCryptLoaded; when a step fails, SetLastCryptErrorFromOpenSsl moves
 * the code from OpenSSL's queue into the platform's last error, and RaiseCryptError reads it back
 * and throws it with its text. The sources share one int without colliding: the layer's own codes
 * are negative, packed OpenSSL codes start at 1 << 23, and system error numbers are small and
 * positive.
 */
#include "crypto/CryptApi.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "platform/SystemError.h"

namespace qn {
namespace {

std::mutex gLoadLock;  // serialises loading and unloading of the library
// Read without the lock on the fast path, hence atomic. It turns true after the initialisation has
// succeeded.
std::atomic<bool> gLoaded{false};
std::atomic<int> gLoadCount{0};

// Texts for the layer's own error numbers.
constexpr std::pair<int, const char*> kCryptTexts[] = {
    {crypt::NTE_BAD_DATA, "Bad Data."},
    {crypt::NTE_BAD_ALGID, "Invalid algorithm specified."},
    {crypt::NTE_BAD_FLAGS, "Invalid flags specified."},
    {crypt::NTE_BAD_TYPE, "Invalid type specified."},
    {crypt::NTE_BAD_KEY_STATE, "Key not valid for use in specified state."},
    {crypt::NTE_NO_KEY, "Key does not exist."},
    {crypt::NTE_NO_MEMORY, "Insufficient memory available for the operation."},
    {crypt::NTE_EXISTS, "Object already exists."},
    {crypt::NTE_PERM, "Access denied."},
    {crypt::NTE_BAD_KEYSET, "Keyset does not exist"},
    {crypt::NTE_PROV_TYPE_NOT_DEF, "Provider type not defined."},
    {crypt::NTE_BAD_KEYSET_PARAM, "The Keyset parameter is invalid."},
    {crypt::NTE_FAIL, "An internal error occurred."},
    {crypt::CRYPT_E_NOT_FOUND, "Cannot find object or property."},
    {crypt::CRYPT_E_INVALID_X500_STRING, "The string contains an invalid X500 name attribute key, oid, value or delimiter."},
    {crypt::CRYPT_E_ASN1_ERROR, "ASN1 bad arguments to function call."},
    {crypt::CRYPT_E_ASN1_BADTAG, "ASN1 bad tag value met."},
    {crypt::E_INVALIDARG, "The parameter is incorrect."},
};

// OpenSSL packs its codes as library << 23 | reason; errno values stay far below that.
constexpr int kOpenSslCodeFloor = 1 << 23;

// The source is chosen by the range of the code, after the table of own codes has been tried. An
// empty result means that no text is known, and GetCryptErrorText then builds one from the
// operation's name.
std::string LookUpText(int ACode) {
    for (auto [code, text] : kCryptTexts)
        if (code == ACode) return text;
    if (ACode >= kOpenSslCodeFloor) {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ACode));
        return reason ? reason : "";
    }
    if (ACode > 0) {
        std::string text = GetSystemErrorText(ACode);
        // glibc's answer for a number it does not know is no text at all.
        if (text.rfind("Unknown error", 0) == 0) return "";
        return text;
    }
    return "";
}

// Periods go from the end only, so "Bad Data." becomes "Bad Data" while a leading period stays.
// The result is a view into AText and must not outlive it.
std::string_view TrimMessage(std::string_view AText) {
    auto unwanted = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '.'; };
    while (!AText.empty() && unwanted(AText.back())) AText.remove_suffix(1);
    while (!AText.empty() && static_cast<unsigned char>(AText.front()) <= ' ') AText.remove_prefix(1);
    return AText;
}

}  // namespace

void EnsureCryptLoaded() {
    if (gLoaded.load(std::memory_order_acquire)) return;
    std::lock_guard lock(gLoadLock);
    // Another thread may have finished the work while this one waited for the lock.
    if (gLoaded.load(std::memory_order_relaxed)) return;
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr) != 1) {
        const int code = SetLastCryptErrorFromOpenSsl();
        throw EqnException(GetCryptErrorText(code, "OPENSSL_init_crypto"), code);
    }
    gLoadCount.fetch_add(1, std::memory_order_relaxed);
    // The release store pairs with the acquire load above: a thread that sees true also sees the
    // initialised library.
    gLoaded.store(true, std::memory_order_release);
}

int CryptLoadCount() { return gLoadCount.load(std::memory_order_relaxed); }

void UnloadCrypt() {
    // OpenSSL frees its own state at process exit; only the flag goes back.
    std::lock_guard lock(gLoadLock);
    gLoaded.store(false, std::memory_order_release);
}

int SetLastCryptErrorFromOpenSsl(int AFallback) {
    unsigned long error = ERR_get_error();
    // Later errors of the same failure are dropped, so they cannot be taken for the cause of the
    // next one.
    ERR_clear_error();
    int code = AFallback;
    if (error != 0) {
        // Reasons of the system library are errno values.
        if (ERR_SYSTEM_ERROR(error))
            code = ErrnoToWinsock(static_cast<int>(ERR_GET_REASON(error)));
        else
            code = static_cast<int>(ERR_PACK(ERR_GET_LIB(error), 0, ERR_GET_REASON(error)));
    }
    SetLastErrorCode(code);
    return code;
}

std::string GetCryptErrorText(int ACode, const std::string& AName) {
    EnsureCryptLoaded();
    // The view points into the temporary that LookUpText returns, which lives to the end of this
    // statement; the copy into text has to be made here.
    std::string text(TrimMessage(LookUpText(ACode)));
    if (text.size() > 256) text.resize(256);
    if (text.empty()) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, " error - %d", ACode);
        text = AName + buffer;
    }
    return text;
}

void RaiseCryptError(const std::string& AName) {
    // Read before the text is built, so that nothing done for the text can change the code.
    const int code = GetLastErrorCode();
    throw EqnCryptError(GetCryptErrorText(code, AName), code);
}

}  // namespace qn
