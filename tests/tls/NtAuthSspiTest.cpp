/*
 * Runs the server side of an NTLM exchange (TqnNtAuthServerSspi) against a small client and checks
 * the status codes, the challenge and the identity of the thread afterwards. A typical test
 * registers an account, gets the challenge through Negotiate, lets the client build its answer
 * from it and hands that to Accept; ExchangeStatus folds the whole run into one number, 0 for a
 * login. Registered accounts and the NTLM_USER_FILE variable belong to the whole process, so the
 * fixture resets both around each test. The last test stands apart and checks the credential
 * record of TqnAuthIdentity.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "NtlmTestClient.h"
#include "crypto/NtlmAccounts.h"
#include "crypto/NtlmMessage.h"
#include "platform/CurrentUser.h"
#include "tls/NtAuthSspi.h"
#include "tls/SspiError.h"

namespace qn {
namespace {

using test::TqnNtlmAnswer;
using test::TqnNtlmTestClient;

// Every test starts with no registered accounts and no user file.
class NtAuthSspi : public ::testing::Test {
protected:
    // Resetting before the test matters too: NTLM_USER_FILE may be inherited from the environment
    // the test run was started in.
    void SetUp() override { Reset(); }
    // The variable is unset before the file goes, so it does not name a deleted file.
    void TearDown() override {
        Reset();
        if (!FUserFile.empty()) std::filesystem::remove(FUserFile);
    }
    static void Reset() {
        NtlmAccounts().Clear();
        unsetenv("NTLM_USER_FILE");
    }
    void WriteUserFile(const std::string& AContent) {
        // The process id keeps test processes that run side by side from overwriting each other's
        // file.
        FUserFile = std::filesystem::temp_directory_path() / ("qn-ntlm-file-" + std::to_string(getpid()));
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the variable points to it.
        std::ofstream(FUserFile, std::ios::binary) << AContent;
        setenv("NTLM_USER_FILE", FUserFile.c_str(), 1);
    }

    // Empty until WriteUserFile runs, which is how TearDown knows whether there is a file to
    // delete.
    std::filesystem::path FUserFile;
};

// Runs the negotiate round; the challenge comes back in AChallenge.
void Negotiate(TqnNtAuthServerSspi& AAuth, const TqnNtlmTestClient& AClient, TqnByteArray& AChallenge) {
    // AcceptToken works in place: the stream goes in with the client's token and comes back
    // holding the server's, at position 0 for reading. A result of false means another round is
    // needed. The ASSERT macros return from the function they stand in, so this helper is void and
    // hands the challenge back through a parameter.
    TqnMemoryStream token(AClient.Negotiate());
    ASSERT_FALSE(AAuth.AcceptToken("NTLM", token, nullptr));
    ASSERT_EQ(token.Position(), 0);
    AChallenge = token.ToBytes();
}

// True once the exchange is complete. A reply token is dropped with the local stream, so this
// suits the last step and steps that are expected to fail; Negotiate is the one that keeps the
// reply.
bool Accept(TqnNtAuthServerSspi& AAuth, const TqnByteArray& AToken) {
    TqnMemoryStream token(AToken);
    return AAuth.AcceptToken("NTLM", token, nullptr);
}

// The status an exchange step raises, 0 when it raises nothing.
int StatusOf(const std::function<void()>& AStep) {
    // Only EqnSSPIError becomes a number. Another exception type passes through and fails the test
    // that called.
    try {
        AStep();
    } catch (const EqnSSPIError& e) {
        return e.ErrorNumber();
    }
    return 0;
}

// Status of a whole exchange of AClient whose authenticate message AMangle may spoil.
int ExchangeStatus(const TqnNtlmTestClient& AClient,
                   const std::function<void(TqnByteArray&)>& AMangle = [](TqnByteArray&) {}) {
    TqnNtAuthServerSspi auth;
    TqnByteArray challenge;
    // This round runs outside StatusOf, so the returned status can only come from the authenticate
    // step.
    Negotiate(auth, AClient, challenge);
    TqnByteArray answer = AClient.Authenticate(challenge);
    AMangle(answer);
    // An answer that neither fails nor completes the exchange is reported as 1, so it cannot pass
    // for the 0 of a login.
    return StatusOf([&] {
        if (!Accept(auth, answer)) throw EqnSSPIError("exchange not complete", 1);
    });
}

// Writes a little-endian number into a token, as a hostile client would.
void Put(TqnByteArray& AToken, std::size_t AOffset, std::uint32_t AValue, int ABytes) {
    // Low byte first: the value 0x0123 with two bytes stores 0x23 at AOffset and 0x01 after it.
    // The range must already lie inside the token, as nothing here makes it longer.
    for (int i = 0; i < ABytes; ++i) AToken[AOffset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(AValue >> (8 * i));
}

TEST_F(NtAuthSspi, EachClientAnswerLogsInAndImpersonatesTheRegisteredName) {
    struct Case {
        TqnNtlmAnswer Answer;
        bool Unicode;
        const char* RegisteredUser;
        const char* RegisteredDomain;
        const char* ClientUser;
        const char* ClientDomain;
    };
    // An account registered without a domain accepts whatever domain the client names, here none,
    // ANYWHERE, Home or WORKGROUP. Upper and lower case in user and domain names make no
    // difference, also for the letter 0xF6 against 0xD6.
    const Case cases[] = {
        {TqnNtlmAnswer::naV2, true, "QuarnTester", "", "quarntester", ""},
        {TqnNtlmAnswer::naV2, false, "QuarnTester", "", "QUARNTESTER", "ANYWHERE"},
        {TqnNtlmAnswer::naV2, true, "j\xf6rg", "", "J\xd6RG", "Home"},  // Windows-1252 letters
        {TqnNtlmAnswer::naNtlm2Session, true, "ann", "OFFICE", "Ann", "office"},
        {TqnNtlmAnswer::naV1, true, "bob", "", "bob", "WORKGROUP"},
        {TqnNtlmAnswer::naV1, false, "bob", "", "Bob", ""},
    };
    // Read before the first impersonation, so that it can show what Revert has to bring back.
    const std::string processUser = GetCurrentUserName();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ClientUser) + "/" + std::to_string(static_cast<int>(c.Answer)) + "/" +
                     (c.Unicode ? "unicode" : "oem"));
        // Without this a login could succeed through the entry of an earlier case, as both bob
        // cases use the same account.
        NtlmAccounts().Clear();
        // Byte 0xE4 in the password lies outside ASCII. The client hashes the password in its
        // UTF-16 form, so the answer fits only when the server widens that byte the same way.
        NtlmAccounts().Register(c.RegisteredUser, "p\xe4ss word", c.RegisteredDomain);
        NtlmAccounts().Register("someone-else", "other");
        const TqnNtlmTestClient client{c.ClientUser, "p\xe4ss word", c.ClientDomain, c.Answer, c.Unicode};

        TqnNtAuthServerSspi auth;
        TqnByteArray challengeBytes;
        Negotiate(auth, client, challengeBytes);
        const std::optional<TqnNtlmChallengeMessage> challenge = ParseNtlmChallenge(challengeBytes);
        ASSERT_TRUE(challenge);
        // The client offers OEM in each case and adds Unicode when asked to, so with both on offer
        // the server has to pick Unicode and drop OEM. Exactly one of the two flags may come back.
        EXPECT_EQ((challenge->Flags & ntlm::NEGOTIATE_UNICODE) != 0, c.Unicode);
        EXPECT_EQ((challenge->Flags & ntlm::NEGOTIATE_OEM) != 0, !c.Unicode);
        // The client asks for this flag unless it answers with plain NTLMv1; the server must
        // neither add it nor lose it, since it decides how an NTLMv1 answer is computed.
        EXPECT_EQ((challenge->Flags & ntlm::NEGOTIATE_EXTENDED_SESSIONSECURITY) != 0, c.Answer != TqnNtlmAnswer::naV1);
        EXPECT_TRUE(challenge->Flags & ntlm::NEGOTIATE_TARGET_INFO);
        EXPECT_FALSE(challenge->TargetName.empty());

        const TqnByteArray answer = client.Authenticate(challengeBytes);
        TqnMemoryStream token(answer);
        ASSERT_TRUE(auth.AcceptToken("NTLM", token, nullptr));
        // No token for the client at the end: the stream keeps the client's, read to its end.
        EXPECT_EQ(token.ToBytes(), answer);
        EXPECT_EQ(token.Position(), token.Size());

        auth.Impersonate();
        // The thread gets the name as it was registered, not as the client typed it: QUARNTESTER
        // becomes QuarnTester.
        EXPECT_EQ(GetCurrentUserName(), c.RegisteredUser);
        auth.Revert();
        EXPECT_EQ(GetCurrentUserName(), processUser);
    }
}

// Old clients send the negotiate message without its domain and workstation fields and end
// the authenticate header before the session key and flags; the challenge's flags then hold.
TEST_F(NtAuthSspi, ShortMessagesOfOldClientsLogIn) {
    NtlmAccounts().Register("bob", "pw");
    for (const bool unicode : {true, false}) {
        SCOPED_TRACE(unicode);
        const TqnNtlmTestClient client{"Bob", "pw", "DOM", TqnNtlmAnswer::naV1, unicode};
        TqnNtAuthServerSspi auth;
        TqnByteArray negotiate = client.Negotiate();
        // 16 bytes are the signature (8), the message type (4) and the flags (4), the shortest
        // negotiate message that still carries flags.
        negotiate.resize(16);
        TqnMemoryStream token(negotiate);
        ASSERT_FALSE(auth.AcceptToken("NTLM", token, nullptr));
        const TqnByteArray challenge = token.ToBytes();
        TqnByteArray answer = client.Authenticate(challenge);
        // Bytes 52 to 63 are the session key description (8) and the flags (4). Taking them out
        // moves all data behind them down by 12.
        answer.erase(answer.begin() + 52, answer.begin() + 64);
        // The five descriptions left start at 12, 20, 28, 36 and 44. Each holds a length (2
        // bytes), an allocated length (2) and an offset (4), so the offset sits at field + 4. An
        // offset of 80 has to become 68 to follow its data. Reading two offset bytes is enough for
        // a message below 64 KB.
        for (std::size_t field = 12; field < 52; field += 8) {
            const std::uint32_t offset = answer[field + 4] | (answer[field + 5] << 8);
            Put(answer, field + 4, offset - 12, 4);
        }
        ASSERT_TRUE(Accept(auth, answer));
        auth.Impersonate();
        EXPECT_EQ(GetCurrentUserName(), "bob");
        auth.Revert();
    }
}

TEST_F(NtAuthSspi, ChallengeIsFreshAndCarriesTheTargetInformation) {
    const TqnNtlmTestClient client{"u", "p", "", TqnNtlmAnswer::naV2, true};
    TqnNtAuthServerSspi first, second;
    TqnByteArray one, two;
    Negotiate(first, client, one);
    Negotiate(second, client, two);
    const auto a = ParseNtlmChallenge(one), b = ParseNtlmChallenge(two);
    ASSERT_TRUE(a && b);
    // With a repeated server challenge, an answer recorded in one exchange would also fit another.
    EXPECT_NE(a->ServerChallenge, b->ServerChallenge);
    // Attribute list: domain, computer, DNS domain, DNS computer, time stamp, end.
    std::vector<std::uint16_t> ids;
    std::size_t at = 0;
    // Each entry is an id (2 bytes), a length (2) and the value, so an entry with a 12-byte value
    // moves the position by 16. The check after the loop then proves that the lengths add up to
    // exactly the size of the list.
    while (at + 4 <= a->TargetInfo.size()) {
        const std::uint16_t id = static_cast<std::uint16_t>(a->TargetInfo[at] | (a->TargetInfo[at + 1] << 8));
        const std::size_t length = a->TargetInfo[at + 2] | (a->TargetInfo[at + 3] << 8);
        ids.push_back(id);
        at += 4 + length;
    }
    EXPECT_EQ(at, a->TargetInfo.size());
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{ntlm::AvNbDomainName, ntlm::AvNbComputerName, ntlm::AvDnsDomainName,
                                               ntlm::AvDnsComputerName, ntlm::AvTimestamp, ntlm::AvEOL}));
}

TEST_F(NtAuthSspi, UserOnlyInTheUserFileLogsIn) {
    // A line reads domain:user:password, and only the first two colons separate, so the password
    // of filer is "file:pass". A line may end in CR LF, a line starting with # is a comment, and
    // an empty domain stands for any domain.
    WriteUserFile("# accounts\nFILEDOM:filer:file:pass\r\n:any-domain:anypw\n");
    // A registered account beside the file shows that both sources count at the same time; its
    // login is checked further down.
    NtlmAccounts().Register("registered", "pw");
    const std::string processUser = GetCurrentUserName();

    TqnNtlmTestClient client{"Filer", "file:pass", "filedom", TqnNtlmAnswer::naV2, true};
    TqnNtAuthServerSspi auth;
    TqnByteArray challenge;
    Negotiate(auth, client, challenge);
    ASSERT_TRUE(Accept(auth, client.Authenticate(challenge)));
    auth.Impersonate();
    // The spelling comes from the file, although the client sent Filer.
    EXPECT_EQ(GetCurrentUserName(), "filer");
    auth.Revert();
    EXPECT_EQ(GetCurrentUserName(), processUser);

    EXPECT_EQ(ExchangeStatus({"any-domain", "anypw", "SOMEWHERE", TqnNtlmAnswer::naV1, true}), 0);
    EXPECT_EQ(ExchangeStatus({"registered", "pw", "", TqnNtlmAnswer::naV2, true}), 0);
    // The file's account belongs to its domain only.
    client.Domain = "OTHER";
    EXPECT_EQ(ExchangeStatus(client), sec::SEC_E_LOGON_DENIED);
}

TEST_F(NtAuthSspi, WrongPasswordUnknownUserAndEmptyAnswersAreDenied) {
    NtlmAccounts().Register("ann", "right");
    NtlmAccounts().Register("office-only", "right", "OFFICE");
    struct Case {
        const char* Name;
        TqnNtlmTestClient Client;
        std::function<void(TqnNtlmAuthenticateMessage&)> Change;
    };
    const auto keep = [](TqnNtlmAuthenticateMessage&) {};
    // Apart from the three wrong passwords, the unknown user, the foreign domain and the anonymous
    // client, the credentials are right and only Change spoils the answer. Index 20 in the last
    // case lies behind the 16-byte proof, at byte 4 of the blob, so the proof no longer matches
    // what it covers.
    const Case cases[] = {
        {"wrong password v2", {"ann", "wrong", "", TqnNtlmAnswer::naV2, true}, keep},
        {"wrong password ntlm2 session", {"ann", "wrong", "", TqnNtlmAnswer::naNtlm2Session, true}, keep},
        {"wrong password v1", {"ann", "wrong", "", TqnNtlmAnswer::naV1, false}, keep},
        {"unknown user", {"nobody", "right", "", TqnNtlmAnswer::naV2, true}, keep},
        {"other domain", {"office-only", "right", "HOME", TqnNtlmAnswer::naV2, true}, keep},
        {"anonymous",
         {"", "", "", TqnNtlmAnswer::naV2, true},
         [](TqnNtlmAuthenticateMessage& m) {
             // In NTLM an anonymous client sends no user name, an empty NT answer and a single
             // zero byte as its LM answer.
             m.NtResponse.clear();
             m.LmResponse.assign(1, 0);
         }},
        {"LM answer only", {"ann", "right", "", TqnNtlmAnswer::naV1, true},
         [](TqnNtlmAuthenticateMessage& m) { m.NtResponse.clear(); }},
        {"v2 blob altered after the proof", {"ann", "right", "", TqnNtlmAnswer::naV2, true},
         [](TqnNtlmAuthenticateMessage& m) { m.NtResponse[20] ^= 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqnNtAuthServerSspi auth;
        TqnByteArray challengeBytes;
        Negotiate(auth, c.Client, challengeBytes);
        // The message is changed before it is encoded, so its lengths and offsets stay consistent
        // and the refusal is about the credentials, not the layout.
        TqnNtlmAuthenticateMessage message = c.Client.AuthenticateMessage(*ParseNtlmChallenge(challengeBytes));
        c.Change(message);
        try {
            // The result is ignored on purpose: true or false, coming back without an exception is
            // a failure here.
            Accept(auth, BuildNtlmAuthenticate(message));
            ADD_FAILURE() << "logged in";
        } catch (const EqnSSPIError& e) {
            EXPECT_EQ(e.ErrorNumber(), sec::SEC_E_LOGON_DENIED);
            // The same status and text for each case keeps a client from learning whether the user
            // name or the password was wrong.
            EXPECT_STREQ(e.what(), "The logon attempt failed");
        }
        EXPECT_EQ(StatusOf([&] { auth.Impersonate(); }), sec::SEC_E_NO_IMPERSONATION);
        EXPECT_FALSE(IsImpersonating());
        // The failed context stays; a further round cannot restart it.
        EXPECT_EQ(StatusOf([&] { Accept(auth, c.Client.Negotiate()); }), sec::SEC_E_OUT_OF_SEQUENCE);
    }
}

TEST_F(NtAuthSspi, MessageIntegrityCodeBindsTheThreeMessages) {
    NtlmAccounts().Register("ann", "right");
    TqnNtlmTestClient client{"ann", "right", "DOM", TqnNtlmAnswer::naV2, true};
    client.Mic = true;
    EXPECT_EQ(ExchangeStatus(client), 0);
    client.KeyExchange = true;
    EXPECT_EQ(ExchangeStatus(client), 0);
    // Damages one bit inside the 16-byte code itself while the rest of the message stays as the
    // client built it.
    EXPECT_EQ(ExchangeStatus(client, [](TqnByteArray& t) { t[cNtlmMicOffset + 5] ^= 0x40; }), sec::SEC_E_LOGON_DENIED);
    // A changed session key gives another exported key, so the code no longer fits.
    EXPECT_EQ(ExchangeStatus(client,
                             [](TqnByteArray& t) {
                                 ASSERT_EQ(t[52], 16);  // the session key field: length 16 at its offset
                                 // The two low offset bytes at 56 lead to the encrypted key. RC4
                                 // is a stream cipher, so one flipped bit here flips the same bit
                                 // in the key the server recovers.
                                 t[t[56] | (t[57] << 8)] ^= 1;
                             }),
              sec::SEC_E_LOGON_DENIED);

    // The negotiate flags changed on the way: the client's code covers what it sent.
    TqnNtAuthServerSspi auth;
    // The server receives a message without NEGOTIATE_ALWAYS_SIGN, while the client makes its code
    // over one that has the flag, so the two sides hash different first messages.
    TqnMemoryStream token(BuildNtlmNegotiate(client.NegotiateFlags() & ~ntlm::NEGOTIATE_ALWAYS_SIGN));
    ASSERT_FALSE(auth.AcceptToken("NTLM", token, nullptr));
    EXPECT_EQ(StatusOf([&] { Accept(auth, client.Authenticate(token.ToBytes(), client.Negotiate())); }),
              sec::SEC_E_LOGON_DENIED);

    // A code announced in the proven blob but left out of the message.
    client.KeyExchange = false;
    TqnNtAuthServerSspi second;
    TqnByteArray challenge;
    Negotiate(second, client, challenge);
    // With Mic set, AuthenticateMessage announces the code in the blob, but only Authenticate
    // computes it and adds it. Encoding this message directly therefore yields the announcement
    // without the code.
    TqnNtlmAuthenticateMessage message = client.AuthenticateMessage(*ParseNtlmChallenge(challenge));
    EXPECT_EQ(StatusOf([&] { Accept(second, BuildNtlmAuthenticate(message)); }), sec::SEC_E_LOGON_DENIED);
}

TEST_F(NtAuthSspi, MalformedNegotiateTokensAreInvalid) {
    const TqnByteArray good = BuildNtlmNegotiate(ntlm::NEGOTIATE_UNICODE | ntlm::NEGOTIATE_NTLM);
    // The signature takes bytes 0 to 7, the type starts at 8 and the flags end at 16, so a cut at
    // 15 leaves the flags one byte short.
    const std::vector<std::pair<const char*, TqnByteArray>> cases = {
        {"empty", {}},
        {"signature only", TqnByteArray(good.begin(), good.begin() + 8)},
        {"no flags", TqnByteArray(good.begin(), good.begin() + 15)},
        {"wrong signature", [&] { auto t = good; t[3] = 'X'; return t; }()},
        {"challenge type", [&] { auto t = good; t[8] = 2; return t; }()},
        {"authenticate type", [&] { auto t = good; t[8] = 3; return t; }()},
        {"huge type", [&] { auto t = good; Put(t, 8, 0xFFFFFFFF, 4); return t; }()},
        {"not NTLM at all", TqnByteArray(4096, 0x41)},
    };
    for (const auto& [name, token] : cases) {
        SCOPED_TRACE(name);
        TqnNtAuthServerSspi auth;
        EXPECT_EQ(StatusOf([&] { Accept(auth, token); }), sec::SEC_E_INVALID_TOKEN);
        // A first token that cannot be read leaves no context behind, unlike a denied login, after
        // which the context stays in its failed state.
        EXPECT_FALSE(auth.HasContext());
    }
}

// The damaged numbers sit on the edges of the bounds checks. For the session key, offset
// 0xFFFFFFF0 plus length 16 wraps to 0 in 32 bits, so a sum in that width would look valid. An NT
// answer of 40 bytes leaves 24 after the 16-byte proof, fewer than the 28 the client's blob holds
// before its target information.
TEST_F(NtAuthSspi, MalformedAuthenticateTokensAreInvalid) {
    NtlmAccounts().Register("ann", "right");
    const TqnNtlmTestClient client{"ann", "right", "DOM", TqnNtlmAnswer::naV2, true};
    // Offsets of the field descriptions: LM 12, NT 20, domain 28, user 36, workstation 44, key 52.
    const std::vector<std::pair<const char*, std::function<void(TqnByteArray&)>>> cases = {
        {"shorter than the fields", [](TqnByteArray& t) { t.resize(51); }},
        {"LM offset far past the end", [](TqnByteArray& t) { Put(t, 16, 0xFFFFFFFF, 4); }},
        {"NT length past the end", [](TqnByteArray& t) { Put(t, 20, 0xFFFF, 2); }},
        {"user starts at the end", [](TqnByteArray& t) { Put(t, 40, static_cast<std::uint32_t>(t.size()), 4); }},
        {"user ends one byte past the end",
         [](TqnByteArray& t) { Put(t, 40, static_cast<std::uint32_t>(t.size() - 1), 4); }},
        {"odd UTF-16 user length", [](TqnByteArray& t) { Put(t, 36, 3, 2); }},
        {"session key offset past the end", [](TqnByteArray& t) { Put(t, 52, 16, 2); Put(t, 56, 0xFFFFFFF0, 4); }},
        {"NT answer of 10 bytes", [](TqnByteArray& t) { Put(t, 20, 10, 2); }},
        {"NT answer too short for a v2 blob", [](TqnByteArray& t) { Put(t, 20, 40, 2); }},
        {"wrong signature", [](TqnByteArray& t) { t[0] = 'n'; }},
        {"negotiate type", [](TqnByteArray& t) { t[8] = 1; }},
        {"a negotiate message again", [&](TqnByteArray& t) { t = client.Negotiate(); }},
        {"empty", [](TqnByteArray& t) { t.clear(); }},
    };
    for (const auto& [name, mangle] : cases) {
        SCOPED_TRACE(name);
        // The account and password are right, so the refusal must come from the layout and be
        // reported as an invalid token, not as a denied logon.
        EXPECT_EQ(ExchangeStatus(client, mangle), sec::SEC_E_INVALID_TOKEN);
    }
    // Cut anywhere, the message never logs in: its fields then point past the end.
    std::size_t size = 0;
    // The undamaged run proves that this exchange does log in, and measures the message for the
    // loop below.
    EXPECT_EQ(ExchangeStatus(client, [&](TqnByteArray& t) { size = t.size(); }), 0);
    for (std::size_t cut = 0; cut < size; ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(ExchangeStatus(client, [&](TqnByteArray& t) { t.resize(cut); }), sec::SEC_E_INVALID_TOKEN);
    }
}

TEST_F(NtAuthSspi, ImpersonationBelongsToTheCallingThreadAndNeedsACompleteExchange) {
    NtlmAccounts().Register("ann", "right");
    const TqnNtlmTestClient client{"ann", "right", "", TqnNtlmAnswer::naV2, true};
    TqnNtAuthServerSspi auth;
    // Two different refusals: before the first token there is no context at all, while after the
    // challenge a context exists but nobody has logged in yet.
    EXPECT_EQ(StatusOf([&] { auth.Impersonate(); }), sec::SEC_E_INVALID_HANDLE);
    TqnByteArray challenge;
    Negotiate(auth, client, challenge);
    EXPECT_EQ(StatusOf([&] { auth.Impersonate(); }), sec::SEC_E_NO_IMPERSONATION);
    ASSERT_TRUE(Accept(auth, client.Authenticate(challenge)));

    auth.Impersonate();
    std::string elsewhere;
    // The thread starts while this one is impersonating and must not inherit the name. Joining it
    // before elsewhere is read keeps the two threads from touching the string at once.
    std::thread([&] { elsewhere = GetCurrentUserName(); }).join();
    EXPECT_EQ(GetCurrentUserName(), "ann");
    EXPECT_NE(elsewhere, "ann");
    auth.Revert();
    EXPECT_FALSE(IsImpersonating());
}

TEST_F(NtAuthSspi, OnlyTheNtlmPackageIsInstalled) {
    NtlmAccounts().Register("ann", "right");
    const TqnNtlmTestClient client{"ann", "right", "", TqnNtlmAnswer::naV2, true};
    TqnNtAuthServerSspi auth;
    TqnMemoryStream token(client.Negotiate());
    // The token itself is a valid NTLM message, so only the package name can be the reason for the
    // refusal.
    EXPECT_EQ(StatusOf([&] { auth.AcceptToken("Negotiate", token, nullptr); }), sec::SEC_E_SECPKG_NOT_FOUND);
    TqnNtAuthServerSspi lowerCase;
    TqnMemoryStream again(client.Negotiate());
    // The package name is matched without regard to case; false means the server went on and
    // answered with a challenge.
    EXPECT_FALSE(lowerCase.AcceptToken("ntlm", again, nullptr));
}

TEST_F(NtAuthSspi, ConcurrentExchangesWhileAccountsChange) {
    NtlmAccounts().Register("ann", "right");
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        // Each list handed over contains ann, so a login could fail only by seeing the accounts
        // halfway through a change. The second name cycles through x0 to x6, so the contents keep
        // differing.
        for (int i = 0; !stop; ++i) NtlmAccounts().Assign({{"ann", "right", ""}, {"x" + std::to_string(i % 7), "p", ""}});
    });
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            // Threads 0 to 3 get naV2, naNtlm2Session, naV1 and again naV2, so the three kinds of
            // answer run at the same time.
            const TqnNtlmTestClient client{"ann", "right", "", static_cast<TqnNtlmAnswer>(t % 3), true};
            for (int i = 0; i < 20; ++i)
                if (ExchangeStatus(client) != 0) ++failures;
        });
    for (std::thread& client : clients) client.join();
    // Set only after the clients have been joined, so the accounts keep changing for as long as
    // exchanges run.
    stop = true;
    changer.join();
    EXPECT_EQ(failures, 0);
}

TEST(AuthIdentity, RecordHoldsCopiesAndLeavesEmptyStringsOut) {
    TqnAuthIdentity identity("ann", "secret");
    const TqnSecWinntAuthIdentity& record = identity.Identity();
    ASSERT_NE(record.User, nullptr);
    EXPECT_STREQ(record.User, "ann");
    // The record must point to its own copy of the name, not into the string that UserName
    // returns.
    EXPECT_NE(record.User, identity.UserName().c_str());
    EXPECT_EQ(record.UserLength, 3u);
    // An empty string is given as a null pointer with length 0 instead of a pointer to an empty
    // text; the password below goes back to null in the same way when it is emptied.
    EXPECT_EQ(record.Domain, nullptr);
    EXPECT_EQ(record.DomainLength, 0u);
    EXPECT_STREQ(record.Password, "secret");
    EXPECT_EQ(record.Flags, 1u);
    identity.SetDomain("OFFICE");
    identity.SetPassword("");
    EXPECT_STREQ(identity.Identity().Domain, "OFFICE");
    EXPECT_EQ(identity.Identity().DomainLength, 6u);
    EXPECT_EQ(identity.Identity().Password, nullptr);
    const TqnAuthIdentity copy = identity;
    EXPECT_STREQ(copy.Identity().Domain, "OFFICE");
    // A copy needs buffers of its own: pointers shared with the original would dangle once that
    // one is changed or destroyed.
    EXPECT_NE(copy.Identity().Domain, identity.Identity().Domain);
}

}  // namespace
}  // namespace qn
