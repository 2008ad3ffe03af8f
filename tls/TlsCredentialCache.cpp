/*
 * Keeps finished SSL_CTX objects in a short list searched linearly by key, so that sessions can
 * reuse one instead of building their own. Find answers a miss with nullptr, after which Add can
 * supply the context. The cache owns one reference per entry and hands out a further one with each
 * hit.
 */
#include "tls/TlsCredentialCache.h"

#include <openssl/rand.h>

#include "crypto/CryptApi.h"

namespace qn {

TqnTlsCredentialCache::TqnTlsCredentialCache() {
    if (RAND_bytes(FId.data(), static_cast<int>(FId.size())) != 1) {
        SetLastCryptErrorFromOpenSsl();
        RaiseCryptError("RAND_bytes");
    }
}

TqnTlsCredentialCache::~TqnTlsCredentialCache() { Clear(); }

SSL_CTX* TqnTlsCredentialCache::Find(const TqnKey& AKey) {
    std::lock_guard lock(FLock);
    for (const auto& entry : FEntries) {
        if (entry.Key == AKey) {
            // Taken under FLock: a concurrent Clear could otherwise drop the last reference first.
            SSL_CTX_up_ref(entry.Credentials);
            return entry.Credentials;
        }
    }
    return nullptr;
}

void TqnTlsCredentialCache::Add(const TqnKey& AKey, SSL_CTX* ACredentials) {
    TqnEntry entry{AKey, {}, ACredentials};
    for (X509* certificate : AKey.Certificates) {
        X509_up_ref(certificate);
        entry.Held.emplace_back(certificate);
    }
    SSL_CTX_up_ref(ACredentials);
    std::lock_guard lock(FLock);
    for (const auto& existing : FEntries)
        if (existing.Key == AKey) {
            // Gives back only the reference taken above; the caller keeps its own.
            SSL_CTX_free(ACredentials);  // another session was quicker
            return;
        }
    // Certificates that change all the time would only fill the cache: start over then.
    if (FEntries.size() >= kMaxEntries) {
        // Sessions holding references keep their contexts. With 16 entries stored, a 17th key
        // leaves just itself.
        for (auto& old : FEntries) SSL_CTX_free(old.Credentials);
        FEntries.clear();
    }
    FEntries.push_back(std::move(entry));
}

void TqnTlsCredentialCache::Clear() {
    std::lock_guard lock(FLock);
    for (auto& entry : FEntries) SSL_CTX_free(entry.Credentials);
    FEntries.clear();
}

int TqnTlsCredentialCache::Count() const {
    std::lock_guard lock(FLock);
    return static_cast<int>(FEntries.size());
}

}  // namespace qn
