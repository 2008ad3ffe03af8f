// AUTH exchanges against an in-process server: lines in, reply lines out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "InProcessServer.h"
#include "SmtpTestSupport.h"
#include "crypto/CryptMac.h"
#include "mail/Encoder.h"
#include "server/ServerGuard.h"

namespace qn::smtptest {
namespace {

using Lines = std::vector<std::string>;

// Steps that the client computes from the last challenge: "@cram <user> <password>" answers
// with the lower-case digest, "@CRAM <user> <password>" with the upper-case one.
constexpr const char* kCram = "@cram ";
// Must be as long as kCram: CramAnswer cuts six characters off the step whichever marker it
// carries.
constexpr const char* kCramUpper = "@CRAM ";
// Expected reply: "334 " and the Base64 of a challenge of this server.
constexpr const char* kChallenge = "@challenge";
// Expected reply: "334 " and the Base64 of an NTLM challenge message.
constexpr const char* kNtlmChallenge = "@ntlm-challenge";

// None leaves OnAuthenticate unset. Veto refuses a login whose account was found and whose
// password is right; AcceptWithoutAccount lets in a user for whom there is no account.
enum class AuthenticateHandler { None, Veto, AcceptWithoutAccount };

// The table fills this by position: {false} sets UseAuth alone, and {true, true, flags} reaches
// Flags. A new field therefore belongs at the end, or existing rows would set the wrong one.
struct Config {
    bool UseAuth = true;
    bool CaseInsensitive = true;
    // All instead of Default, because Default leaves PLAIN out, as the row
    // PlainOutsideSaslFlagsIsRefused shows.
    TqnServerSaslFlags Flags = TqnServerSaslFlags::All();
    bool LockAlice = false;   // a guard that refuses every login of alice
    bool SupplyDave = false;  // OnCreateUserAccount makes the account dave / davepass
    bool NoPasswordBob = false;  // the account bob / bob@mx.test has no password
    AuthenticateHandler Authenticate = AuthenticateHandler::None;
};

// One line sent and the reply lines that must follow. The size of Expect also tells the test how
// many lines to wait for, so a multi-line reply has to be listed in full.
struct Step {
    std::string Send;
    Lines Expect;
};

// Steps starts after the greeting and stops before QUIT; the test handles both itself.
struct Conversation {
    const char* Name;
    Config Server;
    std::vector<Step> Steps;
};

std::string B64(const std::string& AText) { return TqnEncoder::EncodeText(AText, TqnEncodeMethod::cmBase64); }

// These constants have to stay above kConversations, whose initializer copies them: within a
// source file such objects are initialized in the order of their definition.
const std::string kUserPrompt = "334 VXNlcm5hbWU6";
const std::string kPasswordPrompt = "334 UGFzc3dvcmQ6";
const std::string kSuccess = "235 Authentication successful";
const std::string kFailed = "535 Authentication failed";
const std::string kAborted = "501 Authentication aborted";
const std::string kUnknown = "504 Unrecognized authentication type";
const std::string kBadSequence = "503 Bad sequence of commands";
// Holds for a server with UseAuth on and all SASL flags set; rows with other settings spell out
// their own reply. The mechanisms are listed twice, the second time in the "AUTH=" form that some
// old clients look for, and their order is part of the comparison.
const Step kEhlo = {"EHLO client.test",
                    {"250-mx.test Hello client.test, pleased to meet you", "250-AUTH LOGIN CRAM-MD5 NTLM PLAIN",
                     "250-AUTH=LOGIN CRAM-MD5 NTLM PLAIN", "250 HELP"}};
const Step kRelayAllowed = {"RCPT TO:<carol@elsewhere.example>", {"250 <carol@elsewhere.example> Recipient ok"}};
// The same command as kRelayAllowed with the opposite outcome. Sending it after kMail is how a
// conversation finds out whether the server regards the session as logged in.
const Step kRelayDenied = {"RCPT TO:<carol@elsewhere.example>", {"550 <carol@elsewhere.example> Relay denied"}};
const Step kMail = {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}};
const Step kNoop = {"NOOP", {"250 OK"}};

// NTLM messages, well-formed and spoilt: signature, type, then the fields of the type.
std::string Le16(unsigned AValue) { return {static_cast<char>(AValue & 0xFF), static_cast<char>((AValue >> 8) & 0xFF)}; }
// Low half first, so 0x00088207 becomes the bytes 07 82 08 00.
std::string Le32(std::uint32_t AValue) { return Le16(AValue & 0xFFFF) + Le16(AValue >> 16); }
// The explicit length 8 keeps the NUL that belongs to the signature; without it the string would
// end after seven characters. With the type the header is 12 bytes long.
std::string NtlmHeader(std::uint32_t AType) { return std::string("NTLMSSP\0", 8) + Le32(AType); }
// Length, room and offset of one field.
std::string NtlmField(unsigned ALength, std::uint32_t AOffset) { return Le16(ALength) + Le16(ALength) + Le32(AOffset); }
// 12 bytes of header, 4 of flags and two empty fields of 8 bytes each: 32 bytes in all.
const std::string kNegotiate = NtlmHeader(1) + Le32(0x00088207) + NtlmField(0, 0) + NtlmField(0, 0);
// Six fields (LM and NT response, domain, user, workstation, session key) and the flags.
std::string NtlmAuthenticate(const std::string& ANtField) {
    // The message is 12 + 6 * 8 + 4 = 64 bytes long, so offset 64 is exactly its end. The empty
    // fields may point there, but a field with a length would reach past the message.
    return NtlmHeader(3) + NtlmField(0, 64) + ANtField + NtlmField(0, 64) + NtlmField(0, 64) + NtlmField(0, 64) +
           NtlmField(0, 64) + Le32(0x00088205);
}
// Nine bytes: the whole signature and the first of the four type bytes, so the message breaks off
// inside the type.
const std::string kTruncated = std::string("NTLMSSP\0\x01", 9);
// Type 2 is the server's challenge, which a client must not send. The 40 bytes of padding make it
// 52 bytes long, so that it is not refused merely for being short.
const std::string kWrongTypeFirst = NtlmHeader(2) + std::string(40, '\0');
// In 32-bit arithmetic 0xFFFFFFF0 + 24 wraps round to 8, which lies inside the message. A bounds
// check that adds offset and length in 32 bits would let this field through.
const std::string kOffsetPastEnd = NtlmAuthenticate(NtlmField(24, 0xFFFFFFF0u));
// No wrap-round here: the field claims 65535 bytes starting at the very end of a 64-byte message.
const std::string kHugeLength = NtlmAuthenticate(NtlmField(0xFFFF, 64));
// 32 bytes, as long as kNegotiate, with the last letter of the signature changed; the type bytes
// are zero as well.
const std::string kBadSignature = "NTLMSSQ" + std::string(25, '\0');

// The three steps of a LOGIN exchange without an initial response. Both prompts are expected
// whatever the credentials are; the verdict comes after the password.
std::vector<Step> LoginAs(const std::string& AUser, const std::string& APassword, const std::string& AResult) {
    return {{"AUTH LOGIN", {kUserPrompt}}, {B64(AUser), {kPasswordPrompt}}, {B64(APassword), {AResult}}};
}

// The PLAIN message: authorization identity, NUL, user name, NUL, password.
std::string Plain(const std::string& AAuthzid, const std::string& AUser, const std::string& APassword) {
    // std::string(1, '\0') is needed because appending the literal "\0" would add nothing. For an
    // empty identity, alice and secret, 1 + 5 + 1 + 6 = 13 bytes are encoded.
    return B64(AAuthzid + std::string(1, '\0') + AUser + std::string(1, '\0') + APassword);
}

// Lets a row mix prepared sequences such as LoginAs with single steps, which are wrapped in braces
// to make a vector of their own. The order of the parts is the order of sending.
std::vector<Step> Join(std::initializer_list<std::vector<Step>> AParts) {
    std::vector<Step> steps;
    for (const auto& part : AParts) steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

// Has its own function because With can only switch a field on, and this one is on by default.
Config CaseSensitive() {
    Config config;
    config.CaseInsensitive = false;
    return config;
}

// Takes a pointer to one of the bool members and sets it to true. For UseAuth and CaseInsensitive,
// which already are true, it would change nothing.
Config With(bool Config::*AField) {
    Config config;
    config.*AField = true;
    return config;
}

Config WithHandler(AuthenticateHandler AHandler) {
    Config config;
    config.Authenticate = AHandler;
    return config;
}

// Each row gets its own server and a single connection, so state carries over from step to step:
// after kSuccess a further AUTH is answered with kBadSequence, while after kFailed or kAborted a
// new attempt may follow. In the row with the empty user name, the empty line already brings the
// password prompt, yet the next line, alice, is still taken as the user name and brings the same
// prompt again; only then does the password count. An empty pair of braces stands for the default
// Config.
const Conversation kConversations[] = {
    {"LoginPromptsSucceedsAndAllowsRelaying",
     {},
     Join({{kEhlo}, LoginAs("alice", "secret", kSuccess),
           {{"AUTH LOGIN", {kBadSequence}}, kMail, kRelayAllowed}})},
    {"LoginWithInitialResponseAsksForThePasswordOnly",
     {},
     {kEhlo, {"AUTH login " + B64("alice"), {kPasswordPrompt}}, {B64("secret"), {kSuccess}}, kMail, kRelayAllowed}},
    {"EmptyUserNameIsAskedForAgainAsUserName",
     {},
     {kEhlo, {"AUTH LOGIN", {kUserPrompt}}, {"", {kPasswordPrompt}}, {B64("alice"), {kPasswordPrompt}},
      {B64("secret"), {kSuccess}}}},
    {"WrongPasswordResetsTheSessionAndAuthMayBeTriedAgain",
     {},
     Join({{kEhlo}, LoginAs("alice", "wrong", kFailed), {kMail, kRelayDenied, {"RSET", {"250 Reset state"}}},
           LoginAs("alice", "secret", kSuccess)})},
    {"UnknownUserFails", {}, Join({{kEhlo}, LoginAs("mallory", "secret", kFailed)})},
    {"UserNameFoldedButPasswordExact", {},
     Join({{kEhlo}, LoginAs("ALICE", "SECRET", kFailed), LoginAs("alice", "Secret", kFailed),
           LoginAs("ALICE", "secret", kSuccess)})},
    {"CaseSensitivePasswordRefused", CaseSensitive(),
     Join({{kEhlo}, LoginAs("alice", "SECRET", kFailed), LoginAs("alice", "secret", kSuccess)})},
    {"StarCancelsAnyExchangeAndReturnsToCommandMode",
     {},
     {kEhlo, {"AUTH LOGIN", {kUserPrompt}}, {"*", {kAborted}}, {"AUTH LOGIN", {kUserPrompt}},
      {B64("alice"), {kPasswordPrompt}}, {" * ", {kAborted}}, kNoop, {"AUTH CRAM-MD5", {kChallenge}},
      {"*", {kAborted}}, kNoop, kMail, kRelayDenied}},
    {"MalformedBase64Cancels",
     {},
     {kEhlo, {"AUTH LOGIN", {kUserPrompt}}, {"bm90\tYmFzZTY0", {kAborted}}, kNoop,
      {"AUTH LOGIN !!!!", {kAborted}}, kNoop, {"AUTH CRAM-MD5", {kChallenge}}, {"YWxp?Y2U=", {kAborted}}, kNoop}},
    {"CramMd5LowerCaseDigestSucceeds",
     {},
     {kEhlo, {"AUTH CRAM-MD5 ignored", {kChallenge}}, {"@cram alice secret", {kSuccess}},
      {"AUTH CRAM-MD5", {kBadSequence}}, kMail, kRelayAllowed}},
    {"CramMd5UpperCaseDigestRefused",
     {},
     {kEhlo, {"AUTH CRAM-MD5", {kChallenge}}, {"@CRAM alice secret", {kFailed}}, kMail, kRelayDenied}},
    {"CramMd5WrongPasswordOrUserRefused",
     {},
     {kEhlo, {"AUTH CRAM-MD5", {kChallenge}}, {"@cram alice wrong", {kFailed}}, {"AUTH CRAM-MD5", {kChallenge}},
      {"@cram mallory secret", {kFailed}}}},
    {"CramMd5AnswerMustBeTwoWords",
     {},
     {kEhlo, {"AUTH CRAM-MD5", {kChallenge}}, {B64("alice"), {kAborted}}, {"AUTH CRAM-MD5", {kChallenge}},
      {B64("alice 0123 4567"), {kAborted}}, kNoop}},
    {"AuthAfterHeloIsOutOfSequence",
     {},
     {{"HELO client.test", {"250 mx.test Hello client.test, pleased to meet you"}}, {"AUTH LOGIN", {kBadSequence}}}},
    {"WithoutUseAuthThereIsNothingToAuthenticate",
     {false},
     {{"EHLO client.test", {"250-mx.test Hello client.test, pleased to meet you", "250 HELP"}},
      {"AUTH LOGIN", {kBadSequence}},
      kMail,
      kRelayAllowed}},
    {"UnknownAndUnavailableMechanisms",
     {},
     {kEhlo, {"AUTH", {kUnknown}}, {"AUTH GSSAPI " + B64("alice"), {kUnknown}}, {"AUTH XOAUTH2", {kUnknown}}, kNoop}},
    {"PlainOutsideSaslFlagsIsRefused",
     {true, true, TqnServerSaslFlags::Default()},
     {{"EHLO client.test",
       {"250-mx.test Hello client.test, pleased to meet you", "250-AUTH LOGIN CRAM-MD5 NTLM",
        "250-AUTH=LOGIN CRAM-MD5 NTLM", "250 HELP"}},
      {"AUTH PLAIN " + Plain("", "alice", "secret"), {kUnknown}},
      kMail,
      kRelayDenied}},
    {"PlainInitialResponseSucceedsAndAllowsRelaying",
     {},
     {kEhlo, {"AUTH PLAIN " + Plain("", "alice", "secret"), {kSuccess}}, {"AUTH PLAIN", {kBadSequence}}, kMail,
      kRelayAllowed}},
    {"PlainAfterTheEmptyChallengeWithItsOwnIdentity",
     {},
     {kEhlo, {"AUTH plain", {"334 "}}, {Plain("alice", "alice", "secret"), {kSuccess}}, kMail, kRelayAllowed}},
    {"PlainRefusals",
     {},
     {kEhlo,
      {"AUTH PLAIN " + Plain("", "alice", "wrong"), {kFailed}},
      {"AUTH PLAIN " + Plain("", "alice", "SECRET"), {kFailed}},
      {"AUTH PLAIN " + Plain("", "mallory", "secret"), {kFailed}},
      {"AUTH PLAIN " + Plain("", "", "secret"), {kFailed}},
      // Acting for another identity is refused, even with the right password.
      {"AUTH PLAIN " + Plain("bob", "alice", "secret"), {kFailed}},
      kMail,
      kRelayDenied}},
    {"PlainMalformedOrCancelled",
     {},
     {kEhlo,
      {"AUTH PLAIN " + B64("alice secret"), {kAborted}},
      {"AUTH PLAIN " + B64(std::string("alice\0secret", 12)), {kAborted}},
      {"AUTH PLAIN " + B64(std::string("\0alice\0secret\0x", 15)), {kAborted}},
      {"AUTH PLAIN =", {kAborted}},
      {"AUTH PLAIN", {"334 "}},
      {"*", {kAborted}},
      {"AUTH PLAIN !!!!", {kAborted}},
      kNoop,
      {"AUTH PLAIN " + Plain("", "alice", "secret"), {kSuccess}}}},
    {"AccountWithoutPasswordReceivesMailButLogsInByNoMechanism", With(&Config::NoPasswordBob),
     Join({{kEhlo},
           LoginAs("bob", "", kFailed),
           {{"AUTH PLAIN " + Plain("", "bob", ""), {kFailed}},
            {"AUTH CRAM-MD5", {kChallenge}},
            {"@cram bob x", {kFailed}},
            kMail,
            {"RCPT TO:<bob@mx.test>", {"250 <bob@mx.test> Recipient ok"}},
            kRelayDenied}})},
    {"NtlmMalformedTokensCancelAndTheServerGoesOn",
     {},
     {kEhlo,
      {"AUTH NTLM", {"334 "}},
      {B64(kTruncated), {kAborted}},
      kNoop,
      {"AUTH NTLM " + B64(kWrongTypeFirst), {kAborted}},
      {"AUTH NTLM " + B64(kBadSignature), {kAborted}},
      {"AUTH NTLM " + B64(kNegotiate), {kNtlmChallenge}},
      {B64(kOffsetPastEnd), {kAborted}},
      {"AUTH NTLM", {"334 "}},
      {B64(kNegotiate), {kNtlmChallenge}},
      {B64(kHugeLength), {kAborted}},
      {"AUTH NTLM", {"334 "}},
      {"*", {kAborted}},
      {"AUTH NTLM", {"334 "}},
      {"TlRMTVNTUAAB\tAAAA", {kAborted}},
      kNoop,
      kMail,
      kRelayDenied}},
    {"NtlmOutsideSaslFlagsIsRefused",
     {true, true, {TqnServerSaslFlag::ssUseLogin, TqnServerSaslFlag::ssUseCramMD5}},
     {{"EHLO client.test",
       {"250-mx.test Hello client.test, pleased to meet you", "250-AUTH LOGIN CRAM-MD5", "250-AUTH=LOGIN CRAM-MD5",
        "250 HELP"}},
      {"AUTH NTLM", {kUnknown}}}},
    {"MechanismsOutsideSaslFlagsAreRefused",
     {true, true, {TqnServerSaslFlag::ssUseLogin}},
     {{"EHLO client.test",
       {"250-mx.test Hello client.test, pleased to meet you", "250-AUTH LOGIN", "250-AUTH=LOGIN", "250 HELP"}},
      {"AUTH CRAM-MD5", {kUnknown}},
      {"AUTH LOGIN", {kUserPrompt}},
      {"*", {kAborted}}}},
    {"GuardRefusesCorrectCredentials", With(&Config::LockAlice),
     Join({{kEhlo}, LoginAs("alice", "secret", kFailed),
           {{"AUTH CRAM-MD5", {kChallenge}}, {"@cram alice secret", {kFailed}}, kMail, kRelayDenied}})},
    {"AccountFromOnCreateUserAccount", With(&Config::SupplyDave),
     Join({{kEhlo}, LoginAs("dave", "wrong", kFailed), LoginAs("dave", "davepass", kSuccess), {kMail, kRelayAllowed}})},
    {"OnAuthenticateVetoesCorrectCredentials", WithHandler(AuthenticateHandler::Veto),
     Join({{kEhlo}, LoginAs("alice", "secret", kFailed)})},
    {"OnAuthenticateAcceptsAUserWithoutAccount", WithHandler(AuthenticateHandler::AcceptWithoutAccount),
     Join({{kEhlo}, LoginAs("outsider", "anything", kSuccess), {kMail, kRelayAllowed}})},
};

// Counts the accounts OnCreateUserAccount hands out and how many of them were destroyed.
struct AccountCounts {
    // Atomic because the server's handler changes the numbers while the test thread is the one
    // that reads them.
    std::atomic<int> Created{0};
    std::atomic<int> Destroyed{0};
};

// Counts itself in its constructor and destructor, so that the test can compare both numbers once
// the session is over and notice an account that was not released.
class CountedAccount : public TqnMailUserAccountItem {
public:
    explicit CountedAccount(AccountCounts& ACounts) : FCounts(ACounts) { ++FCounts.Created; }
    // The handler hands the object over as a pointer to the base class, so the count relies on the
    // base destructor being virtual; override makes the compiler check that.
    ~CountedAccount() override { ++FCounts.Destroyed; }

private:
    // A reference, so the counts must outlive every account that uses them.
    AccountCounts& FCounts;
};

// Turns a step such as "@cram alice secret" into the client's answer: user alice, a space and the
// hex HMAC-MD5 of the challenge keyed with the password, all in Base64. The user name ends at the
// first space, so a password may contain spaces.
std::string CramAnswer(const std::string& AStep, const std::string& AChallengeReply) {
    const bool upper = AStep.rfind(kCramUpper, 0) == 0;
    const std::string rest = AStep.substr(6);
    const std::string user = rest.substr(0, rest.find(' '));
    const std::string password = rest.substr(rest.find(' ') + 1);
    // Skips "334 ". The step before must have brought a challenge: on a reply shorter than four
    // characters substr throws.
    const std::string challenge = TqnEncoder::DecodeText(AChallengeReply.substr(4), TqnEncodeMethod::cmBase64);
    std::string digest = HmacMd5Hex(challenge, password);
    // The digest stays correct apart from its case, which is what the upper-case row wants to see
    // refused. The cast to unsigned char is there because toupper is undefined for negative
    // values.
    if (upper)
        for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return B64(user + " " + digest);
}

// Compares only the first 12 bytes, signature and type 2; what follows is not checked.
bool IsNtlmChallengeReply(const std::string& AReply) {
    // Also protects the substr below, which would throw on a reply of fewer than four characters.
    if (AReply.rfind("334 ", 0) != 0) return false;
    return TqnEncoder::DecodeText(AReply.substr(4), TqnEncodeMethod::cmBase64).rfind(NtlmHeader(2), 0) == 0;
}

bool IsChallengeReply(const std::string& AReply) {
    if (AReply.rfind("334 ", 0) != 0) return false;
    const std::string challenge = TqnEncoder::DecodeText(AReply.substr(4), TqnEncodeMethod::cmBase64);
    // regex_match has to cover the whole text: 32 lower-case hex digits, a dot, at least 16
    // decimal digits and the host name, in angle brackets.
    return std::regex_match(challenge, std::regex(R"(<[0-9a-f]{32}\.\d{16,}@mx\.test>)"));
}

void PrintTo(const Conversation& AConversation, std::ostream* AOut) { *AOut << AConversation.Name; }

class SmtpAuthConversation : public ::testing::TestWithParam<Conversation> {};

// Sets the server up from the row's Config, then plays the steps one at a time over one
// connection, checking the full reply to each before the next is sent.
TEST_P(SmtpAuthConversation, RepliesAsExpected) {
    const Conversation& conversation = GetParam();
    const Config& config = conversation.Server;
    // counts and guard are declared before the server and so are destroyed after it. The server is
    // given the guard's address, and the accounts refer to counts.
    AccountCounts counts;
    TqnServerGuard guard;
    InProcessServer server;
    TqnSmtpServer& smtp = server.Server();
    smtp.SetUseAuth(config.UseAuth);
    smtp.SetCaseInsensitive(config.CaseInsensitive);
    smtp.SetSaslFlags(config.Flags);
    if (config.LockAlice) {
        guard.SetEnableLoginCheck(true);
        // Alice's password stays the right one, so the guard alone can cause the refusal.
        guard.SetLockedUsers({"alice"});
        smtp.SetGuard(&guard);
    }
    if (config.NoPasswordBob) {
        // No password is set on purpose: bob must receive mail but be refused by LOGIN, PLAIN and
        // CRAM-MD5.
        auto* bob = smtp.UserAccounts().Add();
        bob->SetUserName("bob");
        bob->SetEmail("bob@mx.test");
    }
    if (config.SupplyDave) {
        smtp.OnCreateUserAccount = [&counts](auto*, auto*, const std::string& AUserName, const std::string&,
                                             std::unique_ptr<TqnMailUserAccountItem>& Account) {
            // For other names Account stays as it came, so this handler supplies no account for
            // them.
            if (AUserName != "dave") return;
            Account = std::make_unique<CountedAccount>(counts);
            Account->SetUserName("dave");
            Account->SetPassword("davepass");
        };
    }
    if (config.Authenticate != AuthenticateHandler::None) {
        const bool veto = config.Authenticate == AuthenticateHandler::Veto;
        // veto is captured by value because the handler runs long after this block has ended.
        smtp.OnAuthenticate = [veto](auto*, auto*, TqnMailUserAccountItem*& Account, const std::string& AUserName,
                                     bool& IsAuthorized, bool& Handled) {
            if (veto) {
                // Account shows what the server found before it asked: alice has one, the outsider
                // has none.
                EXPECT_NE(Account, nullptr);
                IsAuthorized = false;
            } else {
                EXPECT_EQ(Account, nullptr);
                IsAuthorized = AUserName == "outsider";
            }
            // Makes the handler's verdict count: alice is refused despite the right password, and
            // outsider gets in without an account.
            Handled = true;
        };
    }
    ASSERT_TRUE(server.Start());

    LineClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    // The greeting has to be read first, or each later reply would be matched with the wrong step.
    EXPECT_EQ(client.ReadReply(), Lines{"220 mx.test Quarnkit SMTP service"});
    std::string lastReply;
    for (const Step& step : conversation.Steps) {
        SCOPED_TRACE("after sending: " + step.Send);
        std::string line = step.Send;
        // The marker is replaced by an answer to the challenge in lastReply, so such a step must
        // directly follow the one that received the challenge.
        if (line.rfind(kCram, 0) == 0 || line.rfind(kCramUpper, 0) == 0) line = CramAnswer(line, lastReply);
        ASSERT_TRUE(client.SendLine(line));
        Lines replies;
        // Reads until as many lines have come as the step expects. An empty reply means that
        // nothing more is coming; the loop then stops, and the size check below reports the
        // shortfall.
        while (replies.size() < step.Expect.size()) {
            Lines reply = client.ReadReply();
            if (reply.empty()) break;
            replies.insert(replies.end(), reply.begin(), reply.end());
        }
        // Stops the test on a difference in length, since the loop below uses one index for both
        // lists.
        ASSERT_EQ(replies.size(), step.Expect.size()) << ::testing::PrintToString(replies);
        for (std::size_t i = 0; i < replies.size(); ++i) {
            // The two placeholders stand for replies that differ from run to run and are checked
            // by their form; other lines must match exactly.
            if (step.Expect[i] == kChallenge)
                EXPECT_TRUE(IsChallengeReply(replies[i])) << replies[i];
            else if (step.Expect[i] == kNtlmChallenge)
                EXPECT_TRUE(IsNtlmChallengeReply(replies[i])) << replies[i];
            else
                EXPECT_EQ(replies[i], step.Expect[i]);
        }
        if (!replies.empty()) lastReply = replies.back();
    }
    ASSERT_TRUE(client.SendLine("QUIT"));
    client.ReadReply();
    // The connection must be closed before the counts are compared, because an account may live as
    // long as its session.
    EXPECT_TRUE(client.WaitForClose());
    if (config.SupplyDave) {
        // Without this, 0 created and 0 destroyed would pass as equal although the handler had not
        // run.
        EXPECT_GT(counts.Created.load(), 0);
        EXPECT_EQ(counts.Destroyed.load(), counts.Created.load());
    }
}

// The space after AUTH matters: it keeps the "250-AUTH=" line from matching. The hyphen means that
// AUTH is not the last line, which holds because HELP ends the reply.
bool HasAuthLine(const Lines& AEhloReply) {
    return std::any_of(AEhloReply.begin(), AEhloReply.end(),
                       [](const std::string& ALine) { return ALine.rfind("250-AUTH ", 0) == 0; });
}

// Where TLS is offered, passwords wait for it unless PlainTextAuth allows them before.
TEST(SmtpAuthTls, AuthIsOfferedAndTakenBeforeOrAfterStartTlsAsConfigured) {
    struct Case {
        TqnServerTlsMode Mode;
        bool PlainTextAuth;
        bool AuthBefore;           // EHLO on the plain connection lists AUTH
        // Three digits only; the text of the reply is not compared.
        const char* ReplyBefore;   // to AUTH PLAIN with the right password, before STARTTLS
    };
    const std::string plain = "AUTH PLAIN " + Plain("", "alice", "secret");
    // Without TLS there is nothing to wait for, and with implicit TLS the connection is already
    // encrypted, so both take the login at once. In the explicit modes PlainTextAuth decides
    // whether EHLO lists AUTH, but when TLS is required the command still gets 530 before
    // STARTTLS, even in the row where AUTH is listed.
    const Case cases[] = {
        {TqnServerTlsMode::stNone, false, true, "235"},
        {TqnServerTlsMode::stExplicitAllow, false, false, "538"},
        {TqnServerTlsMode::stExplicitRequire, false, false, "530"},
        {TqnServerTlsMode::stExplicitAllow, true, true, "235"},
        {TqnServerTlsMode::stExplicitRequire, true, true, "530"},
        {TqnServerTlsMode::stImplicit, false, true, "235"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.Mode)) + (c.PlainTextAuth ? " plain-text auth" : ""));
        InProcessServer server;
        // PLAIN is not among the default flags, and this test logs in with nothing else.
        server.Server().SetSaslFlags(TqnServerSaslFlags::All());
        server.Server().SetUseTLS(c.Mode);
        server.Server().SetPlainTextAuth(c.PlainTextAuth);
        ASSERT_TRUE(server.Start());
        LineClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        // With implicit TLS the handshake comes before the greeting, so it must be done before
        // anything is read.
        if (c.Mode == TqnServerTlsMode::stImplicit) {
            ASSERT_TRUE(client.StartTls());
        }
        client.ReadReply();
        ASSERT_TRUE(client.SendLine("EHLO client.test"));
        EXPECT_EQ(HasAuthLine(client.ReadReply()), c.AuthBefore);
        ASSERT_TRUE(client.SendLine(plain));
        const Lines before = client.ReadReply();
        ASSERT_EQ(before.size(), 1u);
        EXPECT_EQ(before[0].substr(0, 3), c.ReplyBefore) << before[0];
        // The other modes have no STARTTLS step to go on with.
        if (c.Mode != TqnServerTlsMode::stExplicitAllow && c.Mode != TqnServerTlsMode::stExplicitRequire) continue;
        // The session is logged in already, and a second AUTH would be answered with 503.
        if (before[0].starts_with("235")) continue;
        // After STARTTLS the same login goes through.
        ASSERT_TRUE(client.SendLine("STARTTLS"));
        // The reply must be read in clear before the handshake starts, or its bytes would be taken
        // for TLS data.
        ASSERT_EQ(client.ReadReply(), Lines{"220 please start a TLS connection"});
        ASSERT_TRUE(client.StartTls());
        // What EHLO listed before no longer counts after the handshake; AUTH must be listed now
        // even where it was missing on the plain connection.
        ASSERT_TRUE(client.SendLine("EHLO client.test"));
        EXPECT_TRUE(HasAuthLine(client.ReadReply()));
        ASSERT_TRUE(client.SendLine(plain));
        EXPECT_EQ(client.ReadReply(), Lines{kSuccess});
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SmtpAuthConversation, ::testing::ValuesIn(kConversations),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
}  // namespace qn::smtptest
