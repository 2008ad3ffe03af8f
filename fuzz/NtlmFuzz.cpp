// libFuzzer target for the NTLM acceptor. The first byte chooses what the input is:
//   0: the client's first token (negotiate);
//   1: the client's second token, after a real negotiate round;
//   2: edits (2-byte offset, 1-byte value) and a cut applied to a real authenticate message
//      (the second byte picks the client's answer), so the fields stay plausible;
//   3: the challenge parser of the client side.
// EqnSSPIError is an expected answer. A login from arbitrary bytes (mode 1), a crash, a leak or
// any other exception is a fault.
// Build (after a clang build of the libraries in build-dir, configured with
// -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link so that their code guides the fuzzer):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -Itests/tls fuzz/NtlmFuzz.cpp \
//     tests/tls/NtlmTestClient.cpp build-dir/tls/libqn_tls.a build-dir/server/libqn_server.a \
//     build-dir/crypto/libqn_crypto.a build-dir/net/libqn_net.a build-dir/mail/libqn_mail.a \
//     build-dir/platform/libqn_platform.a -lssl -lcrypto -pthread
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "NtlmTestClient.h"
#include "crypto/NtlmAccounts.h"
#include "crypto/NtlmMessage.h"
#include "platform/CurrentUser.h"
#include "platform/Stream.h"
#include "tls/NtAuthSspi.h"
#include "tls/SspiError.h"

namespace {

bool Round(qn::TqnNtAuthServerSspi& AAuth, std::span<const std::uint8_t> AToken, qn::TqnByteArray* AAnswer = nullptr) {
    qn::TqnMemoryStream token(qn::TqnByteArray(AToken.begin(), AToken.end()));
    const bool done = AAuth.AcceptToken("NTLM", token, nullptr);
    if (AAnswer) *AAnswer = token.ToBytes();
    return done;
}

// The client of the account "fuzzer" whose real messages the input spoils: NTLMv2 (with or
// without a MIC and key exchange), NTLM2-session or NTLMv1, UTF-16 or 8-bit strings.
qn::test::TqnNtlmTestClient Client(std::uint8_t AKind) {
    qn::test::TqnNtlmTestClient client{"fuzzer", "pw", "DOM", static_cast<qn::test::TqnNtlmAnswer>(AKind % 3), true};
    client.Mic = client.Answer == qn::test::TqnNtlmAnswer::naV2 && (AKind & 4);
    client.KeyExchange = client.Mic && (AKind & 8);
    client.Unicode = !(AKind & 16);
    return client;
}

void Run(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 2) return;
    const std::uint8_t mode = AData[0] % 4;
    const std::span<const std::uint8_t> rest(AData + 1, ASize - 1);
    if (mode == 3) {
        (void)qn::ParseNtlmChallenge(rest);
        return;
    }
    qn::TqnNtAuthServerSspi auth;
    if (mode == 0) {
        Round(auth, rest);
        return;
    }
    const qn::test::TqnNtlmTestClient client = Client(rest[0]);
    qn::TqnByteArray challenge;
    if (Round(auth, client.Negotiate(), &challenge)) std::abort();
    if (mode == 1) {
        if (Round(auth, rest)) std::abort();  // bytes made without the password logged in
        return;
    }
    qn::TqnByteArray answer = client.Authenticate(challenge);
    std::size_t at = 1;
    if (at + 2 <= rest.size()) {
        const std::size_t cut = static_cast<std::size_t>(rest[at] | (rest[at + 1] << 8));
        if (cut < answer.size()) answer.resize(cut);
        at += 2;
    }
    for (; at + 3 <= rest.size() && !answer.empty(); at += 3)
        answer[static_cast<std::size_t>(rest[at] | (rest[at + 1] << 8)) % answer.size()] = rest[at + 2];
    if (Round(auth, answer)) {
        auth.Impersonate();
        if (qn::GetCurrentUserName() != "fuzzer") std::abort();
        auth.Revert();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    static const bool registered = [] {
        qn::NtlmAccounts().Register("fuzzer", "pw");
        qn::NtlmAccounts().Register("fuzzer", "other", "ELSEWHERE");
        return true;
    }();
    (void)registered;
    try {
        Run(AData, ASize);
    } catch (const qn::EqnSSPIError&) {
    }
    return 0;
}
