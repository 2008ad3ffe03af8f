/*
 * Keeps one heap block and the number of valid bytes in it in step. The loading methods size the
 * block through Allocate, which drops the old content first, and then copy from a byte array or
 * read from a stream. The output methods read only the first FDataSize bytes, so shortening the
 * content is a matter of lowering that number.
 */
#include "mail/BinaryData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace qn {

TqnBinaryData::TqnBinaryData(std::int32_t ASize) { Allocate(ASize); }

TqnBinaryData::~TqnBinaryData() { Clear(); }

void TqnBinaryData::FreeBuffer(std::uint8_t*& ABuffer) {
    std::free(ABuffer);
    ABuffer = nullptr;
}

void TqnBinaryData::AllocateBuffer(std::uint8_t*& ABuffer, std::int32_t ASize) {
    ABuffer = static_cast<std::uint8_t*>(std::malloc(static_cast<size_t>(ASize)));
    if (ABuffer == nullptr) throw std::bad_alloc();
}

void TqnBinaryData::Allocate(std::int32_t ASize) {
    Clear();
    // Stopping here keeps the state left by Clear, so FDataSize above zero implies a non-null
    // FData.
    if (ASize <= 0) return;
    AllocateBuffer(FData, ASize);
    // Set last: if AllocateBuffer throws, the object stays empty instead of claiming bytes.
    FDataSize = ASize;
}

void TqnBinaryData::Clear() {
    if (FData != nullptr) FreeBuffer(FData);
    FData = nullptr;
    FDataSize = 0;
}

void TqnBinaryData::FromBytes(const TqnByteArray& ABytes) {
    FromBytes(ABytes, 0, static_cast<std::int32_t>(std::min<size_t>(ABytes.size(), std::numeric_limits<std::int32_t>::max())));
}

void TqnBinaryData::FromBytes(const TqnByteArray& ABytes, std::int32_t AIndex, std::int32_t ACount) {
    // With 10 bytes, an index of 8 and a count of 5, min(5, 10 - 8) leaves 2 bytes to copy.
    if (AIndex < 0 || static_cast<size_t>(AIndex) >= ABytes.size()) ACount = 0;
    else ACount = static_cast<std::int32_t>(std::min<size_t>(static_cast<size_t>(std::max(ACount, 0)), ABytes.size() - static_cast<size_t>(AIndex)));
    Allocate(ACount);
    if (ACount > 0) std::memcpy(FData, ABytes.data() + AIndex, static_cast<size_t>(ACount));
}

void TqnBinaryData::FromStream(TqnStream& AStream) { FromStream(AStream, AStream.Remaining()); }

void TqnBinaryData::FromStream(TqnStream& AStream, std::int64_t ACount) {
    auto count = std::clamp<std::int64_t>(std::min(ACount, AStream.Remaining()), 0, std::numeric_limits<std::int32_t>::max());
    Allocate(static_cast<std::int32_t>(count));
    if (count <= 0) return;
    // A stream that delivers less than it announced leaves only what arrived.
    std::int64_t got = 0;
    // Read may deliver fewer bytes than asked for, so it is repeated until the count is reached or
    // nothing more comes.
    while (got < count) {
        auto n = AStream.Read(FData + got, count - got);
        if (n <= 0) break;
        got += n;
    }
    ReduceSize(static_cast<std::int32_t>(got));
}

void TqnBinaryData::ToStream(TqnStream& AStream) const {
    if (FDataSize > 0) AStream.Write(FData, FDataSize);
}

void TqnBinaryData::ReduceSize(std::int32_t ANewSize) {
    if (ANewSize < FDataSize) FDataSize = std::max(ANewSize, 0);
}

std::u16string TqnBinaryData::ToWideString() const {
    // An odd last byte is left out: 5 bytes give 2 characters.
    std::u16string result(static_cast<size_t>(FDataSize / 2), u'\0');
    if (!result.empty()) std::memcpy(result.data(), FData, result.size() * sizeof(char16_t));
    if (!result.empty() && result.back() == u'\0') result.pop_back();
    return result;
}

TqnByteArray TqnBinaryData::ToBytes() const {
    return FDataSize > 0 ? TqnByteArray(FData, FData + FDataSize) : TqnByteArray();
}

}  // namespace qn
