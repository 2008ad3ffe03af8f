#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "crypto/NtlmCrypto.h"
#include "crypto/NtlmMessage.h"
#include "platform/Export.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

enum class TqnNtlmResult {
    nrContinue,       // a challenge is ready to send; the client's authenticate message comes next
    nrComplete,       // the client proved an account's password
    nrInvalidToken,   // a token that is no NTLM message of the expected kind
    nrLogonDenied,    // unknown user, wrong password, or an answer that proves nothing
    nrOutOfSequence,  // a token after the exchange ended
};

// The server side of one NTLM exchange: the client's negotiate message gets a challenge, its
// authenticate message is checked (NTLMv2, NTLMv1 with extended session security, or NTLMv1)
// against the accounts registered with the package and those of NTLM_USER_FILE. A client
// that announces a message integrity code must present the right one.
// One exchange per object; used by one thread at a time (no lock).
class TqnNtlmServerContext {
public:
    TqnNtlmServerContext();
    explicit TqnNtlmServerContext(TqnNtlmTargetNames ANames);

    // One round: AToken is the client's message (empty when it sent none); a token for the
    // client comes back in AOutput (cleared first).
    TqnNtlmResult Accept(std::span<const std::uint8_t> AToken, TqnByteArray& AOutput);

    bool Complete() const noexcept { return FState == TqnState::stComplete; }
    // The authenticated account's user name as registered (empty until complete).
    const std::string& UserName() const noexcept { return FUserName; }
    // The domain the client named, in the system code page.
    const std::string& ClientDomain() const noexcept { return FClientDomain; }
    std::uint32_t NegotiatedFlags() const noexcept { return FFlags; }

private:
    enum class TqnState { stNegotiate, stAuthenticate, stComplete, stFailed };

    TqnNtlmResult Challenge(std::span<const std::uint8_t> AToken, TqnByteArray& AOutput);
    TqnNtlmResult Authenticate(std::span<const std::uint8_t> AToken);
    bool IntegrityHolds(std::span<const std::uint8_t> AToken, const TqnNtlmAuthenticateMessage& AMessage,
                        const TqnNtHash& ASessionBaseKey) const;
    TqnNtlmResult Fail(TqnNtlmResult AResult) {
        FState = TqnState::stFailed;
        return AResult;
    }

    TqnNtlmTargetNames FNames;
    TqnState FState = TqnState::stNegotiate;
    std::uint32_t FFlags = 0;  // the flags of our challenge
    TqnNtlmChallenge FServerChallenge{};
    TqnByteArray FNegotiateToken;  // both messages as sent, for the integrity code
    TqnByteArray FChallengeToken;
    std::string FUserName;
    std::string FClientDomain;
};

}  // namespace qn
