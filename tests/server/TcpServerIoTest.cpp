#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "TcpTestSupport.h"
#include "platform/TickCount.h"

using namespace qn;
using namespace qn::test;

namespace {

// Writes the offset into the text every 1000 bytes, so lost, repeated or swapped blocks change the
// result. Pattern('a', 2500) has "0", "1000" and "2000" at those offsets and 'a' elsewhere.
std::string Pattern(char ATag, size_t ASize) {
    std::string text(ASize, ATag);
    for (size_t i = 0; i < ASize; i += 1000) {
        auto mark = std::to_string(i);
        // The last mark is cut to the space left, which keeps the size exact: with ASize 1002 the
        // mark at 1000 becomes "10".
        text.replace(i, std::min(mark.size(), ASize - i), mark.substr(0, ASize - i));
    }
    return text;
}

// Reads everything until the server closes or ATotal bytes arrived, pausing between reads
// like a slow peer.
std::string ReadSlowly(int AFd, size_t ATotal, bool AUntilClose) {
    std::string received;
    char buffer[16384];
    auto deadline = Clock::now() + 30s;
    // With AUntilClose the byte count is ignored, so surplus bytes show up too. After 30 seconds
    // the loop gives up and returns what it has; callers must check the size.
    while ((AUntilClose || received.size() < ATotal) && Clock::now() < deadline) {
        pollfd p{AFd, POLLIN, 0};
        // A quiet second or an interrupted poll leads back to the deadline check instead of
        // blocking in recv.
        if (::poll(&p, 1, 1000) <= 0) continue;
        auto r = ::recv(AFd, buffer, sizeof buffer, 0);
        if (r <= 0) break;
        received.append(buffer, static_cast<size_t>(r));
        std::this_thread::sleep_for(1ms);
    }
    return received;
}

// Counts the write items queued on the pool, and through LocalCounters the writes that would have
// blocked. Echo is off, so the client receives just what the test's handlers write.
struct SlowReaderServer : EchoServer {
    std::atomic<int> WriteItems{0};
    ConnectionCounters LocalCounters;
    SlowReaderServer() {
        Counters = &LocalCounters;
        Echo = false;
        ThreadPool().OnQueueWorkItem = [this](TqnThreadPool*, TqnWorkItem* AItem) {
            auto* item = dynamic_cast<TqnTcpServerWorkItem*>(AItem);
            if (item && item->Kind == TqnTcpServerWorkItem::cKindWrite) ++WriteItems;
        };
    }
    // Must stop here: WriteItems and LocalCounters are destroyed before the base destructor runs,
    // while server threads could still be using them.
    ~SlowReaderServer() override { Stop(); }
};

}  // namespace

// Writes 3 MiB from the accept handler, which cannot fit, then 1 MiB from the read handler. The
// second block must queue behind the unsent rest of the first.
TEST(TcpServerOutput, BlockedOutputLeavesInOrderAheadOfLaterDataWithoutAWriteLoop) {
    SlowReaderServer server;
    const std::string first = Pattern('a', 3 << 20), second = Pattern('b', 1 << 20);
    std::atomic<bool> firstBlocked{false};
    server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, bool&) {
        int small = 32768;  // no send-buffer autotuning: the socket must fill up
        ::setsockopt(AConnection->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        TqnMemoryStream data(first);
        // WriteData returning false is taken as the sign that part of the data could not leave
        // yet.
        firstBlocked = !AConnection->WriteData(&data);
    };
    server.OnReadConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, TqnStream*) {
        TqnMemoryStream data(second);
        AConnection->WriteData(&data);
    };
    StartOnFreePort(server);

    TestClient client;
    ASSERT_TRUE(client.Connect(server.Port(), false, 32768));
    ASSERT_TRUE(server.Events.WaitForCount("accept", 1));
    // Any input will do; it makes the read handler write the second block.
    ASSERT_TRUE(client.Send("more"));
    ASSERT_TRUE(server.Events.WaitFor([](auto& AEntries) {
        for (auto& e : AEntries) if (e.rfind("read:", 0) == 0) return true;
        return false;
    }));
    std::string received = ReadSlowly(client.Fd(), first.size() + second.size(), false);
    EXPECT_TRUE(firstBlocked);
    ASSERT_EQ(received.size(), first.size() + second.size());
    // Comparing to a bool keeps gtest from printing two 4 MiB strings on a mismatch.
    EXPECT_TRUE(received == first + second) << "output reordered or damaged";

    // Ten would-blocks allow at most eleven write items. A server that requeued itself while the
    // socket was still full would go far beyond that.
    const int wouldBlocks = server.LocalCounters.WouldBlocks.load();
    EXPECT_GT(wouldBlocks, 0);
    // One write round after accept, and at most one per would-block.
    EXPECT_LE(server.WriteItems.load(), wouldBlocks + 1);
}

TEST(TcpServerOutput, CloseAfterWriteWaitsUntilTheOutputHasLeft) {
    SlowReaderServer server;
    const std::string reply = Pattern('q', 2 << 20);
    server.OnReadConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, TqnStream*) {
        int small = 32768;
        ::setsockopt(AConnection->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        TqnMemoryStream data(reply);
        AConnection->WriteDataAndClose(&data);
    };
    StartOnFreePort(server);
    TestClient client;
    ASSERT_TRUE(client.Connect(server.Port(), false, 32768));
    ASSERT_TRUE(client.Send("quit"));
    // Reads until the close, so a connection closed before the 2 MiB have left shows as a short
    // result.
    std::string received = ReadSlowly(client.Fd(), reply.size(), true);
    EXPECT_EQ(received.size(), reply.size());
    EXPECT_TRUE(received == reply);
    EXPECT_GT(server.LocalCounters.WouldBlocks.load(), 0);
    ASSERT_TRUE(server.Events.WaitForCount("close", 1));
    EXPECT_EQ(server.ConnectionCount(), 0);
}

namespace {

// An echo server whose clock the test moves on: idle time-outs of seconds without the wait.
struct ClockedEchoServer : EchoServer {
    std::atomic<std::uint32_t> Offset{0};
    ClockedEchoServer() { SetClock([this] { return GetTickCount() + Offset.load(); }); }
    ~ClockedEchoServer() override { Stop(); }
    // AMs pass at once, and the listener looks at every connection.
    void Advance(std::uint32_t AMs) {
        Offset += AMs;
        CheckTimeOutsNow();
    }
    // A client whose connection has had its first rounds: nothing stamps it before it speaks.
    static void Settle(TestClient& AClient) {
        ASSERT_TRUE(AClient.Send("hello"));
        ASSERT_TRUE(AClient.ReadUntil("hello"));
    }
};

}  // namespace

TEST(TcpServerIdle, IdleClientsCloseAfterTheirOwnTimeOutOnTheListener) {
    ClockedEchoServer server;
    server.SetSessionTimeOut(5000);
    server.SetSessionTimeOut(3000);  // ignored
    ASSERT_EQ(server.SessionTimeOut(), 5000);
    std::mutex lock;
    std::thread::id acceptThread, closeThread;
    server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&, bool&) {
        std::lock_guard l(lock);
        acceptThread = std::this_thread::get_id();
    };
    server.OnCloseConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&) {
        std::lock_guard l(lock);
        closeThread = std::this_thread::get_id();
    };
    StartOnFreePort(server);

    TestClient first, second;
    ASSERT_TRUE(first.Connect(server.Port()));
    ClockedEchoServer::Settle(first);
    server.Offset += 2000;
    ASSERT_TRUE(second.Connect(server.Port()));
    ClockedEchoServer::Settle(second);
    server.Advance(2000);  // idle 4 s and 2 s
    EXPECT_FALSE(first.WaitClosed(100ms));
    server.Advance(1100);  // 5.1 s and 3.1 s
    EXPECT_TRUE(first.WaitClosed(1s));
    EXPECT_FALSE(second.WaitClosed(100ms));
    // Not due yet when the listener looks: its timer, set again for what is left of the second
    // client's time (under 900 ms), closes it. Set for the same due time before the clock
    // moved on, the timer would wait about 3 s.
    server.Advance(1000);
    EXPECT_TRUE(second.WaitClosed(1500ms));
    ASSERT_TRUE(server.Events.WaitForCount("close", 2));
    std::lock_guard l(lock);
    EXPECT_EQ(closeThread, acceptThread);  // both on the listener thread
}

TEST(TcpServerIdle, ZeroTimeOutKeepsIdleClients) {
    ClockedEchoServer server;
    server.SetSessionTimeOut(0);
    StartOnFreePort(server);
    TestClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ClockedEchoServer::Settle(client);
    server.Advance(30 * 60 * 1000);  // within the longest session
    EXPECT_FALSE(client.WaitClosed(200ms));
    ASSERT_TRUE(client.Send("still here"));
    EXPECT_TRUE(client.ReadUntil("still here"));
    EXPECT_EQ(server.Events.Count("close"), 0u);
}

TEST(TcpServerIdle, ActiveClientsOutliveTheTimeOutWhichCountsFromTheirLastExchange) {
    ClockedEchoServer server;
    server.SetSessionTimeOut(5000);
    StartOnFreePort(server);
    TestClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ClockedEchoServer::Settle(client);
    for (int i = 0; i < 4; ++i) {
        server.Advance(1800);
        ASSERT_TRUE(client.Send("ping" + std::to_string(i)));
        ASSERT_TRUE(client.ReadUntil("ping" + std::to_string(i))) << i;
    }
    server.Advance(4000);
    EXPECT_FALSE(client.WaitClosed(100ms));
    EXPECT_EQ(server.Events.Count("close"), 0u);
    server.Advance(1200);
    EXPECT_TRUE(client.WaitClosed(1s));
}

TEST(TcpServerInput, ReadInterestIsOffWhileAConnectionIsReadAndReturnsForWhatIsLeft) {
    // Declared before the server, which outlives none of its handlers' state.
    std::atomic<bool> reading{false};
    std::atomic<int> readsQueuedMeanwhile{0}, overlapping{0}, readItems{0};
    std::mutex lock;
    std::string delivered;
    EventRecorder slowRead;
    EchoServer server;
    server.Echo = false;
    server.ThreadPool().OnQueueWorkItem = [&](TqnThreadPool*, TqnWorkItem* AItem) {
        auto* item = dynamic_cast<TqnTcpServerWorkItem*>(AItem);
        if (!item || item->Kind != TqnTcpServerWorkItem::cKindRead) return;
        ++readItems;
        if (reading) ++readsQueuedMeanwhile;
    };
    server.OnReadConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&, TqnStream* AData) {
        // exchange returns the previous value, so true means another read handler was still
        // inside.
        if (reading.exchange(true)) ++overlapping;
        {
            std::lock_guard l(lock);
            delivered += static_cast<TqnMemoryStream*>(AData)->ToString();
        }
        // Just the first read is slow. Its 400 ms cover the burst below, which takes roughly 100
        // ms to send.
        if (slowRead.Count("first") == 0) {
            slowRead.Add("first");
            std::this_thread::sleep_for(400ms);
        }
        reading = false;
    };
    StartOnFreePort(server);
    TestClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(client.Send("start;"));
    ASSERT_TRUE(slowRead.WaitForCount("first", 1));
    // A burst while the first read is still being handled: every chunk makes the socket
    // readable again, yet no further read may be queued until the round is over.
    std::string burst;
    for (int i = 0; i < 20; ++i) {
        std::string chunk = "chunk" + std::to_string(i) + ";";
        burst += chunk;
        ASSERT_TRUE(client.Send(chunk));
        std::this_thread::sleep_for(5ms);
    }
    auto deadline = Clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard l(lock);
            // The 6 is the length of "start;". Leaving the loop releases this lock, so it can be
            // taken again below.
            if (delivered.size() >= burst.size() + 6 || Clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    std::lock_guard l(lock);
    EXPECT_EQ(delivered, "start;" + burst) << "the data left after the round was not read, or came out of order";
    EXPECT_EQ(readsQueuedMeanwhile.load(), 0);
    EXPECT_EQ(overlapping.load(), 0);
    // The burst is 150 bytes, so one read after the first can collect it; the limit of 3 leaves
    // room for one more round.
    EXPECT_LE(readItems.load(), 3);
}
