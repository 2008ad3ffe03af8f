#pragma once

#include <cstddef>
#include <cstdint>

#include "mail/BinaryData.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// Byte buffer for crypto data: memory comes from OpenSSL's allocator and is wiped when
// released, since encoded keys and hashes pass through it.
class TqnCryptData : public TqnBinaryData {
public:
    TqnCryptData() = default;
    explicit TqnCryptData(std::int32_t ASize) { Allocate(ASize); }
    ~TqnCryptData() override { Clear(); }

    void FreeBuffer(std::uint8_t*& ABuffer) override;
    void AllocateBuffer(std::uint8_t*& ABuffer, std::int32_t ASize) override;

private:
    std::size_t FAllocated = 0;  // DataSize may shrink below it; the wipe covers it all
};

}  // namespace qn
