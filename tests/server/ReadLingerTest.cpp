#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TcpTestSupport.h"
#include "platform/TickCount.h"

using namespace qn;
using namespace qn::test;

namespace {

constexpr int kLongLinger = 100000;  // the longest a worker waits: every exchange below fits in it

// An echo server that counts the read items the listener queues and can move its clock.
struct LingerServer : EchoServer {
    std::atomic<int> ReadItems{0};
    std::atomic<std::uint32_t> ClockOffset{0};
    explicit LingerServer(int ALinger) {
        TqnServerLimits limits;
        limits.ReadLingerMicroseconds = ALinger;
        SetLimits(limits);
        SetClock([this] { return GetTickCount() + ClockOffset.load(); });
        ThreadPool().OnQueueWorkItem = [this](TqnThreadPool*, TqnWorkItem* AItem) {
            auto* item = dynamic_cast<TqnTcpServerWorkItem*>(AItem);
            if (item && item->Kind == TqnTcpServerWorkItem::cKindRead) ++ReadItems;
        };
    }
    ~LingerServer() override { Stop(); }

    // One connected client that has had its first exchange: its worker now waits on it.
    void Exchange(TestClient& AClient, const std::string& AText) {
        ASSERT_TRUE(AClient.Send(AText));
        ASSERT_TRUE(AClient.ReadUntil(AText));
    }
};

TEST(TcpServerReadLinger, ExchangesInARowStayOnTheirWorkerInOrder) {
    struct Case {
        int Linger;
        int MinItems, MaxItems;  // read items the listener queued for ten exchanges
    };
    // A loaded machine may let a client take longer than the wait now and then. With the
    // wait, even the first exchange may be read by the worker of the accept's write round.
    const Case cases[] = {{0, 10, 10}, {kLongLinger, 0, 3}};
    for (const auto& c : cases) {
        LingerServer server(c.Linger);
        StartOnFreePort(server);
        TestClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        std::string expected;
        for (int i = 0; i < 10; ++i) {
            const std::string text = "ping" + std::to_string(i) + ";";
            expected += text;
            server.Exchange(client, text);
        }
        EXPECT_EQ(client.Received, expected) << c.Linger;
        EXPECT_GE(server.ReadItems.load(), c.MinItems) << c.Linger;
        EXPECT_LE(server.ReadItems.load(), c.MaxItems) << c.Linger;
        EXPECT_EQ(server.Events.Count("close"), 0u);
    }
}

// While a worker waits on its connection, the lock is free: time-outs, closes from either
// side and a stop act at once, each closing the connection once and reporting no error.
TEST(TcpServerReadLinger, AWaitingWorkerLetsTimeOutsClosesAndStopsThrough) {
    enum class End { SessionLimit, ServerClose, ClientClose, ClientReset, Stop };
    for (End end : {End::SessionLimit, End::ServerClose, End::ClientClose, End::ClientReset, End::Stop}) {
        SCOPED_TRACE(static_cast<int>(end));
        LingerServer server(kLongLinger);
        TqnServerLimits limits = server.Limits();
        limits.MaxSessionTime = 60000;
        server.SetLimits(limits);
        TqnUserConnectionPtr connection;
        server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, bool&) {
            connection = AConnection;
        };
        StartOnFreePort(server);
        TestClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        ASSERT_TRUE(server.Events.WaitForCount("accept", 1));
        server.Exchange(client, "hello;");
        const auto start = Clock::now();
        switch (end) {
            case End::SessionLimit:
                server.ClockOffset = 120000;
                server.CheckTimeOutsNow();
                break;
            case End::ServerClose: server.CloseConnection(connection); break;
            case End::ClientClose: client.Close(); break;
            case End::ClientReset: {
                linger hard{1, 0};  // close with a reset
                ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                client.Close();
                break;
            }
            case End::Stop: server.Stop(); break;
        }
        ASSERT_TRUE(server.Events.WaitForCount("close", 1));
        if (client.Fd() >= 0) {
            EXPECT_TRUE(client.WaitClosed());
        }
        EXPECT_LT(MsSince(start), 2000);
        server.Stop();
        EXPECT_EQ(server.Events.Count("close"), 1u);
        for (const auto& event : server.Events.Entries()) {
            EXPECT_NE(event.rfind("error:", 0), 0u) << event;
        }
        EXPECT_LE(server.ReadItems.load(), 1);  // nothing was handed to the listener meanwhile
        connection.reset();
    }
}

// A new connection has one work item until its client speaks, the write notification of the
// accept: it still raises OnWriteConnection, then its worker takes the client's first input
// itself (read interest was never on at the listener) or, without the wait, turns reading on.
TEST(TcpServerReadLinger, TheFirstInputOfANewConnectionNeedsNoRoundThroughTheListener) {
    for (int linger : {kLongLinger, 0}) {
        SCOPED_TRACE(linger);
        LingerServer server(linger);
        std::atomic<int> writes{0};
        server.OnWriteConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&) { ++writes; };
        StartOnFreePort(server);
        for (bool waitFirst : {false, true}) {
            // The previous client's close has been read.
            ASSERT_TRUE(server.Events.WaitForCount("close", waitFirst ? 1 : 0));
            const int before = server.ReadItems.load();
            TestClient client;
            ASSERT_TRUE(client.Connect(server.Port()));
            // Sent before or after the write round has started waiting.
            if (waitFirst) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            server.Exchange(client, "hello;");
            if (linger == 0) EXPECT_EQ(server.ReadItems.load() - before, 1);
            else EXPECT_LE(server.ReadItems.load() - before, 1);  // 0 unless the machine stalls
        }
        EXPECT_EQ(writes.load(), 2);
    }
}

// Input that arrives in pieces within the wait is read by the waiting worker as it comes.
TEST(TcpServerReadLinger, PiecesOfOneLineArriveThroughTheWaitingWorker) {
    LingerServer server(kLongLinger);
    server.Echo = false;
    StartOnFreePort(server);
    TestClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    for (const char* piece : {"ab", "cd", "ef"}) {
        ASSERT_TRUE(client.Send(piece));
        ASSERT_TRUE(server.Events.WaitForCount(std::string("read:") + piece, 1));
    }
    EXPECT_LE(server.ReadItems.load(), 2);
}

}  // namespace
