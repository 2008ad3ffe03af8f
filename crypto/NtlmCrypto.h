#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

// Key material that wipes itself when it goes: password hashes, response keys, session keys.
template <std::size_t N>
class TqnSecretBytes {
public:
    TqnSecretBytes() { FBytes.fill(0); }
    TqnSecretBytes(const TqnSecretBytes& AOther) : FBytes(AOther.FBytes) {}
    TqnSecretBytes& operator=(const TqnSecretBytes& AOther) {
        FBytes = AOther.FBytes;
        return *this;
    }
    ~TqnSecretBytes() { Wipe(); }

    std::uint8_t* data() noexcept { return FBytes.data(); }
    const std::uint8_t* data() const noexcept { return FBytes.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<const std::uint8_t, N> Span() const noexcept { return std::span<const std::uint8_t, N>(FBytes); }
    std::uint8_t& operator[](std::size_t AIndex) noexcept { return FBytes[AIndex]; }
    const std::uint8_t& operator[](std::size_t AIndex) const noexcept { return FBytes[AIndex]; }

    void Wipe() noexcept;

private:
    std::array<std::uint8_t, N> FBytes;
};

void NtlmWipe(void* AData, std::size_t ASize) noexcept;

template <std::size_t N>
void TqnSecretBytes<N>::Wipe() noexcept {
    NtlmWipe(FBytes.data(), N);
}

using TqnNtHash = TqnSecretBytes<16>;
using TqnNtlmChallenge = std::array<std::uint8_t, 8>;

// UTF-16 text that wipes itself: passwords on their way into a hash.
class TqnSecretWide {
public:
    explicit TqnSecretWide(std::u16string AText) : FText(std::move(AText)) {}
    TqnSecretWide(const TqnSecretWide&) = delete;
    TqnSecretWide& operator=(const TqnSecretWide&) = delete;
    ~TqnSecretWide() { NtlmWipe(FText.data(), FText.size() * sizeof(char16_t)); }
    const std::u16string& Text() const noexcept { return FText; }

private:
    std::u16string FText;
};

// The hash and cipher primitives of NTLM. MD4, DES and RC4 come from OpenSSL's legacy provider,
// loaded once into a library context of its own so that nothing else in the process gets the
// legacy algorithms; MD5 and HMAC come from the default provider. A failure raises
// EqnCryptError. All functions are safe to call from any thread.
namespace ntlm {

std::array<std::uint8_t, 16> Md4(std::span<const std::uint8_t> AData);
std::array<std::uint8_t, 16> Md5(std::span<const std::uint8_t> AData);
// HMAC-MD5 over the concatenation of the given pieces.
std::array<std::uint8_t, 16> HmacMd5(std::span<const std::uint8_t> AKey,
                                     std::initializer_list<std::span<const std::uint8_t>> APieces);
// DES in ECB mode of one block under the 56-bit key AKey7 (spread to 8 bytes with parity).
std::array<std::uint8_t, 8> DesEncrypt(std::span<const std::uint8_t, 7> AKey7, std::span<const std::uint8_t, 8> ABlock);
// DESL: the 16-byte key padded to 21 bytes, three DES encryptions of AData, 24 bytes.
std::array<std::uint8_t, 24> Desl(std::span<const std::uint8_t, 16> AKey, std::span<const std::uint8_t, 8> AData);

// UTF-16LE bytes of a text.
TqnByteArray Utf16Le(std::u16string_view AText);
// The upper-case form the protocol compares names in (ASCII, Latin-1, Greek and Cyrillic letters).
std::u16string UpperCase(std::u16string_view AText);

// NTOWFv1: MD4 of the UTF-16LE password.
TqnNtHash NtOwfV1(std::u16string_view APassword);
// NTOWFv2: HMAC-MD5 under the NT hash of upper-case user name followed by the domain as given.
TqnNtHash NtOwfV2(const TqnNtHash& ANtHash, std::u16string_view AUser, std::u16string_view ADomain);

// NTLMv1 answer: DESL(NT hash, server challenge).
std::array<std::uint8_t, 24> NtlmV1Response(const TqnNtHash& ANtHash, const TqnNtlmChallenge& AServerChallenge);
// NTLMv1 with extended session security (NTLM2 session): DESL over the first 8 bytes of
// MD5(server challenge + client challenge).
std::array<std::uint8_t, 24> Ntlm2SessionResponse(const TqnNtHash& ANtHash, const TqnNtlmChallenge& AServerChallenge,
                                                  const TqnNtlmChallenge& AClientChallenge);
// NTLMv2 proof: HMAC-MD5 under the v2 key of server challenge + the client's blob.
std::array<std::uint8_t, 16> NtlmV2Proof(const TqnNtHash& AResponseKey, const TqnNtlmChallenge& AServerChallenge,
                                         std::span<const std::uint8_t> ABlob);
// The session base key of an NTLMv2 answer: HMAC-MD5 of its proof under the v2 key.
TqnNtHash NtlmV2SessionBaseKey(const TqnNtHash& AResponseKey, std::span<const std::uint8_t, 16> AProof);
// LMv2 answer: HMAC-MD5 of server + client challenge, then the client challenge (24 bytes).
std::array<std::uint8_t, 24> LmV2Response(const TqnNtHash& AResponseKey, const TqnNtlmChallenge& AServerChallenge,
                                          const TqnNtlmChallenge& AClientChallenge);

// RC4 of a 16-byte key under a 16-byte key: how a client hands over its own session key.
TqnSecretBytes<16> Rc4(const TqnSecretBytes<16>& AKey, std::span<const std::uint8_t, 16> AData);

// Equality of two byte runs in time that depends on their length only.
bool ConstantTimeEqual(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B) noexcept;

// Fills ABuffer from the system's secure random generator.
void RandomBytes(std::span<std::uint8_t> ABuffer);

}  // namespace ntlm

}  // namespace qn
