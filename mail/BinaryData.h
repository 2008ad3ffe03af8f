#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"
#include "platform/Stream.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

// An owned byte buffer with the number of valid bytes in it.
// Descendants that obtain memory elsewhere override AllocateBuffer and FreeBuffer; since a
// base destructor cannot reach an override, such a descendant must call Clear() in its own
// destructor (and allocate in its own constructor rather than through TqnBinaryData(Size)).
class TqnBinaryData {
public:
    TqnBinaryData() = default;
    explicit TqnBinaryData(std::int32_t ASize);
    virtual ~TqnBinaryData();
    TqnBinaryData(const TqnBinaryData&) = delete;
    TqnBinaryData& operator=(const TqnBinaryData&) = delete;

    std::uint8_t* Data() { return FData; }
    const std::uint8_t* Data() const { return FData; }
    std::int32_t DataSize() const { return FDataSize; }

    // Clear, then a buffer of ASize bytes (none when ASize is 0 or below).
    void Allocate(std::int32_t ASize);
    void Clear();
    void FromBytes(const TqnByteArray& ABytes);
    // ACount is cut to the bytes after AIndex (0-based); nothing left gives an empty buffer.
    void FromBytes(const TqnByteArray& ABytes, std::int32_t AIndex, std::int32_t ACount);
    // The rest of AStream, or at most ACount bytes of it.
    void FromStream(TqnStream& AStream);
    void FromStream(TqnStream& AStream, std::int64_t ACount);
    void ToStream(TqnStream& AStream) const;
    // Lowers DataSize; the buffer stays as it is.
    void ReduceSize(std::int32_t ANewSize);
    // The buffer as UTF-16 text; a final NUL character is dropped.
    std::u16string ToWideString() const;
    TqnByteArray ToBytes() const;

    virtual void FreeBuffer(std::uint8_t*& ABuffer);
    virtual void AllocateBuffer(std::uint8_t*& ABuffer, std::int32_t ASize);

private:
    std::uint8_t* FData = nullptr;
    std::int32_t FDataSize = 0;
};

}  // namespace qn
