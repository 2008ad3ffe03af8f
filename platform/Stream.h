#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Export.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

enum class TqnSeekOrigin { soBeginning, soCurrent, soEnd };

// A seekable byte stream with a size and a position.
class TqnStream {
public:
    virtual ~TqnStream() = default;

    // Reads up to ACount bytes at the position; returns how many were read.
    virtual std::int64_t Read(void* ABuffer, std::int64_t ACount) = 0;
    // Writes ACount bytes at the position (growing the stream); returns how many were written.
    virtual std::int64_t Write(const void* ABuffer, std::int64_t ACount) = 0;
    virtual std::int64_t Seek(std::int64_t AOffset, TqnSeekOrigin AOrigin) = 0;
    virtual std::int64_t Size() const = 0;
    virtual void SetSize(std::int64_t ASize) = 0;

    std::int64_t Position() const { return const_cast<TqnStream*>(this)->Seek(0, TqnSeekOrigin::soCurrent); }
    void SetPosition(std::int64_t APosition) { Seek(APosition, TqnSeekOrigin::soBeginning); }
    std::int64_t Remaining() const { return Size() - Position(); }

    // Copies ACount bytes (0: everything from the source's position) from ASource.
    std::int64_t CopyFrom(TqnStream& ASource, std::int64_t ACount = 0);

    std::int64_t Write(std::string_view AText) { return Write(AText.data(), static_cast<std::int64_t>(AText.size())); }
    std::int64_t Write(const TqnByteArray& ABytes) { return Write(ABytes.data(), static_cast<std::int64_t>(ABytes.size())); }
};

// Leaves the elements a vector grows by unset, for byte buffers that are written before they
// are read: growing a receive buffer must not write each byte twice.
template <typename T>
struct TqnUnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = TqnUnsetAllocator<U>;
    };
    TqnUnsetAllocator() = default;
    template <typename U>
    TqnUnsetAllocator(const TqnUnsetAllocator<U>&) noexcept {}
    template <typename U, typename... TArgs>
    void construct(U* AAt, TArgs&&... AArgs) {
        if constexpr (sizeof...(TArgs) == 0)
            ::new (static_cast<void*>(AAt)) U;
        else
            ::new (static_cast<void*>(AAt)) U(std::forward<TArgs>(AArgs)...);
    }
};

// Stream over an owned, growable memory block.
class TqnMemoryStream : public TqnStream {
public:
    TqnMemoryStream() = default;
    explicit TqnMemoryStream(std::string_view AText) { TqnStream::Write(AText); FPosition = 0; }
    explicit TqnMemoryStream(const TqnByteArray& ABytes) { TqnStream::Write(ABytes); FPosition = 0; }

    using TqnStream::Write;
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
    std::int64_t Seek(std::int64_t AOffset, TqnSeekOrigin AOrigin) override;
    std::int64_t Size() const override { return FSize; }
    void SetSize(std::int64_t ASize) override;

    // Empties the stream but keeps its capacity, so reused buffers do not reallocate.
    void Clear() { FSize = 0; FPosition = 0; }
    // Empties the stream and gives its memory back: for buffers that may then stay idle long.
    void Release() {
        TqnByteBuffer().swap(FData);
        FSize = 0;
        FPosition = 0;
    }
    std::uint8_t* Memory() { return FData.data(); }
    const std::uint8_t* Memory() const { return FData.data(); }
    // Bytes of memory held, used or not.
    std::int64_t Capacity() const { return static_cast<std::int64_t>(FData.capacity()); }
    // Reserves room for ACount more bytes at the end and returns a pointer to it;
    // Commit(n) then makes n of them part of the stream (size grows, position moves to the end).
    std::uint8_t* Reserve(std::int64_t ACount);
    void Commit(std::int64_t ACount);

    // The whole content (independent of the position).
    std::string_view View() const { return {reinterpret_cast<const char*>(FData.data()), static_cast<size_t>(FSize)}; }
    std::string ToString() const { return std::string(View()); }
    TqnByteArray ToBytes() const { return TqnByteArray(FData.begin(), FData.begin() + FSize); }
    // The bytes from the position to the end.
    std::string_view RemainingView() const { return View().substr(static_cast<size_t>(FPosition)); }

    // Drops the bytes before the position; the position becomes 0.
    void DiscardConsumed();

private:
    void EnsureCapacity(std::int64_t ACapacity);

    // Bytes beyond FSize are unset: Write and SetSize clear what they expose.
    using TqnByteBuffer = std::vector<std::uint8_t, TqnUnsetAllocator<std::uint8_t>>;
    TqnByteBuffer FData;
    std::int64_t FSize = 0;
    std::int64_t FPosition = 0;
};

}  // namespace qn
