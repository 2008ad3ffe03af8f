// End of the message block: trace lines, Message-ID, delivery events and their replies.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "InProcessServer.h"
#include "SmtpTestSupport.h"

namespace qn::smtptest {
namespace {

using Lines = std::vector<std::string>;

// One event as the handler saw it. The lists are copies, so a later event that edits the message
// cannot change an earlier record.
struct Recorded {
    std::string Kind;  // "received", "relayed" or "delivered:<recipient>"
    std::string MailFrom;
    // Left empty for "delivered" events, which concern a single recipient named in Kind.
    Lines Recipients;
    Lines Message;
};

// A server whose events record what they see and answer with the configured actions.
class DataFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto& smtp = server.Server();
        smtp.SetUseAuth(false);  // every client may relay
        auto* second = smtp.UserAccounts().Add();
        second->SetUserName("dave");
        second->SetEmail("dave@mx.test");
        smtp.OnMessageReceived = [this](auto*, auto*, const std::string& AFrom, const Lines& ARecipients,
                                        TqnSmtpMessage& AMessage, TqnSmtpMailDataAction& Action) {
            Record("received", AFrom, ARecipients, AMessage.Lines());
            Action = receivedAction;
        };
        smtp.OnMessageRelayed = [this](auto*, auto*, const std::string& AFrom, const Lines& ARecipients,
                                       TqnSmtpMessage& AMessage, TqnSmtpMailDataAction& Action) {
            Record("relayed", AFrom, ARecipients, AMessage.Lines());
            Action = relayedAction;
        };
        smtp.OnMessageDelivered = [this](auto*, auto*, const std::string& AFrom, const std::string& ARecipient,
                                         TqnMailUserAccountItem* Account, TqnSmtpMessage& AMessage,
                                         TqnSmtpMailDataAction& Action) {
            Record("delivered:" + ARecipient + ":" + (Account ? Account->UserName() : "none"), AFrom, {},
                   AMessage.Lines());
            Action = deliveredAction;
        };
    }

    void Record(const std::string& AKind, const std::string& AFrom, const Lines& ARecipients, const Lines& AMessage) {
        // Handlers may run on a server thread while the test reads the list, so both sides take
        // the lock.
        std::lock_guard lock(mutex);
        events.push_back({AKind, AFrom, ARecipients, AMessage});
    }

    // Returns a copy, so the caller can inspect it without holding the lock. Call it after reading
    // the reply to the message, when the events of that message are expected to be there.
    std::vector<Recorded> Events() {
        std::lock_guard lock(mutex);
        return events;
    }

    // Must come after all configuration of the server. A failed ASSERT here or in Expect leaves
    // only that helper; the test itself goes on and reports further failures.
    void Connect() {
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(client.Connect(server.Port()));
        ASSERT_EQ(client.ReadReply(), Lines{"220 mx.test Quarnkit SMTP service"});
        Expect("HELO client.test", "250 mx.test Hello client.test, pleased to meet you");
    }

    // Compares the complete reply, so a reply of several lines fails even if its first line
    // matches.
    void Expect(const std::string& ALine, const std::string& AReply) {
        ASSERT_TRUE(client.SendLine(ALine));
        ASSERT_EQ(client.ReadReply(), Lines{AReply}) << "after " << ALine;
    }

    // Works only for recipients the server accepts. It leaves the connection inside the message,
    // so the next thing sent must be the block, normally through SendBlock.
    void Envelope(const Lines& ARecipients) {
        Expect("MAIL FROM:<bob@far.example>", "250 <bob@far.example> Sender ok");
        for (const auto& recipient : ARecipients)
            Expect("RCPT TO:<" + recipient + ">", "250 <" + recipient + "> Recipient ok");
        Expect("DATA", "354 Start mail input, end with <CRLF>.<CRLF>");
    }

    // The block as the client sends it (dot-stuffed), then the reply.
    std::string SendBlock(const std::string& ABlock) {
        // The dot must stand on its own line, so ABlock has to be empty or end with CRLF. EXPECT
        // is used because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(client.Send(ABlock + ".\r\n"));
        const Lines reply = client.ReadReply();
        return reply.empty() ? std::string() : reply.front();
    }

    InProcessServer server;
    LineClient client;
    std::mutex mutex;
    std::vector<Recorded> events;
    TqnSmtpMailDataAction receivedAction = TqnSmtpMailDataAction::mdOk;
    TqnSmtpMailDataAction relayedAction = TqnSmtpMailDataAction::mdOk;
    TqnSmtpMailDataAction deliveredAction = TqnSmtpMailDataAction::mdOk;
};

// AFirst is the index of the first trace line: 0 in a relayed message, 1 in a delivered one, where
// Return-path comes first. The size check guards the three indexed reads below. The date is
// matched by its form only, since its value changes from run to run.
void ExpectTraceLines(const Lines& AMessage, std::size_t AFirst) {
    ASSERT_GE(AMessage.size(), AFirst + 3);
    EXPECT_EQ(AMessage[AFirst], "Received: from client.test [127.0.0.1]");
    EXPECT_EQ(AMessage[AFirst + 1], "\tby mx.test [127.0.0.1];");
    EXPECT_TRUE(std::regex_match(AMessage[AFirst + 2],
                                 std::regex(R"(\t[A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
        << AMessage[AFirst + 2];
}

TEST_F(DataFixture, LocalAndRemoteRecipientGetTheirEvents) {
    Connect();
    Envelope({"alice@mx.test", "carol@elsewhere.example"});
    EXPECT_EQ(SendBlock("Subject: hi\r\n\r\n..dot line\r\n"), "250 Ok");
    // Immediately usable for the next message.
    Expect("MAIL FROM:<bob@far.example>", "250 <bob@far.example> Sender ok");

    // The expected order is fixed: received once for the whole message, then relayed with the
    // remote recipients, then delivered for each local one.
    const auto recorded = Events();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].Kind, "received");
    EXPECT_EQ(recorded[0].Recipients, (Lines{"alice@mx.test", "carol@elsewhere.example"}));
    EXPECT_EQ(recorded[1].Kind, "relayed");
    EXPECT_EQ(recorded[1].Recipients, Lines{"carol@elsewhere.example"});
    EXPECT_EQ(recorded[2].Kind, "delivered:alice@mx.test:alice");
    EXPECT_EQ(recorded[2].MailFrom, "bob@far.example");

    // Relayed: trace lines, generated id, the message with dot-stuffing removed.
    const Lines& relayed = recorded[1].Message;
    ExpectTraceLines(relayed, 0);
    // Three trace lines, one Message-ID, then the three lines sent: 3 + 1 + 3 = 7. The delivered
    // copy has Return-path as well, hence 8 further down.
    ASSERT_EQ(relayed.size(), 7u);
    // Only the form of the generated id is checked: at least 26 upper-case hex digits before the
    // host name.
    EXPECT_TRUE(std::regex_match(relayed[3], std::regex(R"(Message-ID: <[0-9A-F]{26,}@mx\.test>)"))) << relayed[3];
    EXPECT_EQ(Lines(relayed.begin() + 4, relayed.end()), (Lines{"Subject: hi", "", ".dot line"}));
    // Delivered: the same with the Return-path line on top.
    const Lines& delivered = recorded[2].Message;
    ASSERT_EQ(delivered.size(), 8u);
    EXPECT_EQ(delivered[0], "Return-path: <bob@far.example>");
    // The comparison includes the Message-ID, so the relayed and delivered copies must share one
    // id and not get one each.
    EXPECT_EQ(Lines(delivered.begin() + 1, delivered.end()), relayed);
}

// A recipient named again, also in another case, is accepted but gets the message once.
TEST_F(DataFixture, IdenticalRecipientsAreDeliveredOnce) {
    Connect();
    Envelope({"alice@mx.test", "carol@elsewhere.example", "ALICE@mx.test", "carol@elsewhere.example"});
    EXPECT_EQ(SendBlock("body\r\n"), "250 Ok");
    const auto recorded = Events();
    ASSERT_EQ(recorded.size(), 3u);
    // Four RCPT commands leave two recipients, in the order first given and in the spelling first
    // used, so ALICE does not replace alice.
    EXPECT_EQ(recorded[0].Recipients, (Lines{"alice@mx.test", "carol@elsewhere.example"}));
    EXPECT_EQ(recorded[1].Kind, "relayed");
    EXPECT_EQ(recorded[1].Recipients, Lines{"carol@elsewhere.example"});
    EXPECT_EQ(recorded[2].Kind, "delivered:alice@mx.test:alice");
}

TEST_F(DataFixture, OwnMessageIdInAnyCaseIsKept) {
    Connect();
    Envelope({"alice@mx.test"});
    EXPECT_EQ(SendBlock("message-id: <own@client.test>\r\nSubject: x\r\n\r\nbody\r\n"), "250 Ok");
    const auto recorded = Events();
    ASSERT_EQ(recorded.size(), 2u);
    const Lines& message = recorded[1].Message;
    ExpectTraceLines(message, 1);
    // Return-path is at 0 and the trace lines at 1 to 3, so the client's own lines start at 4.
    // Comparing everything from there to the end proves that no second id was added.
    EXPECT_EQ(Lines(message.begin() + 4, message.end()),
              (Lines{"message-id: <own@client.test>", "Subject: x", "", "body"}));
}

TEST_F(DataFixture, EmptyBlockStillGetsTraceLinesAndId) {
    Connect();
    Envelope({"alice@mx.test"});
    // An empty block sends nothing but the terminating dot.
    EXPECT_EQ(SendBlock(""), "250 Ok");
    const auto recorded = Events();
    ASSERT_EQ(recorded.size(), 2u);
    // Return-path, three trace lines and the id make 5, so no empty body line is added. The id is
    // last, at index 4, and rfind with position 0 tests that the line starts with the text.
    ASSERT_EQ(recorded[1].Message.size(), 5u);
    EXPECT_EQ(recorded[1].Message[4].rfind("Message-ID: <", 0), 0u);
}

struct ActionCase {
    const char* Name;
    TqnSmtpMailDataAction Action;
    std::string Reply;
};

void PrintTo(const ActionCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

// Takes the parameter through WithParamInterface because DataFixture already derives from Test;
// TestWithParam would bring in that base a second time.
class DataReplyFixture : public DataFixture, public ::testing::WithParamInterface<ActionCase> {};

// The first local delivery answers with the action: the second local recipient gets nothing,
// and the reply names the failure; the transaction is gone either way.
TEST_P(DataReplyFixture, FirstRefusalStopsDeliveryAndChoosesReply) {
    // Set before Connect() so that the server is not yet running when the value changes.
    deliveredAction = GetParam().Action;
    Connect();
    Envelope({"alice@mx.test", "dave@mx.test"});
    EXPECT_EQ(SendBlock("body\r\n"), GetParam().Reply);
    Expect("RCPT TO:<alice@mx.test>", "503 Bad sequence of commands");
    Expect("MAIL FROM:<bob@far.example>", "250 <bob@far.example> Sender ok");
    const auto recorded = Events();
    // With mdOk both alice and dave get the message, giving 1 received + 2 delivered = 3 records.
    // Any other action stops after alice, giving 2. Both recipients are local, so no relayed event
    // is counted.
    const std::size_t deliveries = GetParam().Action == TqnSmtpMailDataAction::mdOk ? 2 : 1;
    ASSERT_EQ(recorded.size(), 1 + deliveries);
    EXPECT_EQ(recorded[1].Kind, "delivered:alice@mx.test:alice");
}

// The Ok row is the control: it shows that a second delivery does follow when the first is not
// refused.
INSTANTIATE_TEST_SUITE_P(
    Actions, DataReplyFixture,
    ::testing::Values(
        ActionCase{"Ok", TqnSmtpMailDataAction::mdOk, "250 Ok"},
        ActionCase{"MailBoxFull", TqnSmtpMailDataAction::mdMailBoxFull,
                   "552 Requested mail action aborted: exceeded storage allocation"},
        ActionCase{"SystemFull", TqnSmtpMailDataAction::mdSystemFull,
                   "452 Requested action not taken: insufficient system storage"},
        ActionCase{"ProcessingError", TqnSmtpMailDataAction::mdProcessingError,
                   "451 Requested action aborted: error in processing"},
        ActionCase{"TransactionFailed", TqnSmtpMailDataAction::mdTransactionFailed, "554 Transaction failed"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(DataFixture, ReceivedRefusalSkipsRelayAndDelivery) {
    // The envelope has a local and a remote recipient, so without the refusal both later events
    // would have fired.
    receivedAction = TqnSmtpMailDataAction::mdSystemFull;
    Connect();
    Envelope({"alice@mx.test", "carol@elsewhere.example"});
    EXPECT_EQ(SendBlock("body\r\n"), "452 Requested action not taken: insufficient system storage");
    const auto recorded = Events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].Kind, "received");
}

TEST_F(DataFixture, SuppliedAccountReceivesTheMessage) {
    server.Server().OnCreateUserAccount = [](auto*, auto*, const std::string&, const std::string& AEmail,
                                             std::unique_ptr<TqnMailUserAccountItem>& Account) {
        // Returning without setting Account tells the server that the application knows no such
        // account.
        if (AEmail != "guest@mx.test") return;
        // The account is handed over through the unique_ptr, so the handler keeps no ownership of
        // it.
        Account = std::make_unique<TqnMailUserAccountItem>();
        Account->SetUserName("guest");
        Account->SetEmail(AEmail);
    };
    Connect();
    Envelope({"guest@mx.test"});
    EXPECT_EQ(SendBlock("body\r\n"), "250 Ok");
    const auto recorded = Events();
    ASSERT_EQ(recorded.size(), 2u);  // no relay event: the supplied account makes it local
    EXPECT_EQ(recorded[1].Kind, "delivered:guest@mx.test:guest");
}

TEST_F(DataFixture, FailingHandlerGives451AndCloses) {
    // Replaces the recording handler from SetUp, so this test has only the reply and the closed
    // connection to go by.
    server.Server().OnMessageReceived = [](auto*, auto*, auto&&, auto&&, auto&&, auto&&) {
        throw std::runtime_error("disk on fire");
    };
    Connect();
    Envelope({"alice@mx.test"});
    EXPECT_EQ(SendBlock("body\r\n"), "451 Requested action aborted: unknown server error");
    EXPECT_TRUE(client.WaitForClose());
}

TEST_F(DataFixture, OverLongMessageIs552AfterTerminatorAndStoresNothing) {
    server.Server().SetMaxDataSize(1000);
    Connect();
    Envelope({"alice@mx.test"});
    // 998 characters plus CRLF make 1000 bytes a line, so the size of the whole message is
    // exceeded and not the length of a line. The loop stops at 5243 lines, 5,243,000 bytes, the
    // first multiple of 1000 that reaches 5 MiB.
    const std::string line(998, 'x');
    std::string block;
    while (block.size() < 5 * 1024 * 1024) block += line + "\r\n";
    // The whole block is sent before a reply is read, so the server must keep reading and
    // discarding up to the dot. An earlier reply or a closed connection would break the exchange.
    EXPECT_EQ(SendBlock(block), "552 Requested action aborted: exceeded storage allocation");
    EXPECT_TRUE(Events().empty());
    // The transaction is gone and a new one starts at once.
    Expect("RCPT TO:<alice@mx.test>", "503 Bad sequence of commands");
    Envelope({"alice@mx.test"});
    EXPECT_EQ(SendBlock("short\r\n"), "250 Ok");
    // One received and one delivered event, both from the short message; the refused one added
    // none.
    EXPECT_EQ(Events().size(), 2u);
}

// The part of a large message past the memory part goes to the spool folder; when that cannot
// take it (a full disk) the message is refused as for want of storage, and the session goes on.
TEST_F(DataFixture, MessageThatCannotBeSpooledIs452AndTheSessionGoesOn) {
    server.Server().SetSpoolFolder("/nonexistent/qn-spool");
    Connect();
    Envelope({"alice@mx.test"});
    std::string block;
    while (block.size() < 2 * TqnDataBlock::cDefaultMemoryLimit) block += std::string(998, 'x') + "\r\n";
    EXPECT_EQ(SendBlock(block), "452 Requested action not taken: insufficient system storage");
    EXPECT_TRUE(Events().empty());
    Envelope({"alice@mx.test"});
    EXPECT_EQ(SendBlock("short\r\n"), "250 Ok");
    EXPECT_EQ(Events().size(), 2u);
}

}  // namespace
}  // namespace qn::smtptest
