#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/NtlmCrypto.h"
#include "platform/Export.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

// Negotiation flags of the NTLM messages.
namespace ntlm {
inline constexpr std::uint32_t NEGOTIATE_UNICODE = 0x00000001;
inline constexpr std::uint32_t NEGOTIATE_OEM = 0x00000002;
inline constexpr std::uint32_t REQUEST_TARGET = 0x00000004;
inline constexpr std::uint32_t NEGOTIATE_SIGN = 0x00000010;
inline constexpr std::uint32_t NEGOTIATE_SEAL = 0x00000020;
inline constexpr std::uint32_t NEGOTIATE_DATAGRAM = 0x00000040;
inline constexpr std::uint32_t NEGOTIATE_LM_KEY = 0x00000080;
inline constexpr std::uint32_t NEGOTIATE_NTLM = 0x00000200;
inline constexpr std::uint32_t NEGOTIATE_ANONYMOUS = 0x00000800;
inline constexpr std::uint32_t NEGOTIATE_OEM_DOMAIN_SUPPLIED = 0x00001000;
inline constexpr std::uint32_t NEGOTIATE_OEM_WORKSTATION_SUPPLIED = 0x00002000;
inline constexpr std::uint32_t NEGOTIATE_ALWAYS_SIGN = 0x00008000;
inline constexpr std::uint32_t TARGET_TYPE_DOMAIN = 0x00010000;
inline constexpr std::uint32_t TARGET_TYPE_SERVER = 0x00020000;
inline constexpr std::uint32_t NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
inline constexpr std::uint32_t NEGOTIATE_IDENTIFY = 0x00100000;
inline constexpr std::uint32_t REQUEST_NON_NT_SESSION_KEY = 0x00400000;
inline constexpr std::uint32_t NEGOTIATE_TARGET_INFO = 0x00800000;
inline constexpr std::uint32_t NEGOTIATE_VERSION = 0x02000000;
inline constexpr std::uint32_t NEGOTIATE_128 = 0x20000000;
inline constexpr std::uint32_t NEGOTIATE_KEY_EXCH = 0x40000000;
inline constexpr std::uint32_t NEGOTIATE_56 = 0x80000000;

// Attribute ids of the target information list.
inline constexpr std::uint16_t AvEOL = 0;
inline constexpr std::uint16_t AvNbComputerName = 1;
inline constexpr std::uint16_t AvNbDomainName = 2;
inline constexpr std::uint16_t AvDnsComputerName = 3;
inline constexpr std::uint16_t AvDnsDomainName = 4;
inline constexpr std::uint16_t AvFlags = 6;
inline constexpr std::uint16_t AvTimestamp = 7;

// Bit of the AvFlags value: the authenticate message carries a MIC.
inline constexpr std::uint32_t AvFlagMicPresent = 0x00000002;

inline constexpr std::uint32_t cNegotiateMessage = 1;
inline constexpr std::uint32_t cChallengeMessage = 2;
inline constexpr std::uint32_t cAuthenticateMessage = 3;
}  // namespace ntlm

// The names a server announces in its challenge.
struct TqnNtlmTargetNames {
    std::u16string NetBiosComputer;  // upper case, at most 15 characters
    std::u16string NetBiosDomain;    // the computer name on a server outside a domain
    std::u16string DnsComputer;
    std::u16string DnsDomain;

    // Names derived from this machine's host name.
    static TqnNtlmTargetNames FromHostName();
};

struct TqnNtlmNegotiateMessage {
    std::uint32_t Flags = 0;
};

struct TqnNtlmChallengeMessage {
    std::uint32_t Flags = 0;
    TqnNtlmChallenge ServerChallenge{};
    std::u16string TargetName;
    TqnByteArray TargetInfo;  // the raw attribute list
};

struct TqnNtlmAuthenticateMessage {
    std::uint32_t Flags = 0;  // the challenge's flags when the message carries none
    TqnByteArray LmResponse;
    TqnByteArray NtResponse;
    std::u16string Domain;
    std::u16string UserName;
    std::u16string Workstation;
    TqnByteArray EncryptedSessionKey;
    // The message integrity code, when the header has room for one (behind the version).
    std::optional<std::array<std::uint8_t, 16>> Mic;
};

// Where the MIC lies in an authenticate message.
inline constexpr std::size_t cNtlmMicOffset = 72;

// Readers of the client messages. Every length and offset is checked against the token before
// a byte is read; a token that does not hold together gives no message.
std::optional<TqnNtlmNegotiateMessage> ParseNtlmNegotiate(std::span<const std::uint8_t> AToken);
// ANegotiatedFlags fill in for the flags of old clients that send none, and decide whether
// strings are UTF-16LE or 8-bit text (in the system code page).
std::optional<TqnNtlmAuthenticateMessage> ParseNtlmAuthenticate(std::span<const std::uint8_t> AToken,
                                                                 std::uint32_t ANegotiatedFlags);
std::optional<TqnNtlmChallengeMessage> ParseNtlmChallenge(std::span<const std::uint8_t> AToken);

// The AvFlags value in the attribute list of an NTLMv2 client blob; 0 when it has none. The
// blob is covered by the client's proof, so a list that does not hold together is the
// client's own and simply has no flags.
std::uint32_t NtlmV2BlobAvFlags(std::span<const std::uint8_t> ABlob);

// The flags a server answers a client's negotiate flags with.
std::uint32_t NtlmChallengeFlags(std::uint32_t AClientFlags);
// The target information list: names of ANames, the time stamp (Windows file time), the end.
TqnByteArray BuildNtlmTargetInfo(const TqnNtlmTargetNames& ANames, std::uint64_t AFileTime);
// The challenge message for AFlags (from NtlmChallengeFlags).
TqnByteArray BuildNtlmChallenge(std::uint32_t AFlags, const TqnNtlmChallenge& AServerChallenge,
                                const TqnNtlmTargetNames& ANames, std::uint64_t AFileTime);
// Client side, used by tests and tools: a negotiate and an authenticate message (with room
// for the MIC, zeroed, when AMessage.Mic is set).
TqnByteArray BuildNtlmNegotiate(std::uint32_t AFlags);
TqnByteArray BuildNtlmAuthenticate(const TqnNtlmAuthenticateMessage& AMessage);

// The current time as a Windows file time (100 ns steps since 1601).
std::uint64_t NtlmFileTimeNow();

}  // namespace qn
