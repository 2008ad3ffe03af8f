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
    CapturingConnection() {
        SetActive(true);
        SetNetworkStream(std::make_unique<TqnNetworkStream>());  // a plain-text session
    }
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
const std::string kLineTooLong = "500 Line too long";
const std::string kUnrecognized = "500 Syntax error, command unrecognized: ";
const std::string kSyntax = "501 Syntax error in parameters or arguments";
const std::string kTooManyBadCommands =
    "421 mx.test Too many unrecognized or over-long commands, closing transmission channel";

std::string Repeat(const std::string& AText, int ATimes) {
    std::string result;
    for (int i = 0; i < ATimes; ++i) result += AText;
    return result;
}

Lines Repeat(const Lines& ALines, int ATimes) {
    Lines result;
    for (int i = 0; i < ATimes; ++i) result.insert(result.end(), ALines.begin(), ALines.end());
    return result;
}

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
    // 512 octets with the line end, as RFC 5321 counts them; the line after one too long runs.
    {"CommandLineBoundIs512OctetsWithItsEnd",
     "NOOP " + std::string(505, 'x') + "\r\nNOOP " + std::string(506, 'x') + "\n" + "NOOP " +
         std::string(506, 'x') + "\r\nNOOP\r\n",
     {{"250 OK", "250 OK", kLineTooLong, "250 OK"}, {}}},
    // The bound is the command line's: message lines may be longer.
    {"MessageLinesAreNoCommandLines",
     kEnvelope + std::string(2000, 'm') + "\r\n.\r\nNOOP\r\n",
     {Concat(kEnvelopeReplies, {"250 Ok", "250 OK"}), {{std::string(2000, 'm')}}}},
    // Echoed cut short and printable; the session goes on.
    {"UnknownWordsAreEchoedShort",
     "XYZZY\r\nvrfy bob\r\n" + std::string(300, 'Q') + "\r\ne\x1b[2Jvil\x7f\xff\r\nNOOP\r\n",
     {{kUnrecognized + "XYZZY", kUnrecognized + "VRFY", kUnrecognized + std::string(40, 'Q') + "...",
       kUnrecognized + "E?[2JVIL??", "250 OK"},
      {}}},
    {"TenthUnknownOrOverLongLineCloses",
     Repeat("JUNK\r\n", 4) + "NOOP " + std::string(600, 'y') + "\r\n" + Repeat("JUNK\r\n", 4) + "NOOP\r\n" +
         std::string(600, 'z') + "\r\nNOOP\r\n",
     {Concat(Concat(Repeat(Lines{kUnrecognized + "JUNK"}, 4), {kLineTooLong}),
             Concat(Repeat(Lines{kUnrecognized + "JUNK"}, 4), {"250 OK", kTooManyBadCommands})),
      {}}},
    // Such text would end up in the trace lines of every message and in the log.
    {"ControlCharactersInNamesAndPathsAre501",
     "HELO cl\x1bient\r\nEHLO a\x7f\r\nHELO client.test\r\nMAIL FROM:<b\x0bob@far.example>\r\n"
     "MAIL FROM:<bob@far.example> X=\x0cY\r\nMAIL FROM:<bob@far.example>\r\nRCPT TO:<alice@mx\x1b.test>\r\n",
     {{kSyntax, kSyntax, "250 mx.test Hello client.test, pleased to meet you", kSyntax, kSyntax,
       "250 <bob@far.example> Sender ok", kSyntax},
      {}}},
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

// The rest of a command line past its bound never runs, however the line is cut into reads
// and however small the round bound is; the session goes on.
TEST(SmtpFramingCap, RestOfAnOverLongLineNeverRuns) {
    InProcessServer server;
    server.Server().SetUseAuth(false);
    const auto bound = static_cast<std::size_t>(TqnServerLimits{}.MaxCommandLine);
    const std::string longLine = "NOOP " + std::string(bound + 100, 'A') + "MAIL FROM:<smuggled@x.y>\r\n";
    const std::string input = "HELO client.test\r\n" + longLine + "RCPT TO:<alice@mx.test>\r\nNOOP\r\n";
    const Outcome expected{{"250 mx.test Hello client.test, pleased to meet you", "500 Line too long",
                            "503 Bad sequence of commands", "250 OK"},
                           {}};
    const std::string_view all(input);
    const std::size_t mail = input.find("MAIL");
    const std::size_t capEnd = 18 + bound;
    std::vector<std::vector<std::string_view>> splits = {{all}};
    for (std::size_t cut : {std::size_t{18}, capEnd - 1, capEnd, capEnd + 1, mail - 1, mail, mail + 4, input.size() - 2})
        splits.push_back({all.substr(0, cut), all.substr(cut)});
    std::vector<std::string_view> chunks;  // reads of a few dozen bytes
    for (std::size_t at = 0; at < input.size(); at += 61) chunks.push_back(all.substr(at, 61));
    splits.push_back(chunks);
    for (int roundBound : {64, 1}) {
        server.Server().SetMaxUnitsPerRound(roundBound);
        for (const auto& reads : splits) EXPECT_EQ(RunSession(server.Server(), reads), expected) << reads.size();
    }
}

// AUTH may carry an initial response as long as an exchange line (RFC 4954's 12,288 octets);
// the bound counts from the line's first byte, however the word and the line are cut.
TEST(SmtpFramingCap, AuthLineMayBeAsLongAsAnExchangeLine) {
    InProcessServer server;
    server.Server().SetUseAuth(false);  // so AUTH itself is refused: only its length matters
    const auto exchange = static_cast<std::size_t>(TqnServerLimits{}.MaxExchangeLine);
    const std::string kept = "AUTH PLAIN " + std::string(exchange - 13, 'A') + "\r\n";
    const std::string tooLong = "auth PLAIN " + std::string(exchange - 12, 'A') + "\r\n";
    const std::string other = "NOOP " + std::string(1000, 'A') + "\r\n";
    const std::string input = kept + tooLong + other + "NOOP\r\n";
    const Outcome expected{{"503 Bad sequence of commands", kLineTooLong, kLineTooLong, "250 OK"}, {}};
    const std::string_view all(input);
    std::vector<std::vector<std::string_view>> splits = {{all}};
    for (std::size_t cut : {std::size_t{2}, std::size_t{5}, std::size_t{600}, kept.size() - 1, kept.size() + 3,
                            kept.size() + exchange, input.size() - 8})
        splits.push_back({all.substr(0, cut), all.substr(cut)});
    std::vector<std::string_view> chunks;
    for (std::size_t at = 0; at < input.size(); at += 509) chunks.push_back(all.substr(at, 509));
    splits.push_back(chunks);
    for (const auto& reads : splits) EXPECT_EQ(RunSession(server.Server(), reads), expected) << reads.size();
}

// A client that pipelines its AUTH answers behind an AUTH the server refuses sends its
// credentials as commands: they get a reply, but neither the reply nor the command events show
// them, until a known command ends that. An exchange line past its bound ends the exchange.
TEST(SmtpFramingSecrets, AnswersBehindARefusedAuthAreNeverShown) {
    const std::string user = "cXVhcm50ZXN0ZXI=", password = "aGFyYm9ybGlnaHRz";
    const std::string answers = user + "\r\n" + password + "\r\n";
    const std::string kAnonymous = "500 Syntax error, command unrecognized";
    const struct {
        const char* Name;
        TqnServerTlsMode Tls;
        std::string Input;
        Lines Replies;
    } cases[] = {
        {"TlsRequired", TqnServerTlsMode::stExplicitRequire, "EHLO client.test\r\nAUTH LOGIN\r\n" + answers,
         {"530 Must issue a STARTTLS command first", kAnonymous, kAnonymous}},
        {"NoEhlo", TqnServerTlsMode::stNone, "HELO client.test\r\nAUTH LOGIN\r\n" + answers,
         {"503 Bad sequence of commands", kAnonymous, kAnonymous}},
        {"UnknownMechanism", TqnServerTlsMode::stNone, "EHLO client.test\r\nAUTH XOAUTH2\r\n" + answers,
         {"504 Unrecognized authentication type", kAnonymous, kAnonymous}},
        {"ExchangeLineTooLong", TqnServerTlsMode::stNone,
         "EHLO client.test\r\nAUTH LOGIN\r\n" + std::string(20000, 'u') + "\r\n" + password + "\r\n",
         {"334 VXNlcm5hbWU6", "500 Authentication exchange line is too long", kAnonymous}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        InProcessServer server;
        server.Server().SetUseTLS(c.Tls);
        std::vector<std::string> shown;  // what the command and reply events saw
        server.Server().OnReceiveCommand = [&](auto*, auto*, TqnTcpCommandParams& AParams) {
            shown.push_back(AParams.Confidential ? "(confidential)" : AParams.CommandLine + "|" + AParams.Params);
        };
        server.Server().OnSendResponse = [&](auto*, auto*, const std::string& ACommand, const std::string& AResponse) {
            shown.push_back(ACommand + "|" + AResponse);
        };
        Outcome outcome = RunSession(server.Server(), {c.Input + "NOOP\r\nXYZZY\r\n"});
        // The greeting's reply (one line, or the EHLO lines) comes first.
        ASSERT_GE(outcome.Replies.size(), c.Replies.size() + 2);
        const Lines tail(outcome.Replies.end() - static_cast<std::ptrdiff_t>(c.Replies.size() + 2), outcome.Replies.end());
        EXPECT_EQ(tail, Concat(c.Replies, {"250 OK", kUnrecognized + "XYZZY"}));
        for (const auto& text : shown) {
            EXPECT_EQ(text.find(user), std::string::npos) << text;
            EXPECT_EQ(text.find(password), std::string::npos) << text;
            EXPECT_EQ(text.find(AsciiUpperCase(password)), std::string::npos) << text;
        }
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "(confidential)"), c.Name == std::string("ExchangeLineTooLong") ? 1 : 2);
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
