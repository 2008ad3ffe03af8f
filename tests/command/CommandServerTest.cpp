#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "command/CommandTestSupport.h"
#include "command/TcpCommandServer.h"
#include "support/ServerOnFreePort.h"

namespace qn {
namespace {

using namespace std::string_literals;

using TqnHandlerFn = std::function<void(TqnCommandConnection*, TqnTcpCommandParams&)>;

struct FnCommand : TqnTcpCommandInfo {
    FnCommand(std::string AName, TqnHandlerFn AFn) : TqnTcpCommandInfo(std::move(AName)), Fn(std::move(AFn)) {}
    void Execute(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) override { Fn(AConnection, AParams); }
    TqnHandlerFn Fn;
};

// Records the size of every write a reply makes, to see how replies are cut into batches.
class RecordingConnection : public TqnCommandConnection {
public:
    bool WriteData(TqnStream* AData) override {
        if (AData && AData->Remaining() > 0) {
            std::lock_guard lock(FLock);
            FWrites.push_back(AData->Remaining());
        }
        return TqnCommandConnection::WriteData(AData);
    }
    std::vector<std::int64_t> TakeWrites() {
        std::lock_guard lock(FLock);
        return std::exchange(FWrites, {});
    }

private:
    std::mutex FLock;
    std::vector<std::int64_t> FWrites;
};

std::string Join(const std::vector<std::string>& ALines) {
    std::string result;
    for (const auto& line : ALines) result += (result.empty() ? "" : "|") + line;
    return result;
}

// A small line protocol over the framework:
//   ECHO x    -> "250 x"
//   DATA      -> "354 go", then a dot-terminated block -> "250 <n>:<lines joined by |>"
//   ASK       -> "334 ?", then one line: "more" re-arms the line handler ("334 more"),
//                anything else -> "250 answer=<line>" and back to commands
//   FAIL      -> an unexpected exception (451 and close)
//   REFUSE    -> a command-server error carrying its reply
//   LIST n    -> a multi-line reply of n numbered lines and "250 end"
//   DOTS last -> the lines "..x", ".", "", "a" and the last line given
//   LINES a,b -> a multi-line reply of lines of the given lengths and "250 end"; then
//                "250 <write sizes>" of that reply
//   HEX x     -> "250 " + the hexadecimal bytes of the decoded argument
//   CLOSE     -> an error whose reply closes the connection
//   SHUTDOWN  -> stops the server from the command, then "221 stopping"
//   LATER x   -> "250 later x" after DeferMs, from a deferred action; LATER! x closes after it
class TestCommandServer : public TqnTcpCommandServer {
public:
    TestCommandServer() {
        SetLocalBinding("127.0.0.1");
        OnServerError = [this](TqnTcpServer*, const TqnUserConnectionPtr&, const std::exception& E) {
            std::lock_guard lock(FLock);
            Errors.emplace_back(E.what());
            if (const auto* limit = dynamic_cast<const EqnMaxDataSizeError*>(&E))
                Errors.push_back("limit " + std::to_string(limit->ErrorNumber()) + " [" + limit->Command + "]");
        };
        OnSendResponse = [this](TqnTcpCommandServer*, TqnCommandConnection*, const std::string& ACommand,
                                const std::string& AResponse) {
            std::lock_guard lock(FLock);
            Responses.push_back(ACommand + ">" + AResponse);
        };
    }
    ~TestCommandServer() override { Stop(); }

    std::vector<std::string> ErrorsSeen() {
        std::lock_guard lock(FLock);
        return Errors;
    }
    std::vector<std::string> ResponsesSeen() {
        std::lock_guard lock(FLock);
        return Responses;
    }

    std::atomic<std::int64_t> MaxDrainBuffer{0};
    std::atomic<int> Received{0};
    std::atomic<bool> HandleOverLong{true};
    std::atomic<int> DeferMs{60};
    std::atomic<int> DeferredRan{0};

protected:
    void RegisterCommands() override {
        Add("ECHO", [this](TqnCommandConnection* c, TqnTcpCommandParams& p) { SendResponse(c, "ECHO", "250 " + p.Params); });
        Add("DATA", [this](TqnCommandConnection* c, TqnTcpCommandParams&) {
            InstallMultiLineHandler(c, std::make_unique<FnCommand>("DATA", [this](TqnCommandConnection* c2, TqnTcpCommandParams& p2) {
                // Leaves block mode from inside the block handler's own dispatch.
                InstallCommandHandler(c2);
                const auto lines = p2.Block->Lines();
                SendResponse(c2, "DATA", "250 " + std::to_string(lines.size()) + ":" + Join(lines));
            }));
            SendResponse(c, "DATA", "354 go");
        });
        Add("ASK", [this](TqnCommandConnection* c, TqnTcpCommandParams&) {
            InstallAnswerHandler(c);
            SendResponse(c, "ASK", "334 ?");
        });
        Add("FAIL", [](TqnCommandConnection*, TqnTcpCommandParams&) { throw std::runtime_error("boom"); });
        Add("REFUSE", [](TqnCommandConnection*, TqnTcpCommandParams& p) {
            throw EqnTcpCommandServerError("REFUSE", "550 refused " + p.Params, 550);
        });
        Add("LIST", [this](TqnCommandConnection* c, TqnTcpCommandParams& p) {
            std::vector<std::string> lines;
            const int count = std::stoi(p.Params);
            for (int i = 0; i < count; ++i) lines.push_back("250-line " + std::to_string(i) + std::string(40, '.'));
            SendMultipleLines(c, std::move(lines), "250 end");
        });
        Add("DOTS", [this](TqnCommandConnection* c, TqnTcpCommandParams& p) {
            SendMultipleLines(c, {"..x", ".", "", "a"}, p.Params);
        });
        Add("LINES", [this](TqnCommandConnection* c, TqnTcpCommandParams& p) {
            auto* recording = dynamic_cast<RecordingConnection*>(c);
            recording->TakeWrites();
            std::vector<std::string> lines;
            std::size_t at = 0;
            while (at < p.Params.size()) {
                const auto comma = std::min(p.Params.find(',', at), p.Params.size());
                lines.emplace_back(std::stoul(p.Params.substr(at, comma - at)), 'x');
                at = comma + 1;
            }
            SendMultipleLines(c, std::move(lines), "250 end");
            std::string sizes;
            for (auto size : recording->TakeWrites()) sizes += (sizes.empty() ? "" : ",") + std::to_string(size);
            SendResponse(c, "LINES", "250 " + sizes);
        });
        Add("HEX", [this](TqnCommandConnection* c, TqnTcpCommandParams& p) {
            std::string hex;
            for (unsigned char byte : p.Params) hex += "0123456789ABCDEF"[byte >> 4], hex += "0123456789ABCDEF"[byte & 15];
            SendResponse(c, "HEX", "250 " + hex);
        });
        auto later = [this](bool AClose) {
            return [this, AClose](TqnCommandConnection* c, TqnTcpCommandParams& p) {
                const std::string reply = "250 later " + p.Params;
                RunAfter(c->shared_from_this(), DeferMs, [this, reply, AClose](const TqnUserConnectionPtr& AConnection) {
                    ++DeferredRan;
                    auto* connection = static_cast<TqnCommandConnection*>(AConnection.get());
                    if (AClose)
                        SendResponseAndClose(connection, "LATER", reply);
                    else
                        SendResponse(connection, "LATER", reply);
                });
            };
        };
        Add("LATER", later(false));
        Add("LATER!", later(true));
        Add("SHUTDOWN", [this](TqnCommandConnection* c, TqnTcpCommandParams&) {
            Stop();
            SendResponse(c, "SHUTDOWN", "221 stopping");
        });
        Add("CLOSE", [](TqnCommandConnection*, TqnTcpCommandParams&) {
            EqnTcpCommandServerError error("CLOSE", "421 closing", 421);
            error.CloseAfterReply = true;
            throw error;
        });
    }

    TqnUserConnectionPtr CreateDefaultConnection() override { return std::make_shared<RecordingConnection>(); }

    void DoReceiveCommand(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) override {
        ++Received;
        TqnTcpCommandServer::DoReceiveCommand(AConnection, AParams);
    }

    void DoProcessCommandError(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams,
                               const std::exception&) override {
        SendResponse(AConnection, AParams.Command, "451 Requested action aborted: unknown server error");
    }

    void DoMaxDataSizeExceeded(TqnCommandConnection* AConnection, bool& AHandled) override {
        if (!HandleOverLong) return;
        AHandled = true;
        InstallCommandHandler(AConnection);
        SendResponse(AConnection, "", "552 Requested action aborted: exceeded storage allocation");
    }

    void DoReadConnection(const TqnUserConnectionPtr& AConnection, TqnStream* AData) override {
        auto* connection = dynamic_cast<TqnCommandConnection*>(AConnection.get());
        if (connection && connection->DataHandler() && connection->DataHandler()->SizeExceeded()) {
            std::int64_t seen = MaxDrainBuffer.load();
            while (AData->Size() > seen && !MaxDrainBuffer.compare_exchange_weak(seen, AData->Size())) {}
        }
        TqnTcpCommandServer::DoReadConnection(AConnection, AData);
    }

private:
    void Add(std::string AName, TqnHandlerFn AFn) {
        Commands().Add(std::make_unique<FnCommand>(std::move(AName), std::move(AFn)));
    }

    void InstallAnswerHandler(TqnCommandConnection* AConnection) {
        InstallLineHandler(AConnection, std::make_unique<FnCommand>("ASK", [this](TqnCommandConnection* c, TqnTcpCommandParams& p) {
            if (p.Params == "more") {
                // Replaces the very handler (and entry) that is running this callback.
                InstallAnswerHandler(c);
                SendResponse(c, "ASK", "334 more");
            } else {
                InstallCommandHandler(c);
                SendResponse(c, "ASK", "250 answer=" + p.Params);
            }
        }));
    }

    std::mutex FLock;
    std::vector<std::string> Errors;
    std::vector<std::string> Responses;
};

class CommandServerTest : public testing::Test {
protected:
    void SetUp() override { FPort = test::StartOnFreePort(FServer); }

    std::unique_ptr<test::LineClient> Connect(int AReceiveBuffer = 0) {
        return std::make_unique<test::LineClient>(FPort, AReceiveBuffer);
    }

    TestCommandServer FServer;
    int FPort = 0;
};

TEST_F(CommandServerTest, FramingOfCommandLines) {
    auto client = Connect();
    // Pipelined in one write: order kept; blank lines run nothing.
    client->Send("ECHO 1\r\n\r\n   \r\nECHO 2\r\necho  3\r\n");
    EXPECT_EQ(client->ReadLine(), "250 1");
    EXPECT_EQ(client->ReadLine(), "250 2");
    EXPECT_EQ(client->ReadLine(), "250  3");  // the second space belongs to the argument

    // Split over reads: runs once, when the line is complete.
    client->SendApart({"ECHO on", "ce\r", "\nECHO after\r\n"});
    EXPECT_EQ(client->ReadLine(), "250 once");
    EXPECT_EQ(client->ReadLine(), "250 after");

    // A bare LF and a lone CR end lines too; NUL bytes become spaces.
    client->Send("ECHO lf\nECHO cr\rECHO a\0b\r\n"s);
    EXPECT_EQ(client->ReadLine(), "250 lf");
    EXPECT_EQ(client->ReadLine(), "250 cr");
    EXPECT_EQ(client->ReadLine(), "250 a b");
}

TEST_F(CommandServerTest, ACommandThatStopsTheServerIsAnsweredAndTheServerStops) {
    auto other = Connect();
    auto client = Connect();
    client->Send("ECHO a\r\n");
    EXPECT_EQ(client->ReadLine(), "250 a");
    // The commands behind it in the same read may run or not; the stop closes the connection.
    client->Send("SHUTDOWN\r\nECHO b\r\n");
    EXPECT_EQ(client->ReadLine(), "221 stopping");
    const std::string next = client->ReadLine();
    EXPECT_TRUE(next == "<closed>" || (next == "250 b" && client->ReadLine() == "<closed>")) << next;
    EXPECT_EQ(other->ReadLine(), "<closed>");
    for (int i = 0; i < 5000 && FServer.Active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(FServer.Active());
    FPort = test::StartOnFreePort(FServer);
    auto again = Connect();
    again->Send("ECHO c\r\n");
    EXPECT_EQ(again->ReadLine(), "250 c");
}

TEST_F(CommandServerTest, ADeferredAnswerHoldsTheCommandsBehindItAndIsDroppedWhenTheClientLeaves) {
    {
        // Pipelined: the ECHO arrived with the LATER but is answered after it.
        auto client = Connect();
        client->Send("LATER a\r\nECHO b\r\n");
        EXPECT_EQ(client->ReadLine(), "250 later a");
        EXPECT_EQ(client->ReadLine(), "250 b");
        client->Send("LATER c\r\n");
        client->Send("ECHO d\r\n");  // arrives while the answer is deferred
        EXPECT_EQ(client->ReadLine(), "250 later c");
        EXPECT_EQ(client->ReadLine(), "250 d");
        // The deferred action may close the connection after its reply.
        client->Send("LATER! e\r\nECHO f\r\n");
        EXPECT_EQ(client->ReadLine(), "250 later e");
        EXPECT_EQ(client->ReadLine(), "<closed>");
    }
    EXPECT_EQ(FServer.DeferredRan, 3);
    // Closed before the delay passed (a reset is seen even while input is held): the action
    // never runs.
    FServer.DeferMs = 300;
    auto client = Connect();
    client->Send("LATER g\r\n");
    for (int i = 0; i < 500 && FServer.Received < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client->Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(FServer.DeferredRan, 3);
}

TEST_F(CommandServerTest, DataBlocks) {
    auto client = Connect();
    client->Send("DATA\r\n");
    EXPECT_EQ(client->ReadLine(), "354 go");
    // Terminator split over two reads; stuffed dots removed, empty lines kept.
    client->SendApart({"..two\r\n.x\r\n\r\nlast\r\n.", "\r\n"});
    EXPECT_EQ(client->ReadLine(), "250 4:.two|x||last");

    client->Send("DATA\r\n");
    EXPECT_EQ(client->ReadLine(), "354 go");
    client->Send(".\r\n");
    EXPECT_EQ(client->ReadLine(), "250 0:");
    client->Send("ECHO back in command mode\r\n");
    EXPECT_EQ(client->ReadLine(), "250 back in command mode");
}

TEST_F(CommandServerTest, LineExchangeReplacesItsHandlerFromInsideItsCallback) {
    auto client = Connect();
    client->Send("ASK\r\n");
    EXPECT_EQ(client->ReadLine(), "334 ?");
    for (int i = 0; i < 20; ++i) {
        client->Send("more\r\n");
        EXPECT_EQ(client->ReadLine(), "334 more");
    }
    client->SendApart({"final", "\n", "\r\n"});  // only CR LF ends an exchange line
    EXPECT_EQ(client->ReadLine(), "250 answer=final\n");
    client->Send("ECHO done\r\n");
    EXPECT_EQ(client->ReadLine(), "250 done");
}

TEST_F(CommandServerTest, ErrorsBecomeReplies) {
    auto client = Connect();
    // A command-server error is the reply and the connection stays; an unknown word gets
    // no reply at all with the default custom entry.
    client->Send("REFUSE it\r\nUNKNOWN\r\nECHO still here\r\n");
    EXPECT_EQ(client->ReadLine(), "550 refused it");
    EXPECT_EQ(client->ReadLine(), "250 still here");
    EXPECT_EQ(FServer.ResponsesSeen(),
              (std::vector<std::string>{"REFUSE>550 refused it", "ECHO>250 still here"}));

    // Any other exception: 451, the rest of that read does not run, the connection closes.
    const int before = FServer.Received.load();
    client->Send("FAIL\r\nECHO never\r\n");
    EXPECT_EQ(client->ReadLine(), "451 Requested action aborted: unknown server error");
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(FServer.Received.load(), before + 1);
    const auto errors = FServer.ErrorsSeen();
    EXPECT_NE(std::find(errors.begin(), errors.end(), "boom"), errors.end());
}

TEST_F(CommandServerTest, ErrorWithCloseAfterReplyClosesOnceSent) {
    auto client = Connect();
    client->Send("CLOSE\r\n");
    EXPECT_EQ(client->ReadLine(), "421 closing");
    EXPECT_TRUE(client->WaitClosed());
}

TEST_F(CommandServerTest, CharSetDecodesCommandsAndEncodesReplies) {
    FServer.SetCharSet("koi8-r");
    auto client = Connect();
    client->Send("HEX \xE1\r\nECHO \xE1\r\n");
    EXPECT_EQ(client->ReadLine(), "250 C0");     // koi8-r E1 is text byte C0
    EXPECT_EQ(client->ReadLine(), "250 \xE1");  // and goes back as E1
}

TEST_F(CommandServerTest, OverLongBlockDrainsAndTheConnectionGoesOn) {
    FServer.SetMaxDataSize(1000);
    auto client = Connect();
    client->Send("DATA\r\n");
    EXPECT_EQ(client->ReadLine(), "354 go");
    const std::string chunk = std::string(32 * 1024 - 2, 'x') + "\r\n";
    const int chunks = 128;  // 4 MB
    client->Send(chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server passes the limit
    for (int i = 1; i < chunks; ++i) {
        client->Send(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client->Send(".\r\n");
    EXPECT_EQ(client->ReadLine(), "552 Requested action aborted: exceeded storage allocation");
    // Once past the limit the buffer held the few kept bytes plus what one read brought,
    // never the block (which would be the whole 4 MB).
    EXPECT_GT(FServer.MaxDrainBuffer.load(), 0);
    EXPECT_LT(FServer.MaxDrainBuffer.load(), chunks * static_cast<std::int64_t>(chunk.size()) / 2);

    client->Send("ECHO usable\r\n");
    EXPECT_EQ(client->ReadLine(), "250 usable");
    client->Send("DATA\r\n");
    EXPECT_EQ(client->ReadLine(), "354 go");
    client->Send("small\r\n.\r\n");
    EXPECT_EQ(client->ReadLine(), "250 1:small");
}

// Each command line is a unit of its own: the one past the limit is answered once and the
// lines around it run; the rest of an over-long line never runs, whatever reads it spans.
TEST_F(CommandServerTest, OverLongCommandLineIsDroppedAndTheOthersRun) {
    FServer.SetMaxDataSize(10);
    auto client = Connect();
    client->Send("ECHO 1\r\nECHO 0123456789\r\nECHO 3\r\n");
    EXPECT_EQ(client->ReadLine(), "250 1");
    EXPECT_EQ(client->ReadLine(), "552 Requested action aborted: exceeded storage allocation");
    EXPECT_EQ(client->ReadLine(), "250 3");
    client->SendApart({"ECHO 0123456789", "ECHO smuggled", "\r\nECHO 4\r\n"});
    EXPECT_EQ(client->ReadLine(), "552 Requested action aborted: exceeded storage allocation");
    EXPECT_EQ(client->ReadLine(), "250 4");
}

// One write holding several units for different handlers: every unit ends at its first
// terminator and what follows goes to the handler its command installed.
TEST_F(CommandServerTest, EachUnitEndsAtItsFirstTerminator) {
    auto client = Connect();
    // "." right behind a terminator is a command line again (unknown here: no reply).
    client->Send("DATA\r\nx\r\n.\r\n.\r\nDATA\r\n..\r\n.\r\nASK\r\nmore\r\nlast\r\nECHO after\r\n");
    for (const char* expected : {"354 go", "250 1:x", "354 go", "250 1:.", "334 ?", "334 more", "250 answer=last",
                                 "250 after"})
        EXPECT_EQ(client->ReadLine(), expected);
}

// Units beyond one round's bound stay in the buffer and run in the next rounds, in order,
// although no further bytes arrive.
TEST_F(CommandServerTest, UnitsBeyondTheRoundBoundRunInLaterRounds) {
    FServer.SetMaxUnitsPerRound(2);
    auto client = Connect();
    std::string burst;
    for (int i = 0; i < 9; ++i) burst += "ECHO " + std::to_string(i) + "\r\n";
    client->Send(burst + "DATA\r\na\r\n.\r\nECHO end\r\n");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(client->ReadLine(), "250 " + std::to_string(i));
    EXPECT_EQ(client->ReadLine(), "354 go");
    EXPECT_EQ(client->ReadLine(), "250 1:a");
    EXPECT_EQ(client->ReadLine(), "250 end");
}

// Nobody handles the passed limit: the connection closes and the error is reported.
TEST_F(CommandServerTest, UnhandledOverLongInputClosesAndReports) {
    FServer.SetMaxDataSize(10);
    FServer.HandleOverLong = false;
    auto client = Connect();
    client->Send("ECHO 0123456789\r\n");
    EXPECT_TRUE(client->WaitClosed());
    // The report may follow the close.
    auto errors = FServer.ErrorsSeen();
    for (int i = 0; i < 500 && errors.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        errors = FServer.ErrorsSeen();
    }
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Data size limit is exceeded"), errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(), "limit -350 []"), errors.end());
}

TEST_F(CommandServerTest, LargeMultiLineReplyReachesASlowReaderInOrder) {
    auto client = Connect(16 * 1024);
    const int count = 100000;  // about 6 MB, far beyond both socket buffers
    // The replies of the pipelined commands wait behind the pending one instead of cutting
    // into it.
    client->Send("LIST " + std::to_string(count) + "\r\nDOTS 250 ok\r\nECHO after\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server meets a full socket
    for (int i = 0; i < count; ++i) {
        const std::string line = client->ReadLine();
        ASSERT_EQ(line, "250-line " + std::to_string(i) + std::string(40, '.'));
        if (i % 20000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(client->ReadLine(), "250 end");
    for (const char* expected : {"..x", ".", "", "a", "250 ok"}) EXPECT_EQ(client->ReadLine(), expected);
    EXPECT_EQ(client->ReadLine(), "250 after");
}

TEST_F(CommandServerTest, MultiLineRepliesAreCutIntoBatches) {
    FServer.SetBatchSize(100);
    auto client = Connect();
    struct Case {
        const char* Lengths;
        const char* Writes;
    };
    const Case cases[] = {
        {"20,20,20,100,20,20", "66,102,53"},  // a line of exactly BatchSize goes alone
        {"20,200,20,20", "277"},              // after an over-long line the rest goes at once
        {"20,20", "53"},                      // the last line joins the batch it fits in
        {"98", "100,9"},                      // and goes alone when it does not
        {"", "9"},  // no lines: only the last line
    };
    for (const auto& c : cases) {
        client->Send("LINES "s + c.Lengths + "\r\n");  // "LINES" alone when empty (trimmed)
        std::string line;
        while ((line = client->ReadLine()) != "250 end") ASSERT_EQ(line.find_first_not_of('x'), std::string::npos) << line;
        EXPECT_EQ(client->ReadLine(), "250 "s + c.Writes) << c.Lengths;
    }
}

TEST_F(CommandServerTest, DotTerminatedMultiLineReplyIsStuffed) {
    auto client = Connect();
    client->Send("DOTS .\r\nDOTS 250 ok\r\n");
    for (const char* expected : {"...x", "..", "", "a", "."}) EXPECT_EQ(client->ReadLine(), expected);
    for (const char* expected : {"..x", ".", "", "a", "250 ok"}) EXPECT_EQ(client->ReadLine(), expected);
}

}  // namespace
}  // namespace qn
