// SMTP conversations against an in-process server: command lines in, reply lines out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InProcessServer.h"
#include "SmtpTestSupport.h"
#include "net/IPAddress.h"

namespace qn::smtptest {
namespace {

using Lines = std::vector<std::string>;

// The test loop compares it with a step's Send and calls StartTls on the client instead of sending
// the text, so it never reaches the server as a command.
constexpr const char* kTlsHandshake = "@tls";  // step: run the client's TLS handshake
// Recognised only as the last entry of Expect. The loop takes it off before it reads replies; left
// in, it would be counted as one more reply line to wait for.
constexpr const char* kClosed = "@closed";     // expectation: the server closes the connection

// Send may hold CR LF inside it. The commands then leave in one write, and Expect lists the lines
// of their replies one after another, as in the MAIL, RCPT, RCPT, DATA group that expects four
// lines.
struct Step {
    std::string Send;  // sent as is plus CR LF (kTlsHandshake: handshake instead)
    // Left empty for a handshake step, where no reply is read.
    Lines Expect;      // the reply lines, or {kClosed} after them
};

// The rows fill these fields by position, so a new field belongs at the end; one put in between
// would shift the values of existing rows. A row that gives {} runs without TLS, with AUTH on, and
// with no size limit or extensions.
struct Config {
    // With stNone, STARTTLS is answered 454. With stExplicitAllow the EHLO reply lists it and mail
    // also passes unencrypted, while stExplicitRequire answers 530 to mail commands until the
    // handshake is done.
    TqnServerTlsMode UseTLS = TqnServerTlsMode::stNone;
    bool UseAuth = true;
    // With -1 the server announces no SIZE of its own, and the EHLO reply ends with "250 HELP".
    // With 1000 its last line is "250 SIZE 1000" instead.
    std::int64_t MaxDataSize = -1;
    // Announced in the given order, after the AUTH lines and before the last line. The list also
    // switches on the parameter check: FOO=1 gets 555 when PIPELINING and 8BITMIME are listed, but
    // is ignored when the list is empty.
    Lines Extensions = {};
    int MaxCommandLine = 0;  // 0: the server's own bound
};

// Name becomes part of the test's name, so it must be unique in the table and made of letters and
// digits, or GoogleTest rejects it when the tests are registered.
struct Conversation {
    const char* Name;
    Config Server;
    std::vector<Step> Steps;
};

// The hyphen after 250 marks a line that others follow, so this fits EHLO only. The one-line HELO
// reply has a space there and is spelled out in the rows. These constants are initialised at run
// time in the order they are defined, so they must stay above kConversations, which copies them.
const Lines kHello = {"250-mx.test Hello client.test, pleased to meet you"};
const std::string kAuthLine = "250-AUTH LOGIN CRAM-MD5 NTLM";
// The same mechanisms again, written with an equals sign. Both lines are expected together when
// UseAuth is on, and neither when it is off.
const std::string kAuthEqualsLine = "250-AUTH=LOGIN CRAM-MD5 NTLM";
// Also the answer to a second greeting. RSET ends the transaction but keeps the greeting, so MAIL
// works right after it; a TLS handshake drops the greeting too, so MAIL gets this reply until a
// new EHLO or HELO.
const std::string kBadSequence = "503 Bad sequence of commands";
// Comes before the sequence check: under stExplicitRequire, RCPT without a preceding MAIL gets
// this 530 and not the 503. EHLO, NOOP, HELP and QUIT are still answered normally.
const std::string kNeedTls = "530 Must issue a STARTTLS command first";
const std::string kSyntax = "501 Syntax error in parameters or arguments";
// For a parameter that does not belong to an announced extension or to this command, or a BODY
// value that is not supported. A known parameter in the wrong form gets kSyntax: with a size limit
// of 1000, SIZE=12k is 501 but FOO=1 is 555.
const std::string kUnknownParameter = "555 MAIL FROM/RCPT TO parameters not recognized or not implemented";

// Takes its first list by value, so the shared kHello stays as it is while each row appends its
// own lines to a copy.
Lines Concat(Lines A, const Lines& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// Builds 104 steps: greeting and sender, 100 accepted recipients, one refused, then DATA. The
// addresses are outside the server's domain, so the row using it must turn AUTH off, or they would
// be refused as relaying before the limit is reached.
std::vector<Step> HundredRecipientsThenOneMore() {
    std::vector<Step> steps{{"HELO client.test", {"250 mx.test Hello client.test, pleased to meet you"}},
                            {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}}};
    // Distinct recipients: one named again is no further recipient.
    for (int i = 0; i < 100; ++i) {
        const std::string address = "r" + std::to_string(i) + "@elsewhere.example";
        steps.push_back({"RCPT TO:<" + address + ">", {"250 <" + address + "> Recipient ok"}});
    }
    // The 101st recipient is a local one, so the refusal can only come from the count and not from
    // the relay check.
    steps.push_back({"RCPT TO:<alice@mx.test>", {"452 Too many recipients"}});
    // The refusal costs only that recipient: the transaction keeps the first 100 and DATA is still
    // accepted. The conversation ends here without sending a text.
    steps.push_back({"DATA", {"354 Start mail input, end with <CRLF>.<CRLF>"}});
    return steps;
}

// Each row runs as a test of its own, with a new server and one connection. Within a row the state
// carries over, so the order of steps matters: a 503 often proves that an earlier step was refused
// or reset. In PathsThatCannotBeTakenAsGivenAre501, for instance, DATA gets 503 because none of
// the RCPT commands before it was accepted. A step added in the middle can change what later ones
// should expect.
const Conversation kConversations[] = {
    {"EhloExplicitAllowListsAuthAndStartTls",
     {TqnServerTlsMode::stExplicitAllow},
     {{"ehlo client.test",
       Concat(kHello, {kAuthLine, kAuthEqualsLine, "250-STARTTLS", "250 HELP"})},
      {"EHLO client.test", {kBadSequence}}}},
    {"EhloWithMaxDataSizeAnnouncesSize",
     {TqnServerTlsMode::stExplicitAllow, true, 1000},
     {{"EHLO client.test", Concat(kHello, {kAuthLine, kAuthEqualsLine,
                                           "250-STARTTLS", "250 SIZE 1000"})}}},
    {"WithoutAuthNoAuthLinesAndAnyRecipient",
     {TqnServerTlsMode::stNone, false},
     {{"EHLO client.test", Concat(kHello, {"250 HELP"})},
      {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}},
      {"RCPT TO:<carol@elsewhere.example>", {"250 <carol@elsewhere.example> Recipient ok"}}}},
    {"GreetingArgumentsHelpAndNoop",
     {},
     {{"HELO", {"501 HELO requires domain address"}},
      {"EHLO   ", {"501 EHLO requires domain address"}},
      {"HELP me", {"214-Commands Supported:", "214-HELO EHLO AUTH HELP QUIT MAIL NOOP RSET RCPT DATA STARTTLS",
                   "214 End Of Help"}},
      {"NOOP anything", {"250 OK"}},
      {"helo client.test", {"250 mx.test Hello client.test, pleased to meet you"}},
      {"NOOP", {"250 OK"}}}},
    {"UnknownLowerCaseWord", {}, {{"foo bar", {"500 Syntax error, command unrecognized: FOO"}}}},
    {"NullReversePathOfBounces",
     {},
     {{"HELO client.test", {"250 mx.test Hello client.test, pleased to meet you"}},
      {"MAIL FROM:<>", {"250 <> Sender ok"}},
      {"RSET", {"250 Reset state"}},
      {"MAIL FROM: <> SIZE=10", {"250 <> Sender ok"}}}},
    {"BadSequences",
     {},
     {{"RSET", {"250 Reset state"}},
      {"MAIL FROM:<bob@far.example>", {kBadSequence}},
      {"HELO client.test", {"250 mx.test Hello client.test, pleased to meet you"}},
      {"RCPT TO:<alice@mx.test>", {kBadSequence}},
      {"DATA", {kBadSequence}},
      {"MAIL <bob@far.example>", {"501 Syntax error in parameters or arguments"}},
      {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}},
      {"MAIL FROM:<bob@far.example>", {kBadSequence}},
      {"DATA", {kBadSequence}},
      {"RCPT <alice@mx.test>", {"501 Syntax error in parameters or arguments"}},
      {"RCPT TO:<alice@mx.test>", {"250 <alice@mx.test> Recipient ok"}},
      {"MAIL FROM:<bob@far.example>", {kBadSequence}},
      {"HELO client.test", {kBadSequence}},
      {"RSET", {"250 Reset state"}},
      {"DATA", {kBadSequence}},
      {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}}}},
    {"ExplicitRequireRefusesMailOnPlainConnection",
     {TqnServerTlsMode::stExplicitRequire},
     {{"EHLO client.test",
       Concat(kHello, {kAuthLine, kAuthEqualsLine, "250-STARTTLS", "250 HELP"})},
      {"MAIL FROM:<bob@far.example>", {kNeedTls}},
      {"RCPT TO:<alice@mx.test>", {kNeedTls}},
      {"DATA", {kNeedTls}},
      {"RSET", {kNeedTls}},
      {"AUTH LOGIN", {kNeedTls}},
      {"NOOP", {"250 OK"}},
      {"HELP", {"214-Commands Supported:", "214-HELO EHLO AUTH HELP QUIT MAIL NOOP RSET RCPT DATA STARTTLS",
                "214 End Of Help"}},
      {"QUIT", {"221 mx.test closing connection", kClosed}}}},
    {"RelayDecisionsWithoutAuth",
     {},
     {{"HELO client.test", {"250 mx.test Hello client.test, pleased to meet you"}},
      {"MAIL FROM:<bob@x@far.example>", {"553 This server does not accept routed mail"}},
      {"MAIL FROM: Bob <bob@far.example>", {"250 <bob@far.example> Sender ok"}},
      {"RCPT TO:<carol@elsewhere.example>", {"550 <carol@elsewhere.example> Relay denied"}},
      {"RCPT TO:<alice@x@mx.test>", {"550 <alice@x@mx.test> Relay denied"}},
      {"RCPT TO:", {"500 <> Invalid address"}},
      {"DATA", {kBadSequence}},
      {"RCPT TO:<ALICE@MX.test>", {"250 <ALICE@MX.test> Recipient ok"}},
      {"RCPT TO:<carol@elsewhere.example>", {"550 <carol@elsewhere.example> Relay denied"}}}},
    // A path is taken as given or refused: never cut, never read as the null sender, and the
    // null path is no recipient.
    // (With command lines long enough to carry such paths.)
    {"PathsThatCannotBeTakenAsGivenAre501",
     {TqnServerTlsMode::stNone, false, -1, {}, 1 << 20},
     {{"HELO client.test", {"250 mx.test Hello client.test, pleased to meet you"}},
      {"MAIL FROM:" + std::string(1000000, 'a'), {kSyntax}},
      {"MAIL FROM:", {kSyntax}},
      {"MAIL FROM:bob", {kSyntax}},
      {"MAIL FROM:<" + std::string(2000, 'b') + "@far.example>", {kSyntax}},
      {"MAIL FROM:<>", {"250 <> Sender ok"}},
      {"RCPT TO:<>", {kSyntax}},
      {"RCPT TO: <> NOTIFY=NEVER", {kSyntax}},
      {"RCPT TO:<" + std::string(100000, 'c') + "@elsewhere.example>", {kSyntax}},
      {"DATA", {kBadSequence}},
      {"RCPT TO:<" + std::string(986, 'c') + "@x.y>", {"250 <" + std::string(986, 'c') + "@x.y> Recipient ok"}},
      {"RSET", {"250 Reset state"}},
      {"MAIL FROM:<" + std::string(2000, 'b') + "@far.example> SIZE=10", {kSyntax}},
      {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}}}},
    {"TooManyRecipients", {TqnServerTlsMode::stNone, false}, HundredRecipientsThenOneMore()},
    {"QuitRepliesThenCloses", {}, {{"QUIT", {"221 mx.test closing connection", kClosed}}}},
    {"AuthNeedsEhloAndAKnownMechanism",
     {},
     {{"HELO client.test", {"250 mx.test Hello client.test, pleased to meet you"}},
      {"AUTH LOGIN", {kBadSequence}},
      {"RSET", {"250 Reset state"}}}},
    {"AuthUnknownMechanism",
     {},
     {{"EHLO client.test", Concat(kHello, {kAuthLine, kAuthEqualsLine, "250 HELP"})},
      {"AUTH", {"504 Unrecognized authentication type"}},
      {"AUTH PLAIN", {"504 Unrecognized authentication type"}}}},
    {"StartTlsWithoutTls", {}, {{"STARTTLS", {"454 TLS not available"}}}},
    {"StartTlsResetsTransactionAndNeedsNewEhlo",
     {TqnServerTlsMode::stExplicitAllow},
     {{"EHLO client.test",
       Concat(kHello, {kAuthLine, kAuthEqualsLine, "250-STARTTLS", "250 HELP"})},
      {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}},
      {"RCPT TO:<alice@mx.test>", {"250 <alice@mx.test> Recipient ok"}},
      {"STARTTLS", {"220 please start a TLS connection"}},
      {kTlsHandshake, {}},
      {"MAIL FROM:<bob@far.example>", {kBadSequence}},
      {"EHLO client.test", Concat(kHello, {kAuthLine, kAuthEqualsLine, "250 HELP"})},
      {"DATA", {kBadSequence}},
      {"RCPT TO:<alice@mx.test>", {kBadSequence}},
      {"STARTTLS", {"454 connection is already secured"}},
      {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}},
      {"QUIT", {"221 mx.test closing connection", kClosed}}}},
    {"ExplicitRequireAcceptsMailAfterStartTls",
     {TqnServerTlsMode::stExplicitRequire},
     {{"STARTTLS", {"220 please start a TLS connection"}},
      {kTlsHandshake, {}},
      {"HELO client.test", {"250 mx.test Hello client.test, pleased to meet you"}},
      {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}},
      {"RSET", {"250 Reset state"}}}},
    // Plain-text commands pipelined behind STARTTLS must not act on the secured session.
    {"CommandsPipelinedBehindStartTlsAreDropped",
     {TqnServerTlsMode::stExplicitAllow},
     {{"EHLO client.test",
       Concat(kHello, {kAuthLine, kAuthEqualsLine, "250-STARTTLS", "250 HELP"})},
      {"STARTTLS\r\nHELO evil.example\r\nMAIL FROM:<evil@far.example>", {"220 please start a TLS connection"}},
      {kTlsHandshake, {}},
      {"MAIL FROM:<bob@far.example>", {kBadSequence}},
      {"HELO client.test", {"250 mx.test Hello client.test, pleased to meet you"}},
      {"RCPT TO:<alice@mx.test>", {kBadSequence}}}},
    // SIZE, 8BITMIME and the parameter check with service extensions; the group at the end
    // comes in one write and is answered in order.
    {"ServiceExtensionsCheckMailAndRcptParameters",
     {TqnServerTlsMode::stNone, true, 1000, {"PIPELINING", "8BITMIME"}},
     {{"EHLO client.test", Concat(kHello, {"250-AUTH LOGIN CRAM-MD5 NTLM", "250-AUTH=LOGIN CRAM-MD5 NTLM",
                                           "250-PIPELINING", "250-8BITMIME", "250 SIZE 1000"})},
      {"MAIL FROM:<bob@far.example> SIZE=1001", {"552 Message size exceeds fixed maximum message size"}},
      {"MAIL FROM:<bob@far.example> SIZE=99999999999999999999", {"552 Message size exceeds fixed maximum message size"}},
      {"MAIL FROM:<bob@far.example> SIZE=12k", {kSyntax}},
      {"MAIL FROM:<bob@far.example> SIZE", {kSyntax}},
      {"MAIL FROM:<bob@far.example> FOO=1", {kUnknownParameter}},
      {"MAIL FROM:<bob@far.example> BODY=BINARYMIME", {kUnknownParameter}},
      {"MAIL FROM:<bob@far.example>  BODY=7BIT ", {"250 <bob@far.example> Sender ok"}},
      {"RSET", {"250 Reset state"}},
      {"MAIL FROM:<bob@far.example> size=1000 body=8bitmime AUTH=<>", {"250 <bob@far.example> Sender ok"}},
      {"RCPT TO:<alice@mx.test> NOTIFY=NEVER", {kUnknownParameter}},
      {"RCPT TO:<alice@mx.test>", {"250 <alice@mx.test> Recipient ok"}},
      {"DATA", {"354 Start mail input, end with <CRLF>.<CRLF>"}},
      {"Subject: within the limit\r\n\r\nhello\r\n.", {"250 Ok"}},
      {"MAIL FROM:<bob@far.example> BODY=8BITMIME\r\nRCPT TO:<alice@mx.test>\r\n"
       "RCPT TO:<carol@elsewhere.example>\r\nDATA",
       {"250 <bob@far.example> Sender ok", "250 <alice@mx.test> Recipient ok",
        "550 <carol@elsewhere.example> Relay denied", "354 Start mail input, end with <CRLF>.<CRLF>"}}}},
    // Without extensions parameters are ignored as before; an announced SIZE is still checked.
    {"WithoutExtensionsOnlySizeIsChecked",
     {TqnServerTlsMode::stNone, true, 1000},
     {{"HELO client.test", {"250 mx.test Hello client.test, pleased to meet you"}},
      {"MAIL FROM:<bob@far.example> SIZE=1001", {"552 Message size exceeds fixed maximum message size"}},
      {"MAIL FROM:<bob@far.example> SIZE=1000 FOO=1 BODY=BINARYMIME", {"250 <bob@far.example> Sender ok"}},
      {"RCPT TO:<alice@mx.test> NOTIFY=NEVER", {"250 <alice@mx.test> Recipient ok"}}}},
    // SIZE is no announced extension without a limit.
    {"ExtensionsWithoutLimitRefuseSize",
     {TqnServerTlsMode::stNone, true, -1, {"PIPELINING"}},
     {{"EHLO client.test", Concat(kHello, {"250-AUTH LOGIN CRAM-MD5 NTLM", "250-AUTH=LOGIN CRAM-MD5 NTLM",
                                           "250-PIPELINING", "250 HELP"})},
      {"MAIL FROM:<bob@far.example> SIZE=10", {kUnknownParameter}},
      {"MAIL FROM:<bob@far.example> BODY=8BITMIME", {kUnknownParameter}},
      {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}}}},
    // The parameters of an extension the application announces are its own: taken, each on
    // the command it belongs to, once; the rest stay 555.
    {"AnnouncedExtensionParametersAreTaken",
     {TqnServerTlsMode::stNone, false, -1, {"DSN", "MT-PRIORITY"}},
     {{"EHLO client.test", Concat(kHello, {"250-DSN", "250-MT-PRIORITY", "250 HELP"})},
      {"MAIL FROM:<bob@far.example> NOTIFY=NEVER", {kUnknownParameter}},
      {"MAIL FROM:<bob@far.example> RET=HDRS RET=FULL", {kSyntax}},
      {"MAIL FROM:<bob@far.example> BY=120;R", {kUnknownParameter}},
      {"MAIL FROM:<bob@far.example> SIZE=100", {kUnknownParameter}},
      {"MAIL FROM:<bob@far.example> RET=HDRS ENVID=QQ314159 MT-PRIORITY=3", {"250 <bob@far.example> Sender ok"}},
      {"RCPT TO:<alice@mx.test> RET=HDRS", {kUnknownParameter}},
      {"RCPT TO:<alice@mx.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;alice@mx.test", {"250 <alice@mx.test> Recipient ok"}},
      {"RCPT TO:<carol@mx.test> notify=never", {"250 <carol@mx.test> Recipient ok"}}}},
    // Without MaxDataSize the server checks no SIZE=: an application that announces SIZE does.
    {"AnApplicationsOwnSizeIsItsToCheck",
     {TqnServerTlsMode::stNone, false, -1, {"SIZE 5000"}},
     {{"EHLO client.test", Concat(kHello, {"250-SIZE 5000", "250 HELP"})},
      {"MAIL FROM:<bob@far.example> SIZE=6000", {"250 <bob@far.example> Sender ok"}}}},
    // UTF-8 addresses only in a transaction that says SMTPUTF8 (RFC 6531), and only UTF-8.
    {"Utf8AddressesNeedSmtpUtf8",
     {TqnServerTlsMode::stNone, false, -1, {"8BITMIME", "SMTPUTF8"}},
     {{"EHLO client.test", Concat(kHello, {"250-8BITMIME", "250-SMTPUTF8", "250 HELP"})},
      {"MAIL FROM:<j\xc3\xb6rg@b\xc3\xbc" "cher.example>", {"553 Non-ASCII addresses not permitted for that sender"}},
      {"MAIL FROM:<bob@far.example> SMTPUTF8=yes", {kSyntax}},
      {"MAIL FROM:<j\xf6rg@far.example> SMTPUTF8", {"553 Address is not valid UTF-8"}},
      {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}},
      {"RCPT TO:<\xc3\xa5sa@mx.test>", {"553 Non-ASCII addresses not permitted for that recipient"}},
      {"RSET", {"250 Reset state"}},
      {"MAIL FROM:<j\xc3\xb6rg@b\xc3\xbc" "cher.example> SMTPUTF8 BODY=8BITMIME",
       {"250 <j\xc3\xb6rg@b\xc3\xbc" "cher.example> Sender ok"}},
      {"RCPT TO:<\xc3\xa5sa@mx.test>", {"250 <\xc3\xa5sa@mx.test> Recipient ok"}},
      {"RCPT TO:\xe5sa@mx.test", {"553 Address is not valid UTF-8"}},
      {"RSET", {"250 Reset state"}},
      // The transaction ended: a new one says SMTPUTF8 again or stays ASCII.
      {"MAIL FROM:<bob@far.example>", {"250 <bob@far.example> Sender ok"}},
      {"RCPT TO:<\xc3\xa5sa@mx.test>", {"553 Non-ASCII addresses not permitted for that recipient"}}}},
    {"SmtpUtf8IsAParameterOnlyWhenAnnounced",
     {TqnServerTlsMode::stNone, false, -1, {"8BITMIME"}},
     {{"EHLO client.test", Concat(kHello, {"250-8BITMIME", "250 HELP"})},
      {"MAIL FROM:<j\xc3\xb6rg@far.example> SMTPUTF8", {kUnknownParameter}},
      {"MAIL FROM:<j\xc3\xb6rg@far.example>", {"250 <j\xc3\xb6rg@far.example> Sender ok"}}}},
};

// GoogleTest finds this function by argument-dependent lookup when it prints a parameter. Without
// it, failure messages and test listings would show the raw bytes of the struct.
void PrintTo(const Conversation& AConversation, std::ostream* AOut) { *AOut << AConversation.Name; }

// Holds no state of its own; the class exists to give the test its parameter type, and server and
// client are locals of the test body.
class SmtpConversation : public ::testing::TestWithParam<Conversation> {};

// Configures and starts a server from the row, then plays the steps over one connection. The
// checks inside the loop are mostly ASSERTs, because after one wrong reply the session's state
// differs from what the remaining steps assume, and their failures would say nothing new.
TEST_P(SmtpConversation, RepliesAsExpected) {
    const Conversation& conversation = GetParam();
    // Declared before the client, so at the end of the test the client is destroyed first and the
    // server after it.
    InProcessServer server;
    // The settings are all made before Start, so the only connection of this test sees them from
    // its greeting on.
    server.Server().SetUseTLS(conversation.Server.UseTLS);
    server.Server().SetUseAuth(conversation.Server.UseAuth);
    server.Server().SetMaxDataSize(conversation.Server.MaxDataSize);
    server.Server().SetExtensions(conversation.Server.Extensions);
    // Only the path row sets this, to 1 << 20, which is 1048576. Its longest command, "MAIL FROM:"
    // plus 1000000 characters, is 1000010 long and stays below that, so the reply comes from the
    // path check and not from the line bound.
    if (conversation.Server.MaxCommandLine > 0)
        server.Server().UpdateLimits(
            [&](TqnServerLimits& ALimits) { ALimits.MaxCommandLine = conversation.Server.MaxCommandLine; });
    ASSERT_TRUE(server.Start());

    LineClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    // The greeting arrives without a command. It has to be read here, or each later step would be
    // compared with the reply to the step before it.
    EXPECT_EQ(client.ReadReply(), Lines{"220 mx.test Quarnkit SMTP service"});
    for (const Step& step : conversation.Steps) {
        // Names the step in each failure reported inside this iteration; without it, a mismatch
        // such as 250 against 503 would not tell which of the row's commands it belongs to.
        SCOPED_TRACE("after sending: " + step.Send);
        // Runs after the step that read the 220 reply to STARTTLS. The commands that follow go
        // over the encrypted connection, and the Expect of this step is not looked at.
        if (step.Send == kTlsHandshake) {
            ASSERT_TRUE(client.StartTls());
            continue;
        }
        // The CR LF added here also completes a message text: the step that ends in "\r\n."
        // becomes the full end mark, and its 250 is read as the reply to this step.
        ASSERT_TRUE(client.SendLine(step.Send));
        // A copy, because the closing marker is taken off below and the row itself is const.
        Lines expected = step.Expect;
        const bool closes = !expected.empty() && expected.back() == kClosed;
        if (closes) expected.pop_back();
        Lines replies;
        // Counts lines, not replies, since one ReadReply can return several lines. HELP expects
        // three lines and is done after one reply of three; the pipelined group expects four and
        // needs four replies of one line each. A reply with more lines than expected ends the loop
        // as well and fails the comparison below.
        for (std::size_t i = 0; i < expected.size();) {
            Lines reply = client.ReadReply();
            // An empty result means that no reply came. It would not advance the count, so the
            // loop must stop here; the comparison then fails and shows the lines that did arrive.
            if (reply.empty()) break;
            i += reply.size();
            replies.insert(replies.end(), reply.begin(), reply.end());
        }
        // Reading stops once enough lines are in, so a surplus reply is not seen here but is taken
        // as the first reply of the next step and fails there.
        ASSERT_EQ(replies, expected);
        // Checked only after the replies matched, so the test tells a server that closes after its
        // 221 from one that closes without answering.
        if (closes) {
            EXPECT_TRUE(client.WaitForClose());
        }
    }
}

// Uses the row's Name instead of an index, giving names such as
// Table/SmtpConversation.RepliesAsExpected/QuitRepliesThenCloses. A row can then be picked with a
// filter, and its name stays the same when rows are added above it.
INSTANTIATE_TEST_SUITE_P(Table, SmtpConversation, ::testing::ValuesIn(kConversations),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The host name is read for every greeting and EHLO; the machine's own is kept between
// reads, and must never stand in for a name set meanwhile (nor outlive one cleared).
TEST(SmtpHostName, RepliesFollowAChangedHostNameAtOnce) {
    // One server runs through the whole test, and the name is changed while it is running. A new
    // server for each name could not show a value kept from an earlier one.
    InProcessServer server;
    ASSERT_TRUE(server.Start());
    const std::string machine = GetHostName();
    // An empty machine name would leave nothing to recognise in the replies expected for a cleared
    // name.
    ASSERT_FALSE(machine.empty());
    // Goes from a set name to the machine's, to another set name, back to the machine's and to the
    // first again. Both directions occur twice, so a kept value that outlives a change shows up in
    // the following round.
    for (const std::string& name : {std::string("mx.test"), std::string(), std::string("relay.example"),
                                    std::string(), std::string("mx.test")}) {
        server.Server().SetHostName(name);
        // After clearing, the getter returns the empty string and not the machine's name: the
        // substitute appears in the replies only, and the setting itself stays as it was set.
        EXPECT_EQ(server.Server().HostName(), name);
        const std::string shown = name.empty() ? machine : name;
        SCOPED_TRACE("host name set: \"" + name + "\"");
        // A new connection for each name, because the greeting is sent once, when the client
        // connects.
        LineClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        EXPECT_EQ(client.ReadReply(), Lines{"220 " + shown + " Quarnkit SMTP service"});
        ASSERT_TRUE(client.SendLine("HELO client.example"));
        EXPECT_EQ(client.ReadReply(), Lines{"250 " + shown + " Hello client.example, pleased to meet you"});
        ASSERT_TRUE(client.SendLine("QUIT"));
        // The name is checked in three replies of the same session, greeting, HELO and QUIT, so a
        // change that reached only one of them would be noticed.
        EXPECT_EQ(client.ReadReply(), Lines{"221 " + shown + " closing connection"});
    }
}

}  // namespace
}  // namespace qn::smtptest
