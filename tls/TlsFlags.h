#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Protocol versions, in bit order of the stored byte.
enum class TqnTlsFlag : std::uint8_t { tfUseSSL2, tfUseSSL3, tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13 };

// Set of TqnTlsFlag stored as one byte: bit n for member n. A value type; no lock.
class TqnTlsFlags {
public:
    constexpr TqnTlsFlags() = default;
    constexpr TqnTlsFlags(std::initializer_list<TqnTlsFlag> AFlags) {
        for (auto flag : AFlags) FBits |= Bit(flag);
    }
    static constexpr TqnTlsFlags FromByte(std::uint8_t ABits) {
        TqnTlsFlags result;
        result.FBits = static_cast<std::uint8_t>(ABits & 0x3F);
        return result;
    }
    constexpr bool Contains(TqnTlsFlag AFlag) const { return (FBits & Bit(AFlag)) != 0; }
    constexpr void Include(TqnTlsFlag AFlag) { FBits |= Bit(AFlag); }
    constexpr void Exclude(TqnTlsFlag AFlag) { FBits &= static_cast<std::uint8_t>(~Bit(AFlag)); }
    constexpr std::uint8_t Bits() const { return FBits; }
    constexpr bool Empty() const { return FBits == 0; }
    friend constexpr bool operator==(TqnTlsFlags, TqnTlsFlags) = default;

private:
    static constexpr std::uint8_t Bit(TqnTlsFlag AFlag) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(AFlag)); }
    std::uint8_t FBits = 0;
};

// TLS 1.0, 1.1 and 1.2 (byte 28).
inline constexpr TqnTlsFlags cDefaultTlsFlags{TqnTlsFlag::tfUseTLS, TqnTlsFlag::tfUseTLS11, TqnTlsFlag::tfUseTLS12};

// Schannel's enabled-protocol bits for the flags (server or client column); 0 means "the
// platform's default set". TLS 1.3 has no bit of its own here.
std::uint32_t TlsFlagsToProtocolBits(TqnTlsFlags AFlags, bool AServer);

// OpenSSL protocol range for the flags: min/max version numbers (0 = library default) and
// SSL_OP_NO_* options for versions inside the range that the flags leave out.
struct TqnTlsProtocolRange {
    int MinVersion = 0;
    int MaxVersion = 0;
    std::uint64_t NoOptions = 0;
};
TqnTlsProtocolRange TlsFlagsToProtocolRange(TqnTlsFlags AFlags, bool AServer);

}  // namespace qn
