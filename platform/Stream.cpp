/*
 * Copies between streams in 64 KiB pieces and implements the memory-backed stream. That stream
 * keeps its logical size apart from the vector's length, so the block may hold stale bytes beyond
 * the size. One position serves both reading and writing. Appending in place takes Reserve,
 * filling the returned room, then Commit.
 */
#include "platform/Stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qn {

std::int64_t TqnStream::CopyFrom(TqnStream& ASource, std::int64_t ACount) {
    if (ACount <= 0) ACount = ASource.Remaining();
    std::uint8_t buffer[65536];
    std::int64_t copied = 0;
    while (copied < ACount) {
        auto n = ASource.Read(buffer, std::min<std::int64_t>(sizeof buffer, ACount - copied));
        // A source that ends early stops the copy, so the result can be less than ACount.
        if (n <= 0) break;
        Write(buffer, n);
        copied += n;
    }
    return copied;
}

std::int64_t TqnMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
    // Seek may leave the position past the end; with size 10 and position 12 the -2 bytes left
    // clamp to 0.
    auto n = std::clamp<std::int64_t>(FSize - FPosition, 0, std::max<std::int64_t>(ACount, 0));
    if (n > 0) {
        std::memcpy(ABuffer, FData.data() + FPosition, static_cast<size_t>(n));
        FPosition += n;
    }
    return n;
}

std::int64_t TqnMemoryStream::Write(const void* ABuffer, std::int64_t ACount) {
    if (ACount <= 0) return 0;
    auto end = FPosition + ACount;
    EnsureCapacity(end);
    // A write past the end leaves a gap; it must read as zeros, not as bytes of an earlier
    // content that Clear or SetSize left in the block.
    if (FPosition > FSize) std::memset(FData.data() + FSize, 0, static_cast<size_t>(FPosition - FSize));
    std::memcpy(FData.data() + FPosition, ABuffer, static_cast<size_t>(ACount));
    FPosition = end;
    FSize = std::max(FSize, end);
    return ACount;
}

std::int64_t TqnMemoryStream::Seek(std::int64_t AOffset, TqnSeekOrigin AOrigin) {
    std::int64_t base = AOrigin == TqnSeekOrigin::soBeginning ? 0 : AOrigin == TqnSeekOrigin::soCurrent ? FPosition : FSize;
    FPosition = std::max<std::int64_t>(0, base + AOffset);
    return FPosition;
}

void TqnMemoryStream::SetSize(std::int64_t ASize) {
    ASize = std::max<std::int64_t>(ASize, 0);
    EnsureCapacity(ASize);
    if (ASize > FSize) std::memset(FData.data() + FSize, 0, static_cast<size_t>(ASize - FSize));
    FSize = ASize;
    FPosition = std::min(FPosition, FSize);
}

std::uint8_t* TqnMemoryStream::Reserve(std::int64_t ACount) {
    // Growing can move the block, so the returned pointer holds only until the next call that
    // grows or releases it. The room is not zeroed.
    EnsureCapacity(FSize + ACount);
    return FData.data() + FSize;
}

void TqnMemoryStream::Commit(std::int64_t ACount) {
    FSize += std::max<std::int64_t>(ACount, 0);
    FPosition = FSize;
}

void TqnMemoryStream::DiscardConsumed() {
    if (FPosition == 0) return;
    auto rest = FSize - FPosition;
    if (rest > 0) std::memmove(FData.data(), FData.data() + FPosition, static_cast<size_t>(rest));
    FSize = rest;
    FPosition = 0;
}

void TqnMemoryStream::EnsureCapacity(std::int64_t ACapacity) {
    if (ACapacity <= static_cast<std::int64_t>(FData.size())) return;
    // Doubling keeps many small appends from reallocating each time: a block of 256 asked for 300
    // grows to 512.
    auto grown = std::max<std::int64_t>(ACapacity, static_cast<std::int64_t>(FData.size()) * 2);
    FData.resize(static_cast<size_t>(std::max<std::int64_t>(grown, 256)));
}

}  // namespace qn
