/*
 * Builds the client's side of an NTLM exchange from the crypto primitives under test's own
 * library. Negotiate offers the flags, AuthenticateMessage computes the answer to a parsed
 * challenge, and Authenticate encodes it and, with Mic set, adds the integrity code over all three
 * messages. The methods are const and keep nothing between calls, so the caller has to pass the
 * challenge along, and also the negotiate message when a different one counts as sent.
 */
#include "NtlmTestClient.h"

#include "crypto/NtlmCrypto.h"
#include "platform/CodePage.h"

namespace qn::test {

std::uint32_t TqnNtlmTestClient::NegotiateFlags() const {
    using namespace ntlm;
    // OEM is offered even when Unicode is added below, which leaves the choice of encoding to the
    // server.
    std::uint32_t flags = NEGOTIATE_OEM | REQUEST_TARGET | NEGOTIATE_NTLM | NEGOTIATE_ALWAYS_SIGN | NEGOTIATE_128 |
                          NEGOTIATE_56;
    if (Unicode) flags |= NEGOTIATE_UNICODE;
    if (Answer != TqnNtlmAnswer::naV1) flags |= NEGOTIATE_EXTENDED_SESSIONSECURITY;
    if (KeyExchange) flags |= NEGOTIATE_KEY_EXCH | NEGOTIATE_SIGN;
    return flags;
}

TqnByteArray TqnNtlmTestClient::Negotiate() const { return BuildNtlmNegotiate(NegotiateFlags()); }

TqnNtlmAuthenticateMessage TqnNtlmTestClient::AuthenticateMessage(const TqnNtlmChallengeMessage& AChallenge,
                                                                   TqnNtHash* ASessionBaseKey) const {
    const TqnNtHash hash = ntlm::NtOwfV1(AnsiToWide(Password));
    TqnNtlmChallenge clientChallenge{};
    ntlm::RandomBytes(clientChallenge);
    TqnNtlmAuthenticateMessage message;
    message.Flags = AChallenge.Flags;
    message.UserName = AnsiToWide(UserName);
    message.Domain = AnsiToWide(Domain);
    message.Workstation = u"WORKSTATION";
    switch (Answer) {
        case TqnNtlmAnswer::naV2: {
            // This key depends on the user name and domain exactly as they are sent, so both
            // message fields must be filled before it is computed.
            const TqnNtHash key = ntlm::NtOwfV2(hash, message.UserName, message.Domain);
            // Layout of the blob: 8 fixed bytes, 8 of time, 8 of client challenge and 4 zeros, so
            // the target information starts at byte 28.
            TqnByteArray blob = {1, 1, 0, 0, 0, 0, 0, 0};
            const std::uint64_t now = NtlmFileTimeNow();
            for (int i = 0; i < 8; ++i) blob.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
            blob.insert(blob.end(), clientChallenge.begin(), clientChallenge.end());
            blob.insert(blob.end(), 4, 0);
            blob.insert(blob.end(), AChallenge.TargetInfo.begin(), AChallenge.TargetInfo.end());
            if (Mic && blob.size() >= 4) {
                // AvFlags "MIC present", before the end of the list.
                const TqnByteArray flags = {ntlm::AvFlags, 0, 4, 0, ntlm::AvFlagMicPresent, 0, 0, 0};
                // The list ends with a 4-byte end entry, so end() - 4 is the place just before it.
                // This holds only until the four zeros below are appended.
                blob.insert(blob.end() - 4, flags.begin(), flags.end());
            }
            blob.insert(blob.end(), 4, 0);
            // The proof covers the server challenge and the whole blob; a change to the blob after
            // this point would spoil the answer.
            const auto proof = ntlm::NtlmV2Proof(key, AChallenge.ServerChallenge, blob);
            if (ASessionBaseKey) *ASessionBaseKey = ntlm::NtlmV2SessionBaseKey(key, proof);
            message.NtResponse.assign(proof.begin(), proof.end());
            message.NtResponse.insert(message.NtResponse.end(), blob.begin(), blob.end());
            const auto lm = ntlm::LmV2Response(key, AChallenge.ServerChallenge, clientChallenge);
            message.LmResponse.assign(lm.begin(), lm.end());
            break;
        }
        case TqnNtlmAnswer::naNtlm2Session: {
            const auto nt = ntlm::Ntlm2SessionResponse(hash, AChallenge.ServerChallenge, clientChallenge);
            message.NtResponse.assign(nt.begin(), nt.end());
            // The server needs the client challenge to check this answer, and it travels in the LM
            // field: 8 bytes, padded with 16 zeros to 24.
            message.LmResponse.assign(clientChallenge.begin(), clientChallenge.end());
            message.LmResponse.resize(24, 0);
            break;
        }
        case TqnNtlmAnswer::naV1: {
            const auto nt = ntlm::NtlmV1Response(hash, AChallenge.ServerChallenge);
            message.NtResponse.assign(nt.begin(), nt.end());
            message.LmResponse = message.NtResponse;
            break;
        }
    }
    return message;
}

TqnByteArray TqnNtlmTestClient::Authenticate(std::span<const std::uint8_t> AChallenge) const {
    return Authenticate(AChallenge, Negotiate());
}

TqnByteArray TqnNtlmTestClient::Authenticate(std::span<const std::uint8_t> AChallenge,
                                             std::span<const std::uint8_t> ASentNegotiate) const {
    const std::optional<TqnNtlmChallengeMessage> challenge = ParseNtlmChallenge(AChallenge);
    if (!challenge) return {};
    // Only the NTLMv2 branch fills this key, and it is read only when Mic is set.
    TqnNtHash sessionBaseKey;
    TqnNtlmAuthenticateMessage message = AuthenticateMessage(*challenge, &sessionBaseKey);
    if (!Mic) return BuildNtlmAuthenticate(message);
    TqnNtHash exportedKey = sessionBaseKey;
    if (KeyExchange) {
        // With key exchange the client picks a random key for the code and sends it encrypted
        // under the session base key.
        ntlm::RandomBytes(std::span<std::uint8_t>(exportedKey.data(), exportedKey.size()));
        const TqnNtHash encrypted = ntlm::Rc4(sessionBaseKey, exportedKey.Span());
        message.EncryptedSessionKey.assign(encrypted.data(), encrypted.data() + encrypted.size());
    }
    // The code is computed over the message with 16 zero bytes in its own place, then written over
    // them, so no offset moves.
    message.Mic.emplace();
    message.Mic->fill(0);
    TqnByteArray token = BuildNtlmAuthenticate(message);
    const auto mic = ntlm::HmacMd5(exportedKey.Span(), {ASentNegotiate, AChallenge, token});
    std::copy(mic.begin(), mic.end(), token.begin() + static_cast<std::ptrdiff_t>(cNtlmMicOffset));
    return token;
}

}  // namespace qn::test
