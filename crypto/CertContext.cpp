/*
 * Pairs one X509 with properties that can change later: a key container reference, a friendly name
 * and an in-memory key. FLock guards these properties, and the getters return copies or a new key
 * reference, so nothing handed out depends on the lock afterwards. The two factory functions
 * return null with the last error set when they cannot build a context.
 */
#include "crypto/CertContext.h"

#include <climits>
#include <utility>

#include "crypto/CryptApi.h"
#include "platform/SystemError.h"

namespace qn {

TqnCertContext::TqnCertContext(X509Ptr ACert) : FCert(std::move(ACert)) {}

std::optional<TqnKeyProvInfo> TqnCertContext::KeyProvInfo() const {
    std::lock_guard lock(FLock);
    return FKeyProvInfo;
}

void TqnCertContext::SetKeyProvInfo(std::optional<TqnKeyProvInfo> AInfo) {
    std::lock_guard lock(FLock);
    FKeyProvInfo = std::move(AInfo);
}

std::string TqnCertContext::FriendlyName() const {
    std::lock_guard lock(FLock);
    return FFriendlyName;
}

void TqnCertContext::SetFriendlyName(const std::string& AName) {
    std::lock_guard lock(FLock);
    FFriendlyName = AName;
}

EvpPkeyPtr TqnCertContext::KeyHandle() const {
    std::lock_guard lock(FLock);
    // The extra reference is taken under the lock, before a concurrent SetKeyHandle could free the
    // key.
    if (!FKeyHandle || EVP_PKEY_up_ref(FKeyHandle.get()) != 1) return nullptr;
    return EvpPkeyPtr(FKeyHandle.get());
}

void TqnCertContext::SetKeyHandle(EvpPkeyPtr AKey) {
    std::lock_guard lock(FLock);
    FKeyHandle = std::move(AKey);
}

TqnCertContextPtr CertCreateCertificateContext(const void* AData, std::size_t ASize) {
    EnsureCryptLoaded();
    // d2i_X509 takes its length as a long, so larger sizes are refused before the cast.
    if (AData == nullptr || ASize == 0 || ASize > static_cast<std::size_t>(LONG_MAX)) {
        SetLastErrorCode(crypt::E_INVALIDARG);
        return nullptr;
    }
    auto p = static_cast<const unsigned char*>(AData);
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(ASize)));
    if (!cert) {
        SetLastCryptErrorFromOpenSsl(crypt::CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    return std::make_shared<TqnCertContext>(std::move(cert));
}

TqnCertContextPtr CertCreateContextFromX509(X509* ACert) {
    EnsureCryptLoaded();
    // The reference taken here is the one X509Ptr later releases; the caller's stays untouched.
    if (ACert == nullptr || X509_up_ref(ACert) != 1) {
        SetLastErrorCode(crypt::E_INVALIDARG);
        return nullptr;
    }
    return std::make_shared<TqnCertContext>(X509Ptr(ACert));
}

}  // namespace qn
