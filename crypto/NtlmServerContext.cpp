/*
 * Runs the server side of an NTLM logon in two steps: the first token is answered with a
 * challenge, the second is checked against the password hashes of the matching accounts. FState
 * picks the step in Accept, so one object serves one logon and its tokens must come in order.
 * Challenge keeps the flags, the random challenge and both raw tokens, because Authenticate and
 * IntegrityHolds later need exactly those values.
 */
#include "crypto/NtlmServerContext.h"

#include <vector>

#include "crypto/NtlmAccounts.h"
#include "platform/CodePage.h"

namespace qn {

namespace {

// The length of a DESL result, shared by plain NTLMv1 and the extended session security form.
constexpr std::size_t kV1ResponseSize = 24;
// The proof leads the NT answer and the blob follows it.
constexpr std::size_t kV2ProofSize = 16;
// The fixed part of an NTLMv2 client blob: versions, reserved, time stamp, client challenge, reserved.
constexpr std::size_t kV2BlobHeaderSize = 28;

enum class TqnAnswerKind { akV2, akV1, akNone, akMalformed };

// Tells the kinds apart by length alone: 0 is none, 24 is v1, and 44 (16 + 28) or more is v2.
// Lengths of 1 to 23 and 25 to 43 are malformed. The lower bound for v2 is what lets later code
// split off the proof without checking again.
TqnAnswerKind KindOf(const TqnNtlmAuthenticateMessage& AMessage) {
    const std::size_t size = AMessage.NtResponse.size();
    if (size > kV1ResponseSize) return size >= kV2ProofSize + kV2BlobHeaderSize ? TqnAnswerKind::akV2 : TqnAnswerKind::akMalformed;
    if (size == kV1ResponseSize) return TqnAnswerKind::akV1;
    // No NT answer: anonymous or LM only, neither of which proves a password.
    return size == 0 ? TqnAnswerKind::akNone : TqnAnswerKind::akMalformed;
}

// Whether the client's answer was made with the password behind ANtHash. An NTLMv2 answer
// also gives the session base key, which the message integrity code is made with.
bool AnswerFits(const TqnNtlmAuthenticateMessage& AMessage, TqnAnswerKind AKind, const TqnNtlmChallenge& AServerChallenge,
                const TqnNtHash& ANtHash, TqnNtHash& ASessionBaseKey) {
    const std::span<const std::uint8_t> nt(AMessage.NtResponse);
    if (AKind == TqnAnswerKind::akV2) {
        // The key is built from the names the client sent, since those went into its own
        // computation.
        const TqnNtHash key = ntlm::NtOwfV2(ANtHash, AMessage.UserName, AMessage.Domain);
        const std::array<std::uint8_t, 16> proof = ntlm::NtlmV2Proof(key, AServerChallenge, nt.subspan(kV2ProofSize));
        if (!ntlm::ConstantTimeEqual(proof, nt.first(kV2ProofSize))) return false;
        // The only place that sets ASessionBaseKey; after a v1 answer it is left as it was.
        ASessionBaseKey = ntlm::NtlmV2SessionBaseKey(key, proof);
        return true;
    }
    // With extended session security the client challenge travels in the first 8 bytes of the LM
    // answer. A shorter LM answer is checked as plain NTLMv1.
    if ((AMessage.Flags & ntlm::NEGOTIATE_EXTENDED_SESSIONSECURITY) && AMessage.LmResponse.size() >= 8) {
        TqnNtlmChallenge clientChallenge{};
        std::copy_n(AMessage.LmResponse.begin(), 8, clientChallenge.begin());
        return ntlm::ConstantTimeEqual(ntlm::Ntlm2SessionResponse(ANtHash, AServerChallenge, clientChallenge), nt);
    }
    return ntlm::ConstantTimeEqual(ntlm::NtlmV1Response(ANtHash, AServerChallenge), nt);
}

}  // namespace

TqnNtlmServerContext::TqnNtlmServerContext() : TqnNtlmServerContext(TqnNtlmTargetNames::FromHostName()) {}

TqnNtlmServerContext::TqnNtlmServerContext(TqnNtlmTargetNames ANames) : FNames(std::move(ANames)) {}

// AOutput is emptied first, so AToken must not point into it. It holds bytes only when a challenge
// was made.
TqnNtlmResult TqnNtlmServerContext::Accept(std::span<const std::uint8_t> AToken, TqnByteArray& AOutput) {
    AOutput.clear();
    switch (FState) {
        case TqnState::stNegotiate: return Challenge(AToken, AOutput);
        case TqnState::stAuthenticate: return Authenticate(AToken);
        case TqnState::stComplete:
        case TqnState::stFailed: break;
    }
    return Fail(TqnNtlmResult::nrOutOfSequence);
}

TqnNtlmResult TqnNtlmServerContext::Challenge(std::span<const std::uint8_t> AToken, TqnByteArray& AOutput) {
    const std::optional<TqnNtlmNegotiateMessage> negotiate = ParseNtlmNegotiate(AToken);
    if (!negotiate) return Fail(TqnNtlmResult::nrInvalidToken);
    FFlags = NtlmChallengeFlags(negotiate->Flags);
    // A fresh challenge for each logon keeps an answer recorded earlier from fitting again.
    ntlm::RandomBytes(FServerChallenge);
    AOutput = BuildNtlmChallenge(FFlags, FServerChallenge, FNames, NtlmFileTimeNow());
    // Copied byte for byte, because AToken is only a view and the MIC covers the raw messages.
    FNegotiateToken.assign(AToken.begin(), AToken.end());
    FChallengeToken = AOutput;
    // Set last, so an exception from the steps above leaves the context waiting for a negotiate
    // message.
    FState = TqnState::stAuthenticate;
    return TqnNtlmResult::nrContinue;
}

TqnNtlmResult TqnNtlmServerContext::Authenticate(std::span<const std::uint8_t> AToken) {
    // FFlags stand in when an old client sends no flags of its own.
    const std::optional<TqnNtlmAuthenticateMessage> message = ParseNtlmAuthenticate(AToken, FFlags);
    if (!message) return Fail(TqnNtlmResult::nrInvalidToken);
    const TqnAnswerKind kind = KindOf(*message);
    if (kind == TqnAnswerKind::akMalformed) return Fail(TqnNtlmResult::nrInvalidToken);
    if (kind == TqnAnswerKind::akNone || message->UserName.empty()) return Fail(TqnNtlmResult::nrLogonDenied);

    // Candidates from NtlmAccounts come before those from the user file, so they win if both fit.
    std::vector<TqnNtlmCandidate> candidates = NtlmAccounts().Find(message->UserName, message->Domain);
    for (TqnNtlmCandidate& candidate : FindNtlmUserFileAccounts(message->UserName, message->Domain))
        candidates.push_back(std::move(candidate));
    TqnNtHash sessionBaseKey;
    // An unknown user costs the same work as a wrong password, so timing does not tell which.
    if (candidates.empty()) {
        (void)AnswerFits(*message, kind, FServerChallenge, TqnNtHash(), sessionBaseKey);
        return Fail(TqnNtlmResult::nrLogonDenied);
    }
    for (const TqnNtlmCandidate& candidate : candidates)
        if (AnswerFits(*message, kind, FServerChallenge, candidate.NtHash, sessionBaseKey)) {
            // A failed integrity check ends the logon without trying further candidates. NTLMv1
            // answers skip it, as they give no session base key.
            if (kind == TqnAnswerKind::akV2 && !IntegrityHolds(AToken, *message, sessionBaseKey)) break;
            // The name comes from the account that matched, the domain from the client's message.
            FUserName = candidate.UserName;
            FClientDomain = WideToAnsi(message->Domain);
            FState = TqnState::stComplete;
            return TqnNtlmResult::nrComplete;
        }
    return Fail(TqnNtlmResult::nrLogonDenied);
}

bool TqnNtlmServerContext::IntegrityHolds(std::span<const std::uint8_t> AToken, const TqnNtlmAuthenticateMessage& AMessage,
                                          const TqnNtHash& ASessionBaseKey) const {
    // A client that announces a MIC in its proven blob binds all three messages to the
    // session key: flags or names changed on the way no longer pass.
    const std::span<const std::uint8_t> blob = std::span<const std::uint8_t>(AMessage.NtResponse).subspan(kV2ProofSize);
    if (!(NtlmV2BlobAvFlags(blob) & ntlm::AvFlagMicPresent)) return true;
    // Announced but absent means the message was altered or cut, so it must not pass like one that
    // never announced a MIC.
    if (!AMessage.Mic) return false;
    // The session base key serves directly unless key exchange was negotiated and a 16-byte key
    // was sent, which is then decrypted with it.
    TqnNtHash exportedKey = ASessionBaseKey;
    if ((AMessage.Flags & ntlm::NEGOTIATE_KEY_EXCH) && AMessage.EncryptedSessionKey.size() == 16)
        exportedKey = ntlm::Rc4(ASessionBaseKey, std::span<const std::uint8_t, 16>(AMessage.EncryptedSessionKey.data(), 16));
    TqnByteArray authenticate(AToken.begin(), AToken.end());
    // The client computed the MIC with its own 16 bytes zero, so a copy is blanked the same way. A
    // set Mic implies at least 88 bytes, which covers 72 to 87.
    std::fill_n(authenticate.begin() + static_cast<std::ptrdiff_t>(cNtlmMicOffset), 16, 0);
    const std::array<std::uint8_t, 16> mic =
        ntlm::HmacMd5(exportedKey.Span(), {FNegotiateToken, FChallengeToken, authenticate});
    return ntlm::ConstantTimeEqual(mic, *AMessage.Mic);
}

}  // namespace qn
