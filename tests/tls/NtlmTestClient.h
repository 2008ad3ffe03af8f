#pragma once

#include <string>

#include "crypto/NtlmMessage.h"
#include "platform/Types.h"

namespace qn::test {

// How the client answers the server's challenge.
enum class TqnNtlmAnswer { naV2, naNtlm2Session, naV1 };

// A small NTLM client: the negotiate message, then the authenticate message for the server's
// challenge, answered as NTLMv2, NTLMv1 with extended session security, or plain NTLMv1.
struct TqnNtlmTestClient {
    std::string UserName;
    std::string Password;
    std::string Domain;
    TqnNtlmAnswer Answer = TqnNtlmAnswer::naV2;
    bool Unicode = true;
    // NTLMv2 only: announce and send a message integrity code, and hand over a session key of
    // the client's own (key exchange) that the code is made with.
    bool Mic = false;
    bool KeyExchange = false;

    std::uint32_t NegotiateFlags() const;
    TqnByteArray Negotiate() const;
    // The authenticate message, or an empty array when AChallenge is no challenge message.
    // The MIC covers ASentNegotiate (by default the client's own negotiate message).
    TqnByteArray Authenticate(std::span<const std::uint8_t> AChallenge) const;
    TqnByteArray Authenticate(std::span<const std::uint8_t> AChallenge, std::span<const std::uint8_t> ASentNegotiate) const;
    // The authenticate message before it is encoded, for tests that spoil one part; an NTLMv2
    // answer also gives its session base key.
    TqnNtlmAuthenticateMessage AuthenticateMessage(const TqnNtlmChallengeMessage& AChallenge,
                                                   TqnNtHash* ASessionBaseKey = nullptr) const;
};

}  // namespace qn::test
