#include <gtest/gtest.h>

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
    }
    EXPECT_EQ(counters.Created.load(), kThreads * kPerThread);
    EXPECT_EQ(counters.Destroyed.load(), counters.Created.load());
}
