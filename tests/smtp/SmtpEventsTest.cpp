// The application's say in the session: sender and recipient checks, accounts it supplies,
// and the state and reset notifications.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "InProcessServer.h"
#include "SmtpTestSupport.h"
#include "mail/Encoder.h"

namespace qn::smtptest {
namespace {

using Lines = std::vector<std::string>;
using Steps = std::vector<std::pair<std::string, std::string>>;  // line sent -> the one reply line

const char* const kHelo = "250 mx.test Hello client.test, pleased to meet you";
const char* const kDataGo = "354 Start mail input, end with <CRLF>.<CRLF>";

// Connects, checks the greeting and runs the steps; stops at the first wrong reply.
void Converse(InProcessServer& AServer, const Steps& ASteps) {
    // Each call uses its own connection, which ends with the function, so no session state carries
    // over to a later call.
    LineClient client;
    ASSERT_TRUE(client.Connect(AServer.Port()));
    ASSERT_EQ(client.ReadReply(), Lines{"220 mx.test Quarnkit SMTP service"});
    for (const auto& [line, reply] : ASteps) {
        ASSERT_TRUE(client.SendLine(line));
        // The reply is read before the next line goes out, so the steps run in strict turn and a
        // wrong reply is tied to the line that caused it.
        ASSERT_EQ(client.ReadReply(), Lines{reply}) << "after " << line;
    }
}

TEST(SmtpEvents, RecipientActionChoosesReplyAndWhatIsKept) {
    struct Case {
        TqnSmtpRcptToAction Action;
        // Copied into the event's forward address for each action; an empty string means that the
        // handler names no other address.
        const char* Forward;
        const char* Reply;
        const char* Kept;  // the recipient the message goes to; nullptr: refused, state unchanged
    };
    // Two rows keep a recipient. With rtForward the reply still names the address the client gave,
    // while the message goes to the new one; rtNotForward only tells the client the new address
    // and keeps nothing.
    const Case cases[] = {
        {TqnSmtpRcptToAction::rtAddressOk, "", "250 <carol@elsewhere.example> Recipient ok", "carol@elsewhere.example"},
        {TqnSmtpRcptToAction::rtForward, "carol@new.example", "250 <carol@elsewhere.example> Recipient ok",
         "carol@new.example"},
        {TqnSmtpRcptToAction::rtRelayDenied, "", "550 <carol@elsewhere.example> Relay denied", nullptr},
        {TqnSmtpRcptToAction::rtNotForward, "carol@new.example",
         "551 <carol@elsewhere.example> User not local; please try <carol@new.example>", nullptr},
        {TqnSmtpRcptToAction::rtTooManyAddresses, "", "452 Too many recipients", nullptr},
        {TqnSmtpRcptToAction::rtDisabled, "", "550 <carol@elsewhere.example> Account disabled", nullptr},
        {TqnSmtpRcptToAction::rtBadAddress, "", "500 <carol@elsewhere.example> Invalid address", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reply);
        // A fresh server for each row, so no recipient or handler is left over from the row
        // before.
        InProcessServer server;
        std::mutex lock;
        std::string seen;  // the address the event was asked about, with the action it was offered
        Lines received;
        server.Server().OnRecipientTo = [&](auto*, auto*, const std::string& ARcptTo, std::string& AForwardTo,
                                            TqnSmtpRcptToAction& Action) {
            std::lock_guard guard(lock);
            // Must run before Action is overwritten below, since it records the server's own
            // proposal.
            seen = ARcptTo + (Action == TqnSmtpRcptToAction::rtRelayDenied ? " denied" : " other");
            AForwardTo = c.Forward;
            Action = c.Action;
        };
        server.Server().OnMessageReceived = [&](auto*, auto*, auto&&, const Lines& ARecipients, auto&&, auto&&) {
            std::lock_guard guard(lock);
            received = ARecipients;
        };
        ASSERT_TRUE(server.Start());
        Steps steps = {{"HELO client.test", kHelo},
                       {"MAIL FROM:<bob@far.example>", "250 <bob@far.example> Sender ok"},
                       {"RCPT TO:<carol@elsewhere.example>", c.Reply}};
        if (c.Kept) {
            steps.push_back({"DATA", kDataGo});
            // The lone dot ends an empty message at once, which is enough to fire the received
            // event.
            steps.push_back({".", "250 Ok"});
        } else {
            steps.push_back({"DATA", "503 Bad sequence of commands"});  // still waiting for a recipient
        }
        // A failed ASSERT inside Converse returns only from Converse, so the checks below still
        // run for this row.
        Converse(server, steps);
        std::lock_guard guard(lock);
        EXPECT_EQ(seen, "carol@elsewhere.example denied");  // no account, no AUTH: offered as denied
        // For a refused recipient the event must not have fired at all, which leaves the list
        // empty.
        EXPECT_EQ(received, c.Kept ? Lines{c.Kept} : Lines{});
    }
}

TEST(SmtpEvents, SenderCheckMayRefuseOrAdmit) {
    InProcessServer server;
    server.Server().OnMailFrom = [](auto*, auto*, const std::string& AMailFrom, TqnSmtpMailFromAction& Action) {
        if (AMailFrom == "spam@bad.example") Action = TqnSmtpMailFromAction::mfReject;
        if (AMailFrom == "relay@hop@far.example") Action = TqnSmtpMailFromAction::mfAccept;
    };
    ASSERT_TRUE(server.Start());
    // The refused senders leave the session ready for another MAIL. The last step gets 503 because
    // the sender before it was accepted and a transaction is now open.
    Converse(server, {{"HELO client.test", kHelo},
                      {"MAIL FROM:<spam@bad.example>", "553 <spam@bad.example> Sender not permitted"},
                      {"MAIL FROM:<x@hop@far.example>", "553 This server does not accept routed mail"},
                      {"MAIL FROM:<relay@hop@far.example>", "250 <relay@hop@far.example> Sender ok"},
                      {"MAIL FROM:<bob@far.example>", "503 Bad sequence of commands"}});
}

// An account that only the application knows makes its address local, for RCPT and for
// delivery; the lookup asks the application every time.
// The parameters of an announced extension reach the application: the sender check sees the
// MAIL's, the recipient check the RCPT's, and each accepted recipient keeps its own to the end
// of the message.
TEST(SmtpEvents, AnnouncedExtensionParametersReachTheApplication) {
    InProcessServer server;
    server.Server().SetUseAuth(false);
    server.Server().SetExtensions({"DSN"});
    std::mutex lock;
    auto text = [](const std::vector<TqnSmtpParameter>& AParameters) {
        std::string result;
        for (const auto& p : AParameters) result += p.Keyword + (p.HasValue ? "=" + p.Value : "") + " ";
        return result;
    };
    Lines seen;
    server.Server().OnMailFrom = [&](auto*, TqnSmtpCommandConnection* AConnection, const std::string&, auto&) {
        std::lock_guard guard(lock);
        seen.push_back("MAIL " + text(AConnection->MailParameters));
    };
    server.Server().OnRecipientTo = [&](auto*, TqnSmtpCommandConnection* AConnection, const std::string& ARcptTo,
                                        std::string&, auto&) {
        std::lock_guard guard(lock);
        seen.push_back("RCPT " + ARcptTo + " " + text(AConnection->RcptParameters));
    };
    server.Server().OnMessageReceived = [&](auto*, TqnSmtpCommandConnection* AConnection, const std::string&,
                                            const TqnStringList& ARecipients, auto&, auto&) {
        std::lock_guard guard(lock);
        for (const auto& recipient : ARecipients) {
            const auto found = AConnection->RecipientParameters.find(recipient);
            seen.push_back("DATA " + recipient + " " +
                           (found == AConnection->RecipientParameters.end() ? "-" : text(found->second)) + "ENVID=" +
                           FindSmtpParameter(AConnection->MailParameters, "ENVID")->Value);
        }
    };
    ASSERT_TRUE(server.Start());
    Converse(server, {{"HELO client.test", kHelo},
                      {"MAIL FROM:<bob@far.example> RET=HDRS ENVID=QQ314159", "250 <bob@far.example> Sender ok"},
                      {"RCPT TO:<alice@mx.test> NOTIFY=NEVER", "250 <alice@mx.test> Recipient ok"},
                      {"RCPT TO:<carol@far.example> NOTIFY=SUCCESS ORCPT=rfc822;carol@far.example",
                       "250 <carol@far.example> Recipient ok"},
                      {"RCPT TO:<dave@far.example>", "250 <dave@far.example> Recipient ok"},
                      {"DATA", kDataGo},
                      {"Subject: dsn\r\n\r\nhi\r\n.", "250 Ok"}});
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (Lines{"MAIL RET=HDRS ENVID=QQ314159 ", "RCPT alice@mx.test NOTIFY=NEVER ",
                           "RCPT carol@far.example NOTIFY=SUCCESS ORCPT=rfc822;carol@far.example ",
                           "RCPT dave@far.example ", "DATA alice@mx.test NOTIFY=NEVER ENVID=QQ314159",
                           "DATA carol@far.example NOTIFY=SUCCESS ORCPT=rfc822;carol@far.example ENVID=QQ314159",
                           "DATA dave@far.example -ENVID=QQ314159"}));
}

// An account that only the application knows makes its address local, for RCPT and for
// delivery; the lookup asks the application every time.
TEST(SmtpEvents, SuppliedAccountMakesTheRecipientLocal) {
    InProcessServer server;
    std::mutex lock;
    int lookups = 0;
    Lines delivered;
    server.Server().OnCreateUserAccount = [&](auto*, auto*, const std::string& AUserName, const std::string& AEmail,
                                              std::unique_ptr<TqnMailUserAccountItem>& Account) {
        std::lock_guard guard(lock);
        ++lookups;
        if (!AUserName.empty() || AEmail != "guest@mx.test") return;
        Account = std::make_unique<TqnMailUserAccountItem>();
        Account->SetUserName("guest");
        Account->SetEmail(AEmail);
    };
    server.Server().OnMessageDelivered = [&](auto*, auto*, auto&&, const std::string& ARecipient,
                                             TqnMailUserAccountItem* Account, auto&&, auto&&) {
        std::lock_guard guard(lock);
        // The account name shows which source was used: guest comes from the handler above, alice
        // from the server's configured accounts.
        delivered.push_back(ARecipient + ":" + Account->UserName());
    };
    ASSERT_TRUE(server.Start());
    Converse(server, {{"HELO client.test", kHelo},
                      {"MAIL FROM:<bob@far.example>", "250 <bob@far.example> Sender ok"},
                      {"RCPT TO:<stranger@mx.test>", "550 <stranger@mx.test> Relay denied"},
                      {"RCPT TO:<guest@mx.test>", "250 <guest@mx.test> Recipient ok"},
                      {"RCPT TO:<alice@mx.test>", "250 <alice@mx.test> Recipient ok"},
                      {"DATA", kDataGo},
                      {".", "250 Ok"}});
    std::lock_guard guard(lock);
    // Deliveries follow the order of the RCPT commands.
    EXPECT_EQ(delivered, (Lines{"guest@mx.test:guest", "alice@mx.test:alice"}));
    // That makes 7. The refused stranger counts once, guest and alice three times each; alice
    // counts although she is a configured account, because the application is asked about her too.
    EXPECT_EQ(lookups, 3 + 2 + 2);  // each RCPT, then each recipient at relay and at delivery
}

// Nothing of the transaction given before STARTTLS reaches the message sent after it.
TEST(SmtpEvents, StartTlsForgetsTheEarlierTransaction) {
    InProcessServer server;
    // TLS is offered but not required, so the transaction can be started in plain text before
    // STARTTLS.
    server.Server().SetUseTLS(TqnServerTlsMode::stExplicitAllow);
    server.Server().SetUseAuth(false);
    std::mutex lock;
    std::string from;
    Lines recipients;
    server.Server().OnMessageReceived = [&](auto*, auto*, const std::string& AMailFrom, const Lines& ARecipients,
                                            auto&&, auto&&) {
        std::lock_guard guard(lock);
        from = AMailFrom;
        recipients = ARecipients;
    };
    ASSERT_TRUE(server.Start());
    LineClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    // The greeting is read only to keep replies in step with commands; its text is checked
    // elsewhere.
    client.ReadReply();
    const Steps before = {{"HELO client.test", kHelo},
                          {"MAIL FROM:<old@far.example>", "250 <old@far.example> Sender ok"},
                          {"RCPT TO:<alice@mx.test>", "250 <alice@mx.test> Recipient ok"},
                          {"STARTTLS", "220 please start a TLS connection"}};
    // HELO is sent again because the session starts over after the handshake. The new MAIL is
    // itself a check: if the old sender were still held, it would get 503 and not 250.
    const Steps after = {{"HELO client.test", kHelo},
                         {"MAIL FROM:<new@far.example>", "250 <new@far.example> Sender ok"},
                         {"RCPT TO:<b@far.example>", "250 <b@far.example> Recipient ok"},
                         {"DATA", kDataGo},
                         {".", "250 Ok"}};
    // Converse cannot be used here, since it opens and closes its own connection and both halves
    // must share this one.
    for (const auto& [line, reply] : before) {
        ASSERT_TRUE(client.SendLine(line));
        ASSERT_EQ(client.ReadReply(), Lines{reply}) << "after " << line;
    }
    // The handshake may start only once the 220 reply to STARTTLS has been read, which the loop
    // above ensures.
    ASSERT_TRUE(client.StartTls());
    for (const auto& [line, reply] : after) {
        ASSERT_TRUE(client.SendLine(line));
        ASSERT_EQ(client.ReadReply(), Lines{reply}) << "after " << line;
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(from, "new@far.example");
    // alice, accepted before the handshake, must be absent; the exact comparison would show her as
    // an extra entry.
    EXPECT_EQ(recipients, Lines{"b@far.example"});
}

// A transaction that a failed or cancelled AUTH interrupted leaves no recipient behind: the
// next message goes only to the recipients given after it.
TEST(SmtpEvents, InterruptedAuthStartsTheNextTransactionWithoutRecipients) {
    const std::string user = TqnEncoder::EncodeText("alice", TqnEncodeMethod::cmBase64);
    const std::string wrong = TqnEncoder::EncodeText("wrong", TqnEncodeMethod::cmBase64);
    struct Case {
        const char* Name;
        Steps Interruption;
    };
    const Case cases[] = {
        {"WrongPassword",
         {{"AUTH LOGIN " + user, "334 UGFzc3dvcmQ6"}, {wrong, "535 Authentication failed"}}},
        {"Cancelled", {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {"*", "501 Authentication aborted"}}},
        {"NoBase64", {{"AUTH LOGIN " + user, "334 UGFzc3dvcmQ6"}, {"!!", "501 Authentication aborted"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        InProcessServer server;
        std::mutex lock;
        std::vector<Lines> messages;
        server.Server().OnMessageReceived = [&](auto*, auto*, auto&&, const Lines& ARecipients, auto&&, auto&&) {
            std::lock_guard guard(lock);
            messages.push_back(ARecipients);
        };
        ASSERT_TRUE(server.Start());
        LineClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        client.ReadReply();
        ASSERT_TRUE(client.SendLine("EHLO client.test"));
        client.ReadReply();
        Steps steps = {{"MAIL FROM:<bob@far.example>", "250 <bob@far.example> Sender ok"},
                       {"RCPT TO:<alice@mx.test>", "250 <alice@mx.test> Recipient ok"}};
        steps.insert(steps.end(), c.Interruption.begin(), c.Interruption.end());
        steps.insert(steps.end(), {{"MAIL FROM:<eve@far.example>", "250 <eve@far.example> Sender ok"},
                                   {"RCPT TO:<ALICE@mx.test>", "250 <ALICE@mx.test> Recipient ok"},
                                   {"DATA", kDataGo},
                                   {".", "250 Ok"}});
        for (const auto& [line, reply] : steps) {
            ASSERT_TRUE(client.SendLine(line));
            ASSERT_EQ(client.ReadReply(), Lines{reply}) << "after " << line;
        }
        std::lock_guard guard(lock);
        EXPECT_EQ(messages, std::vector<Lines>{Lines{"ALICE@mx.test"}});
    }
}

TEST(SmtpEvents, StateChangesAreReportedOnlyWhenTheStateMoves) {
    InProcessServer server;
    server.Server().SetUseAuth(false);
    std::mutex lock;
    Lines events;
    server.Server().OnStateChanged = [&](auto*, TqnSmtpCommandConnection* AConnection) {
        std::lock_guard guard(lock);
        // States are logged as the numbers of the enum, so reordering its values changes the
        // expected list below.
        events.push_back(std::to_string(static_cast<int>(AConnection->State)));
    };
    // Resets go into the same list as state changes, so their relative order is checked as well.
    server.Server().OnReset = [&](auto*, auto*) {
        std::lock_guard guard(lock);
        events.push_back("reset");
    };
    ASSERT_TRUE(server.Start());
    // The second RCPT stays in state 3 and logs nothing. The first RSET after it moves back to 1,
    // the next has nowhere to move and logs only "reset". NOOP adds no entry, but its reply shows
    // that the server is done with the message before the list is compared.
    Converse(server, {{"RSET", "250 Reset state"},  // in smInit: stays there
                      {"HELO client.test", kHelo},
                      {"MAIL FROM:<bob@far.example>", "250 <bob@far.example> Sender ok"},
                      {"RCPT TO:<a@far.example>", "250 <a@far.example> Recipient ok"},
                      {"RCPT TO:<b@far.example>", "250 <b@far.example> Recipient ok"},
                      {"RSET", "250 Reset state"},
                      {"RSET", "250 Reset state"},
                      {"MAIL FROM:<bob@far.example>", "250 <bob@far.example> Sender ok"},
                      {"RCPT TO:<a@far.example>", "250 <a@far.example> Recipient ok"},
                      {"DATA", kDataGo},
                      {".", "250 Ok"},
                      {"NOOP", "250 OK"}});
    std::lock_guard guard(lock);
    // By command: RSET gives reset; HELO 1; MAIL 2; RCPT 3; RSET 1, then reset; RSET reset; MAIL
    // 2; RCPT 3; DATA 4; the dot 1. The state change is thus reported before the reset, and
    // finishing a message returns to 1 without a reset event.
    EXPECT_EQ(events, (Lines{"reset", "1", "2", "3", "1", "reset", "reset", "2", "3", "4", "1"}));
}

// The lines of a multi-line reply reach the application as the client reads them; single
// replies still come one by one through OnSendResponse.
TEST(SmtpEvents, MultiLineRepliesReachTheApplicationWhole) {
    InProcessServer server;
    std::mutex lock;
    std::vector<Lines> replies;
    server.Server().OnSendMultiLineResponse = [&](auto*, auto*, const Lines& ALines, int ALineCount,
                                                  const std::string& ALastLine) {
        std::lock_guard guard(lock);
        Lines reply(ALines.begin(), ALines.begin() + ALineCount);
        reply.push_back(ALastLine);
        replies.push_back(reply);
    };
    ASSERT_TRUE(server.Start());
    LineClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_EQ(client.ReadReply().size(), 1u);
    std::vector<Lines> read;
    for (const char* command : {"EHLO client.test", "HELP", "NOOP"}) {
        ASSERT_TRUE(client.SendLine(command));
        read.push_back(client.ReadReply());
    }
    ASSERT_GT(read[0].size(), 1u);
    EXPECT_EQ(read[1].size(), 3u);
    std::lock_guard guard(lock);
    EXPECT_EQ(replies, (std::vector<Lines>{read[0], read[1]}));
}

}  // namespace
}  // namespace qn::smtptest
