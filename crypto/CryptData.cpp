/*
 * Gives out zero-filled buffers and remembers their size for the wipe. AllocateBuffer overwrites
 * pointer and size, so an old buffer must pass through FreeBuffer first.
 */
#include "crypto/CryptData.h"

#include <new>

#include <openssl/crypto.h>

namespace qn {

void TqnCryptData::FreeBuffer(std::uint8_t*& ABuffer) {
    if (ABuffer) OPENSSL_clear_free(ABuffer, FAllocated);
    ABuffer = nullptr;
    FAllocated = 0;
}

void TqnCryptData::AllocateBuffer(std::uint8_t*& ABuffer, std::int32_t ASize) {
    ABuffer = static_cast<std::uint8_t*>(OPENSSL_zalloc(static_cast<size_t>(ASize)));
    if (!ABuffer) throw std::bad_alloc();
    FAllocated = static_cast<size_t>(ASize);
}

}  // namespace qn
