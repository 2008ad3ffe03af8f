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

    std::uint32_t NegotiateFlags() const;
    TqnByteArray Negotiate() const;
    // The authenticate message, or an empty array when AChallenge is no challenge message.
    TqnByteArray Authenticate(std::span<const std::uint8_t> AChallenge) const;
    // The authenticate message before it is encoded, for tests that spoil one part.
    TqnNtlmAuthenticateMessage AuthenticateMessage(const TqnNtlmChallengeMessage& AChallenge) const;
};

}  // namespace qn::test
