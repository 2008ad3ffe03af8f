// How SMTP input cut into reads becomes commands and messages: every unit ends at its first
// terminator, whatever follows it in the same read is the next unit, and the result is the
// same for every way of cutting the input into reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "InProcessServer.h"
#include "SmtpTestSupport.h"
#include "smtp/SmtpFileHandler.h"

namespace qn::smtptest {
namespace {

using Lines = std::vector<std::string>;

// A session without a socket: replies are collected instead of sent.
class CapturingConnection : public TqnSmtpCommandConnection {
public:
    CapturingConnection() { SetActive(true); }
    bool WriteData(TqnStream* AData) override {
        if (AData && AData->Remaining() > 0) {
            std::string bytes(static_cast<std::size_t>(AData->Remaining()), '\0');
            AData->Read(bytes.data(), AData->Remaining());
            Output += bytes;
        }
        return true;
    }
    std::string Output;
};

struct Outcome {
    Lines Replies;
    std::vector<Lines> Messages;  // the client's lines of each delivered message

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& AOutcome, std::ostream* AOut) {
    for (const auto& reply : AOutcome.Replies) *AOut << "\n  reply: " << reply;
    for (const auto& message : AOutcome.Messages) {
        *AOut << "\n  message:";
        for (const auto& line : message) *AOut << " [" << line << "]";
    }
}

Lines SplitReplies(const std::string& AOutput) {
    Lines lines;
    std::size_t start = 0;
    for (std::size_t end; (end = AOutput.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(AOutput.substr(start, end - start));
    return lines;
}

// Feeds the reads to a fresh session the way read rounds do: each read is appended to the
// connection's buffer and its units run, rounds cut at the server's bound resume at once.
Outcome RunSession(TqnSmtpServer& AServer, const std::vector<std::string_view>& AReads) {
    Outcome outcome;
    AServer.OnMessageDelivered = [&](auto*, auto*, const std::string&, const std::string&, TqnMailUserAccountItem*,
                                     TqnSmtpMessage& AMessage, TqnSmtpMailDataAction&) {
        // The client's lines follow the lines the server put in front (trace and Message-ID).
        outcome.Messages.push_back(AMessage.Body().Lines());
    };
    auto connection = std::make_shared<CapturingConnection>();
    AServer.InstallCommandHandler(connection.get());
    for (auto read : AReads) {
        if (connection->CloseAfterWrite()) break;
        connection->DataHandler()->Buffer().Write(read);
        do {
            connection->SetUnprocessedInput(false);
            AServer.ProcessReceivedData(connection.get());
        } while (connection->HasUnprocessedInput());
    }
    AServer.OnMessageDelivered = nullptr;
    outcome.Replies = SplitReplies(connection->Output);
    return outcome;
}

// Every way of cutting AInput in two, and one byte per read.
std::vector<std::vector<std::string_view>> EverySplit(std::string_view AInput) {
    std::vector<std::vector<std::string_view>> splits;
    for (std::size_t cut = 0; cut <= AInput.size(); ++cut) splits.push_back({AInput.substr(0, cut), AInput.substr(cut)});
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < AInput.size(); ++i) bytes.push_back(AInput.substr(i, 1));
    splits.push_back(bytes);
    return splits;
}

const std::string kEnvelope = "HELO client.test\r\nMAIL FROM:<bob@far.example>\r\nRCPT TO:<alice@mx.test>\r\nDATA\r\n";
const Lines kEnvelopeReplies = {"250 mx.test Hello client.test, pleased to meet you", "250 <bob@far.example> Sender ok",
                                "250 <alice@mx.test> Recipient ok", "354 Start mail input, end with <CRLF>.<CRLF>"};
const std::string kSecondEnvelope = "MAIL FROM:<carol@far.example>\r\nRCPT TO:<alice@mx.test>\r\nDATA\r\n";
const Lines kSecondEnvelopeReplies = {"250 <carol@far.example> Sender ok", "250 <alice@mx.test> Recipient ok",
                                      "354 Start mail input, end with <CRLF>.<CRLF>"};
const std::string kQuitReply = "221 mx.test closing connection";

Lines Concat(Lines A, const Lines& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

struct FramingCase {
    const char* Name;
    std::string Input;
    Outcome Expected;
};

const FramingCase kCases[] = {
    {"QuitRightBehindTheTerminator",
     kEnvelope + "body\r\n.\r\nQUIT\r\n",
     {Concat(kEnvelopeReplies, {"250 Ok", kQuitReply}), {{"body"}}}},
    {"NextTransactionRightBehindTheTerminator",
     kEnvelope + "first\r\n.\r\n" + kSecondEnvelope + "second\r\n\r\n.\r\nNOOP\r\n",
     {Concat(Concat(kEnvelopeReplies, {"250 Ok"}), Concat(kSecondEnvelopeReplies, {"250 Ok", "250 OK"})),
      {{"first"}, {"second", ""}}}},
    {"DotLineBehindTheTerminatorIsACommand",
     kEnvelope + "x\r\n.\r\n.\r\n",
     {Concat(kEnvelopeReplies, {"250 Ok", "500 Syntax error, command unrecognized: ."}), {{"x"}}}},
    {"StuffedDotsAndAnEmptyBlock",
     kEnvelope + "..\r\n...x\r\n. \r\n.\r\n" + kSecondEnvelope + ".\r\n",
     {Concat(Concat(kEnvelopeReplies, {"250 Ok"}), Concat(kSecondEnvelopeReplies, {"250 Ok"})),
      {{".", "..x", " "}, {}}}},
    {"TerminatorLookalikesStayInTheMessage",
     kEnvelope + "a\n.\r\nb\r\n.x\r\n\r.\r\nc\r\n.\r\n",
     {Concat(kEnvelopeReplies, {"250 Ok"}), {{"a", "", "b", "x", "", "", "c"}}}},
    {"NothingRunsAfterQuit",
     "HELO client.test\r\nQUIT\r\nNOOP\r\n",
     {{"250 mx.test Hello client.test, pleased to meet you", kQuitReply}, {}}},
};

void PrintTo(const FramingCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class SmtpFraming : public ::testing::TestWithParam<FramingCase> {
protected:
    SmtpFraming() { FServer.Server().SetUseAuth(false); }
    InProcessServer FServer;  // not started: sessions run without sockets
};

TEST_P(SmtpFraming, SameOutcomeForEverySplitOverReads) {
    const FramingCase& c = GetParam();
    for (const auto& reads : EverySplit(c.Input)) {
        const Outcome outcome = RunSession(FServer.Server(), reads);
        ASSERT_EQ(outcome, c.Expected) << reads.size() << " reads, the first of " << reads.front().size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SmtpFraming, ::testing::ValuesIn(kCases),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The rest of a command line past the cap never runs, however the line is cut into reads and
// however small the round bound is.
TEST(SmtpFramingCap, RestOfAnOverLongLineNeverRuns) {
    InProcessServer server;
    server.Server().SetUseAuth(false);
    const std::string longLine = "NOOP " + std::string(cMaxUnlimitedLineSize + 100, 'A') + "MAIL FROM:<smuggled@x.y>\r\n";
    const std::string input = "HELO client.test\r\n" + longLine + "RCPT TO:<alice@mx.test>\r\nNOOP\r\n";
    const Outcome expected{{"250 mx.test Hello client.test, pleased to meet you",
                            "552 Requested action aborted: exceeded storage allocation",
                            "503 Bad sequence of commands", "250 OK"},
                           {}};
    const std::string_view all(input);
    const std::size_t mail = input.find("MAIL");
    const std::size_t capEnd = 18 + static_cast<std::size_t>(cMaxUnlimitedLineSize);
    std::vector<std::vector<std::string_view>> splits = {{all}};
    for (std::size_t cut : {std::size_t{18}, capEnd - 1, capEnd, capEnd + 1, mail - 1, mail, mail + 4, input.size() - 2})
        splits.push_back({all.substr(0, cut), all.substr(cut)});
    std::vector<std::string_view> chunks;  // reads of a few kB, as a fast sender's arrive
    for (std::size_t at = 0; at < input.size(); at += 4093) chunks.push_back(all.substr(at, 4093));
    splits.push_back(chunks);
    for (int bound : {64, 1}) {
        server.Server().SetMaxUnitsPerRound(bound);
        for (const auto& reads : splits) EXPECT_EQ(RunSession(server.Server(), reads), expected) << reads.size();
    }
}

// Over a real connection, in one write each: the replies come back and exactly the accepted
// messages are on disk, each holding only its own text.
TEST(SmtpFramingStore, PipelinedTransactionsAreStoredApart) {
    TempDir dir;
    InProcessServer server;
    server.Server().SetUseAuth(false);
    TqnSmtpFileHandler store;
    store.SetServer(&server.Server());
    store.SetMailBoxDir(dir / "mailbox");
    store.SetRelayDir(dir / "mailbox/RelayQueue");
    ASSERT_TRUE(server.Start());

    LineClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_EQ(client.ReadReply(), Lines{"220 mx.test Quarnkit SMTP service"});
    ASSERT_TRUE(client.Send(kEnvelope + "first\r\n.\r\n" + kSecondEnvelope + "second\r\n.\r\nQUIT\r\n"));
    Lines replies;
    for (Lines reply; replies.size() < 10 && !(reply = client.ReadReply()).empty();)
        replies.insert(replies.end(), reply.begin(), reply.end());
    EXPECT_EQ(replies, Concat(Concat(kEnvelopeReplies, {"250 Ok"}), Concat(kSecondEnvelopeReplies, {"250 Ok", kQuitReply})));
    EXPECT_TRUE(client.WaitForClose());

    std::vector<std::string> bodies;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path()))
        if (entry.is_regular_file() && entry.path().extension() == ".MSG") bodies.push_back(ReadFile(entry.path()));
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies) {
        const bool first = body.find("first\r\n") != std::string::npos;
        EXPECT_NE(body.find(first ? "first\r\n" : "second\r\n"), std::string::npos);
        EXPECT_EQ(body.find(first ? "second" : "first"), std::string::npos) << body;
        EXPECT_EQ(body.find("MAIL FROM"), std::string::npos) << body;
    }
}

}  // namespace
}  // namespace qn::smtptest
