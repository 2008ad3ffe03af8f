/*
 * Supplies the keys and contexts with which OpenSSL seals and opens session tickets. No timer
 * drives the rotation: Encrypt and Decrypt each take FLock, read the clock and let RotateLocked
 * bring the keys up to date before one is chosen. The random name written into a ticket is what
 * Decrypt later matches to find the key again. The keys live only in this object, so its tickets
 * cannot be opened once it is gone.
 */
#include "tls/TlsTicketKeys.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace qn {

namespace {

std::int64_t SystemSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

TqnTlsTicketKeys::TqnTlsTicketKeys() : FClock(SystemSeconds) {}

TqnTlsTicketKeys::~TqnTlsTicketKeys() {
    if (FCurrent) Wipe(*FCurrent);
    if (FPrevious) Wipe(*FPrevious);
}

std::chrono::seconds TqnTlsTicketKeys::RotationInterval() const {
    std::lock_guard lock(FLock);
    return FRotationInterval;
}

// Zero or a negative value selects the default. Existing keys are measured against the new
// interval at the next Encrypt or Decrypt, so shortening it can retire the current key at once.
void TqnTlsTicketKeys::SetRotationInterval(std::chrono::seconds AValue) {
    std::lock_guard lock(FLock);
    FRotationInterval = AValue.count() > 0 ? AValue : kDefaultRotationInterval;
}

// The clock runs while FLock is held, so it must not call back into this object. An empty function
// selects the system clock.
void TqnTlsTicketKeys::SetClock(TqnClock AClock) {
    std::lock_guard lock(FLock);
    FClock = AClock ? std::move(AClock) : TqnClock(SystemSeconds);
}

// OPENSSL_cleanse is used because a plain memset of dying memory may be optimized away. The name
// stays, as tickets carry it openly.
void TqnTlsTicketKeys::Wipe(TqnKey& AKey) {
    OPENSSL_cleanse(AKey.CipherKey.data(), AKey.CipherKey.size());
    OPENSSL_cleanse(AKey.MacKey.data(), AKey.MacKey.size());
}

bool TqnTlsTicketKeys::NewKey(TqnKey& AKey, std::int64_t ANow) {
    AKey.Created = ANow;
    return RAND_bytes(AKey.Name.data(), static_cast<int>(AKey.Name.size())) == 1 &&
           RAND_priv_bytes(AKey.CipherKey.data(), static_cast<int>(AKey.CipherKey.size())) == 1 &&
           RAND_priv_bytes(AKey.MacKey.data(), static_cast<int>(AKey.MacKey.size())) == 1;
}

bool TqnTlsTicketKeys::RotateLocked(std::int64_t ANow) {
    const std::int64_t interval = FRotationInterval.count();
    if (FCurrent && ANow - FCurrent->Created < interval) return true;
    // The current key retires; after a long quiet time it is too old even to open tickets.
    if (FPrevious) Wipe(*FPrevious);
    FPrevious.reset();
    // With the default 43200 s, a key aged 50000 s becomes the previous one, while one aged 90000
    // s is dropped and no old key remains.
    if (FCurrent && ANow - FCurrent->Created < 2 * interval) FPrevious = *FCurrent;
    if (FCurrent) Wipe(*FCurrent);
    FCurrent.reset();
    TqnKey key;
    if (!NewKey(key, ANow)) {
        Wipe(key);
        return false;
    }
    FCurrent = key;
    // The optional holds its own copy, so the local one must be wiped too.
    Wipe(key);
    return true;
}

bool TqnTlsTicketKeys::Apply(const TqnKey& AKey, const unsigned char* AIv, EVP_CIPHER_CTX* ACipher, EVP_MAC_CTX* AMac,
                             bool AEncrypt) {
    char digest[] = "SHA256";
    // The entries only point at the key and digest name, which must stay alive until the
    // set_params call.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(AKey.MacKey.data()),
                                          AKey.MacKey.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(AMac, params) != 1) return false;
    return AEncrypt ? EVP_EncryptInit_ex(ACipher, EVP_aes_256_cbc(), nullptr, AKey.CipherKey.data(), AIv) == 1
                    : EVP_DecryptInit_ex(ACipher, EVP_aes_256_cbc(), nullptr, AKey.CipherKey.data(), AIv) == 1;
}

int TqnTlsTicketKeys::Encrypt(unsigned char* AName, unsigned char* AIv, EVP_CIPHER_CTX* ACipher, EVP_MAC_CTX* AMac) {
    std::lock_guard lock(FLock);
    if (!RotateLocked(FClock()) || !FCurrent) return -1;
    // A fresh IV for each ticket keeps equal plaintext from encrypting alike under the same key.
    if (RAND_bytes(AIv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    std::memcpy(AName, FCurrent->Name.data(), kNameSize);
    return Apply(*FCurrent, AIv, ACipher, AMac, true) ? 1 : -1;
}

int TqnTlsTicketKeys::Decrypt(const unsigned char* AName, const unsigned char* AIv, EVP_CIPHER_CTX* ACipher,
                              EVP_MAC_CTX* AMac) {
    std::lock_guard lock(FLock);
    // Rotation comes first, so a ticket whose key has just expired matches FPrevious and yields 2,
    // not 1.
    if (!RotateLocked(FClock())) return -1;
    if (FCurrent && std::memcmp(AName, FCurrent->Name.data(), kNameSize) == 0)
        return Apply(*FCurrent, AIv, ACipher, AMac, false) ? 1 : -1;
    if (FPrevious && std::memcmp(AName, FPrevious->Name.data(), kNameSize) == 0)
        return Apply(*FPrevious, AIv, ACipher, AMac, false) ? 2 : -1;
    return 0;
}

}  // namespace qn
