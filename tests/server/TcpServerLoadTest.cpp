#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "TcpTestSupport.h"

using namespace qn;
using namespace qn::test;

TEST(TcpServerLoad, TwoThousandConcurrentConnectionsExchangeLinesWithoutLeaks) {
    constexpr int kThreads = 8, kPerThread = 250, kRounds = 3;
    RaiseOpenFileLimit(20000);

    ConnectionCounters counters;
    {
        EchoServer server;
        server.Counters = &counters;
        server.SetMaxConnectionQueue(4096);
        TqnServerLimits limits;
        limits.MaxConnections = 0;  // more than the default allows
        server.SetLimits(limits);
        StartOnFreePort(server);

        std::atomic<int> failures{0}, completed{0};
        std::atomic<int> connected{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<std::unique_ptr<TestClient>> clients;
                for (int i = 0; i < kPerThread; ++i) {
                    auto client = std::make_unique<TestClient>();
                    if (!client->Connect(server.Port())) {
                        ++failures;
                        return;
                    }
                    clients.push_back(std::move(client));
                }
                ++connected;
                // Everyone holds all connections open before the exchange starts.
                while (connected < kThreads && failures == 0) std::this_thread::sleep_for(1ms);
                for (int round = 0; round < kRounds; ++round) {
                    for (int i = 0; i < kPerThread; ++i) {
                        if (!clients[i]->Send("line " + std::to_string(t) + "/" + std::to_string(i) + "/" +
                                              std::to_string(round) + "\r\n")) {
                            ++failures;
                        }
                    }
                    for (int i = 0; i < kPerThread; ++i) {
                        std::string expected = "line " + std::to_string(t) + "/" + std::to_string(i) + "/" +
                                               std::to_string(round) + "\r\n";
                        if (!clients[i]->ReadUntil(expected, 30s)) ++failures;
                    }
                }
                for (auto& client : clients) {
                    if (client->Received.size() > 0) ++completed;
                    client->Close();
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(completed.load(), kThreads * kPerThread);

        auto deadline = Clock::now() + 30s;
        while (server.ConnectionCount() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(server.ConnectionCount(), 0);
        EXPECT_TRUE(server.Events.WaitForCount("close", kThreads * kPerThread, 30s));
        for (auto& e : server.Events.Entries()) EXPECT_NE(e.rfind("error:", 0), 0u) << e;
        server.Stop();
        EXPECT_EQ(server.Events.Count("close"), static_cast<size_t>(kThreads * kPerThread));
        EXPECT_EQ(server.Events.Count("accept"), static_cast<size_t>(kThreads * kPerThread));
    }
    EXPECT_EQ(counters.Created.load(), kThreads * kPerThread);
    EXPECT_EQ(counters.Destroyed.load(), counters.Created.load());
}

namespace {

// Close events per connection, keyed by the connection's key in its server (never reused).
class CloseTally {
public:
    void Accepted(const TqnUserConnectionPtr& AConnection) {
        std::lock_guard l(FLock);
        FAccepted.push_back(AConnection);
        FCloses.emplace(AConnection->NotificationKey(), 0);
    }
    void Closed(const TqnUserConnectionPtr& AConnection) {
        std::lock_guard l(FLock);
        ++FCloses[AConnection->NotificationKey()];
    }
    std::vector<TqnUserConnectionPtr> TakeAccepted() {
        std::lock_guard l(FLock);
        return std::exchange(FAccepted, {});
    }
    // Connections whose close count is not exactly one.
    std::vector<std::string> Anomalies() const {
        std::lock_guard l(FLock);
        std::vector<std::string> result;
        for (auto& [key, count] : FCloses)
            if (count != 1) result.push_back(std::to_string(key) + " closed " + std::to_string(count) + " times");
        return result;
    }
    size_t Total() const {
        std::lock_guard l(FLock);
        size_t n = 0;
        for (auto& entry : FCloses) n += static_cast<size_t>(entry.second);
        return n;
    }
    size_t Known() const {
        std::lock_guard l(FLock);
        return FCloses.size();
    }

private:
    mutable std::mutex FLock;
    std::vector<TqnUserConnectionPtr> FAccepted;
    std::map<std::uint64_t, int> FCloses;
};

}  // namespace

// A peer reset (listener), a close after the reply (worker) and CloseConnection from another
// thread all race for the same connections; each must be closed, and reported, exactly once.
// Stop then races with clients still sending.
TEST(TcpServerLoad, RacingClosePathsReportEachConnectionOnceAndFreeIt) {
    constexpr int kClients = 400, kBusyClients = 64;
    RaiseOpenFileLimit(4096);
    ConnectionCounters counters;
    {
        CloseTally tally;  // outlives the server, whose handlers use it
        EchoServer server;
        server.Counters = &counters;
        server.Echo = false;
        server.SetMaxConnectionQueue(1024);
        server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, bool&) {
            tally.Accepted(AConnection);
        };
        server.OnCloseConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection) {
            tally.Closed(AConnection);
        };
        server.OnReadConnection = [](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, TqnStream* AData) {
            if (static_cast<TqnMemoryStream*>(AData)->ToString().find("quit") == std::string::npos) return;
            TqnMemoryStream bye("bye\r\n");
            AConnection->WriteDataAndClose(&bye);
        };
        StartOnFreePort(server);

        std::atomic<bool> clientsDone{false};
        std::thread closer([&] {
            // Closes whatever was accepted, as an application thread would.
            while (!clientsDone) {
                for (auto& connection : tally.TakeAccepted()) {
                    try {
                        server.CloseConnection(connection);
                    } catch (const EqnSocketError&) {
                        // The peer may have reset the socket under the goodbye.
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        std::vector<std::thread> clients;
        std::atomic<int> connectFailures{0};
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&, t] {
                for (int i = t; i < kClients; i += 4) {
                    TestClient client;
                    if (!client.Connect(server.Port())) {
                        ++connectFailures;
                        continue;
                    }
                    client.Send("quit\r\n");
                    if (i % 2 == 0) {
                        linger hard{1, 0};  // reset instead of an orderly close
                        ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    } else {
                        client.WaitClosed(5s);
                    }
                }
            });
        }
        for (auto& thread : clients) thread.join();
        EXPECT_EQ(connectFailures.load(), 0);
        auto deadline = Clock::now() + 20s;
        while ((server.ConnectionCount() > 0 || tally.Total() < tally.Known()) && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        clientsDone = true;
        closer.join();
        EXPECT_EQ(server.ConnectionCount(), 0);
        EXPECT_EQ(tally.Known(), static_cast<size_t>(kClients));
        EXPECT_EQ(tally.Anomalies(), std::vector<std::string>{});

        // Stop while clients keep sending: every connection still open closes once, and
        // OnStop comes after the last close.
        std::atomic<bool> sending{true};
        std::atomic<int> opened{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&] {
                std::vector<std::unique_ptr<TestClient>> mine;
                for (int i = 0; i < kBusyClients / 4; ++i) {
                    auto client = std::make_unique<TestClient>();
                    if (client->Connect(server.Port())) ++opened;
                    mine.push_back(std::move(client));
                }
                while (sending)
                    for (auto& client : mine) client->Send("data ");
            });
        }
        deadline = Clock::now() + 10s;
        while (tally.Known() < kClients + kBusyClients && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        server.Stop();
        EXPECT_EQ(server.Events.Entries().back(), "stop");
        const size_t closesAtStop = tally.Total();
        sending = false;
        for (auto& thread : senders) thread.join();
        EXPECT_EQ(opened.load(), kBusyClients);
        EXPECT_EQ(tally.Known(), static_cast<size_t>(kClients + kBusyClients));
        EXPECT_EQ(tally.Anomalies(), std::vector<std::string>{});
        EXPECT_EQ(tally.Total(), closesAtStop) << "a close was reported after OnStop";
        EXPECT_EQ(server.Events.Count("stop"), 1u);
    }
    EXPECT_EQ(counters.Created.load(), kClients + kBusyClients);
    EXPECT_EQ(counters.Destroyed.load(), counters.Created.load());
}

namespace {

// Lowers the descriptor limit and fills the table up to AFree free descriptors; restores both
// however the test ends.
struct DescriptorShortage {
    rlimit Saved{};
    std::vector<int> Fillers;
    explicit DescriptorShortage(int AFree) {
        ::getrlimit(RLIMIT_NOFILE, &Saved);
        rlimit lowered = Saved;
        lowered.rlim_cur = std::min<rlim_t>(Saved.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) Fillers.push_back(fd);
        for (int i = 0; i < AFree && !Fillers.empty(); ++i) {
            ::close(Fillers.back());
            Fillers.pop_back();
        }
    }
    ~DescriptorShortage() {
        for (int fd : Fillers) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &Saved);
    }
};

}  // namespace

// Out of descriptors, a waiting client keeps the listening socket readable; the listener must
// back off instead of failing in a tight loop, and serve the client once a descriptor is free.
TEST(TcpServerLoad, OutOfDescriptorsTheListenerBacksOffAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
    // The undefined-behaviour checks that come with this build open a pipe to probe memory;
    // with no descriptor left they report false type errors.
    GTEST_SKIP() << "needs descriptors for the sanitizer runtime";
#endif
    EchoServer server;
    StartOnFreePort(server);
    constexpr int kPairs = 3;
    std::vector<std::unique_ptr<TestClient>> clients;
    {
        DescriptorShortage shortage(2 * kPairs + 1);  // the last client's own socket is the last one
        for (int i = 0; i <= kPairs; ++i) {
            auto client = std::make_unique<TestClient>();
            ASSERT_TRUE(client->Connect(server.Port())) << i;
            clients.push_back(std::move(client));
            if (i < kPairs) {
                ASSERT_TRUE(server.Events.WaitForCount("accept", static_cast<size_t>(i + 1))) << i;
            }
        }
        // The last client waits in the backlog while every accept fails.
        std::this_thread::sleep_for(1s);
        size_t errors = 0;
        for (auto& e : server.Events.Entries()) errors += e.rfind("error:", 0) == 0;
        EXPECT_GE(errors, 1u);
        EXPECT_LE(errors, 30u) << "the listener spins on a client it cannot accept";
        EXPECT_EQ(server.Events.Count("accept"), static_cast<size_t>(kPairs));

        clients.front()->Close();  // frees a descriptor on both sides
        ASSERT_TRUE(clients.back()->Send("late\r\n"));
        EXPECT_TRUE(clients.back()->ReadUntil("late\r\n"));
    }
    EXPECT_EQ(server.Events.Count("accept"), static_cast<size_t>(kPairs + 1));
}
