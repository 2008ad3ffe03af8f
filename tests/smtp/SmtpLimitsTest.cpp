// What one client may cost the server: unsent output, worker time, connection time and
// connection count, each bounded and each ended with the 421 line where a peer can read it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InProcessServer.h"
#include "SmtpTestSupport.h"
#include "platform/TickCount.h"
#include "tests/support/LoopbackSocket.h"

namespace qn::smtptest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

const std::string kGoodbye = "421 mx.test Service not available, closing transmission channel";

// The live connection objects of a server, so a test can look at what one holds.
struct ConnectionWatch {
    std::mutex Lock;
    std::vector<TqnUserConnectionPtr> Live;
    std::atomic<int> Closed{0};

    void Attach(TqnSmtpServer& AServer) {
        AServer.OnAcceptConnection = [this](auto*, const TqnUserConnectionPtr& AConnection, bool&) {
            // Small kernel buffers, so what a flooding client gets out is what the server read.
            int small = 32768;
            ::setsockopt(AConnection->Socket().Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ::setsockopt(AConnection->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            std::lock_guard lock(Lock);
            Live.push_back(AConnection);
        };
        AServer.OnCloseConnection = [this](auto*, const TqnUserConnectionPtr&) { ++Closed; };
    }
    TqnUserConnectionPtr First() {
        std::lock_guard lock(Lock);
        return Live.empty() ? nullptr : Live.front();
    }
};

// Sends ALine over and over on a non-blocking socket until the peer stops taking bytes for
// AStall or AMax bytes went out; returns the complete lines sent.
std::size_t FloodLines(int AFd, const std::string& ALine, std::size_t AMax, std::chrono::milliseconds AStall) {
    std::string block;
    while (block.size() < 64 * 1024) block += ALine;
    std::size_t sent = 0;
    auto lastProgress = Clock::now();
    while (sent < AMax && Clock::now() - lastProgress < AStall) {
        // Continues where the last send stopped, which may be inside a line.
        const std::size_t offset = sent % ALine.size();
        const std::size_t want = std::min(block.size() - offset, AMax - sent);
        const auto r = ::send(AFd, block.data() + offset, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += static_cast<std::size_t>(r);
            lastProgress = Clock::now();
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    return sent / ALine.size();
}

std::string FirstLine(const Lines& AReply) { return AReply.empty() ? std::string() : AReply.front(); }

// Reads until ACount occurrences of AText arrived or nothing comes for a while.
std::size_t CountReplies(int AFd, const std::string& AText, std::size_t ACount) {
    std::string received;
    std::size_t found = 0, at = 0;
    char buffer[65536];
    while (found < ACount) {
        pollfd p{AFd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        const auto r = ::recv(AFd, buffer, sizeof buffer, 0);
        if (r <= 0) break;
        received.append(buffer, static_cast<std::size_t>(r));
        for (std::size_t hit; (hit = received.find(AText, at)) != std::string::npos;) {
            ++found;
            at = hit + AText.size();
        }
    }
    return found;
}

TEST(SmtpLimits, AClientThatNeverReadsIsNoLongerReadAndLosesNoCommand) {
    InProcessServer server;
    ConnectionWatch watch;
    watch.Attach(server.Server());
    ASSERT_TRUE(server.Start());
    test::Fd client(test::ConnectLoopback(server.Port(), {.ReceiveBuffer = 4096}));
    ASSERT_GE(client.Get(), 0);
    int small = 32768;
    ::setsockopt(client.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    // 10 MB of NOOPs; before the bound, the server read them all and kept every reply.
    constexpr std::size_t kFlood = 10u << 20;
    const std::size_t sent = FloodLines(client.Get(), "NOOP\r\n", kFlood, 500ms);
    // What the server took is one read round (1 MiB) and the kernel's buffers at most.
    EXPECT_LT(sent * 6, 3u << 20) << "the server kept reading a client that takes no replies";
    auto connection = watch.First();
    ASSERT_TRUE(connection);
    {
        std::lock_guard guard(*connection);
        EXPECT_LE(connection->UnsentOutputSize(), 256 * 1024 + 64 * 1024);
    }
    // Every command that was read is answered once the client reads.
    EXPECT_EQ(CountReplies(client.Get(), "250 OK\r\n", sent), sent);
}

TEST(SmtpLimits, APeerThatTakesNothingIsDroppedAfterTheSendTimeOut) {
    InProcessServer server;
    ConnectionWatch watch;
    watch.Attach(server.Server());
    TqnServerLimits limits;
    limits.SendTimeOut = 300;
    server.Server().SetLimits(limits);
    ASSERT_TRUE(server.Start());
    test::Fd client(test::ConnectLoopback(server.Port(), {.ReceiveBuffer = 4096}));
    FloodLines(client.Get(), "NOOP\r\n", 4u << 20, 300ms);
    const auto start = Clock::now();
    while (watch.Closed == 0 && Clock::now() - start < 5s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(watch.Closed.load(), 1);
}

TEST(SmtpLimits, OneReadRoundRunsABoundedNumberOfCommands) {
    InProcessServer server;
    TqnServerLimits limits;
    limits.MaxUnitsPerRound = 10;
    server.Server().SetLimits(limits);
    std::atomic<int> rounds{0};
    server.Server().ThreadPool().OnQueueWorkItem = [&](TqnThreadPool*, TqnWorkItem* AItem) {
        auto* item = dynamic_cast<TqnTcpServerWorkItem*>(AItem);
        if (item && item->Kind == TqnTcpServerWorkItem::cKindRead) ++rounds;
    };
    ASSERT_TRUE(server.Start());
    LineClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    client.ReadReply();
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += "NOOP\r\n";
    ASSERT_TRUE(client.Send(burst));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(client.ReadReply(), Lines{"250 OK"}) << i;
    // The connection went back into the queue between rounds; the first round may have run
    // on the worker of the accept's write notification, which waits for the client's first input.
    EXPECT_GE(rounds.load(), 9);
}

TEST(SmtpLimits, FloodingClientsLeaveAWorkerForAQuietOne) {
    InProcessServer server;
    ASSERT_TRUE(server.Start());
    std::vector<test::Fd> flooders;
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) flooders.emplace_back(test::ConnectLoopback(server.Port(), {.ReceiveBuffer = 4096}));
    for (auto& fd : flooders) {
        int raw = fd.Get();
        threads.emplace_back([raw] { FloodLines(raw, "HELP\r\n", 2u << 20, 1s); });
    }
    std::this_thread::sleep_for(200ms);
    LineClient quiet;
    ASSERT_TRUE(quiet.Connect(server.Port()));
    const auto start = Clock::now();
    quiet.ReadReply();
    ASSERT_TRUE(quiet.SendLine("NOOP"));
    EXPECT_EQ(quiet.ReadReply(), Lines{"250 OK"});
    // Before rounds were bounded it waited 15 s behind the flooders; here it is a loose bound.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 3000);
    for (auto& thread : threads) thread.join();
}

// Each time-out closes with the 421 line first.
TEST(SmtpLimits, TimeOutsSayGoodbyeAndClose) {
    struct Case {
        const char* Name;
        std::function<void(TqnServerLimits&)> Limit;
        // Drives the client until the server ends the session; true when it read the goodbye.
        std::function<bool(LineClient&, TqnSmtpServer&, std::atomic<std::uint32_t>&)> Act;
    };
    auto trickle = [](LineClient& AClient, const std::string& AByte) {
        for (int i = 0; i < 100 && AClient.Send(AByte); ++i) std::this_thread::sleep_for(30ms);
        return false;
    };
    const Case cases[] = {
        {"command line sent one byte at a time", [](TqnServerLimits& L) { L.CommandTimeOut = 300; },
         [&](LineClient& C, TqnSmtpServer&, auto&) {
             C.Send("NOOP");
             return trickle(C, " ");
         }},
        {"data block below the minimum rate",
         [](TqnServerLimits& L) {
             L.DataTimeOut = 300;
             L.MinDataRate = 1000;
         },
         [&](LineClient& C, TqnSmtpServer&, auto&) {
             for (const char* line : {"HELO client.test", "MAIL FROM:<bob@far.example>", "RCPT TO:<alice@mx.test>", "DATA"}) {
                 C.SendLine(line);
                 C.ReadReply();
             }
             return trickle(C, "x");
         }},
        {"whole-session limit", [](TqnServerLimits& L) { L.MaxSessionTime = 400; },
         [](LineClient& C, TqnSmtpServer&, auto&) {
             for (int i = 0; i < 100 && C.SendLine("NOOP"); ++i) {
                 const Lines reply = C.ReadReply();
                 if (reply != Lines{"250 OK"}) return reply == Lines{kGoodbye};
                 std::this_thread::sleep_for(30ms);
             }
             return false;
         }},
        {"idle time-out", [](TqnServerLimits&) {},
         [](LineClient& C, TqnSmtpServer& S, std::atomic<std::uint32_t>& AOffset) {
             // Once a command is answered nothing stamps the session's activity again before the
             // client speaks: the jump below is all the idle time it gets.
             C.SendLine("NOOP");
             C.ReadReply();
             AOffset += static_cast<std::uint32_t>(S.SessionTimeOut()) + 1000;  // a jump of the clock
             S.CheckTimeOutsNow();
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        InProcessServer server;
        std::atomic<std::uint32_t> offset{0};
        server.Server().SetClock([&offset] { return GetTickCount() + offset.load(); });
        TqnServerLimits limits;
        c.Limit(limits);
        server.Server().SetLimits(limits);
        ASSERT_TRUE(server.Start());
        LineClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        ASSERT_EQ(client.ReadReply().size(), 1u);
        const auto start = Clock::now();
        bool goodbye = c.Act(client, server.Server(), offset);
        std::string line;
        while (!goodbye && client.ReadLine(line)) goodbye = line == kGoodbye;
        EXPECT_TRUE(goodbye);
        EXPECT_TRUE(client.WaitForClose(3000));
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 2500);
    }
}

TEST(SmtpLimits, ConnectionLimitsRefuseWithTheGoodbyeLine) {
    struct Case {
        const char* Name;
        std::function<void(TqnServerLimits&)> Limit;
        int Allowed;  // clients that get the greeting before one is refused (-1: none refused)
    };
    const Case cases[] = {
        {"in total", [](TqnServerLimits& L) { L.MaxConnections = 3; }, 3},
        {"per address",
         [](TqnServerLimits& L) {
             L.MaxConnectionsPerAddress = 2;
             L.LimitExemptions.clear();
         },
         2},
        {"per address, loopback exempt by default", [](TqnServerLimits& L) { L.MaxConnectionsPerAddress = 2; }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        InProcessServer server;
        TqnServerLimits limits;
        c.Limit(limits);
        server.Server().SetLimits(limits);
        ASSERT_TRUE(server.Start());
        std::vector<std::unique_ptr<LineClient>> clients;
        const int total = c.Allowed < 0 ? 5 : c.Allowed;
        for (int i = 0; i < total; ++i) {
            clients.push_back(std::make_unique<LineClient>());
            ASSERT_TRUE(clients.back()->Connect(server.Port()));
            ASSERT_EQ(FirstLine(clients.back()->ReadReply()).substr(0, 4), "220 ");
        }
        LineClient extra;
        ASSERT_TRUE(extra.Connect(server.Port()));
        if (c.Allowed < 0) {
            EXPECT_EQ(FirstLine(extra.ReadReply()).substr(0, 4), "220 ");
            continue;
        }
        EXPECT_EQ(extra.ReadReply(), Lines{kGoodbye});
        EXPECT_TRUE(extra.WaitForClose());
        // A place that comes free is taken again.
        clients.front().reset();
        bool greeted = false;
        for (int attempt = 0; attempt < 50 && !greeted; ++attempt) {
            LineClient again;
            ASSERT_TRUE(again.Connect(server.Port()));
            greeted = FirstLine(again.ReadReply()).substr(0, 4) == "220 ";
            if (!greeted) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(greeted);
    }
}

// Clients that wait in the backlog together are taken at one readiness report: each must
// still be admitted or refused in arrival order, greeted once, and seen once by the events.
TEST(SmtpLimits, ClientsArrivingTogetherAreGreetedOrRefusedInArrivalOrder) {
    InProcessServer server;
    TqnServerLimits limits;
    limits.MaxConnections = 4;
    server.Server().SetLimits(limits);
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false, released = false;
    std::vector<std::thread::id> acceptThreads;
    std::atomic<int> refused{0};
    server.Server().OnAcceptConnection = [&](auto*, const TqnUserConnectionPtr&, bool&) {
        std::unique_lock guard(lock);
        acceptThreads.push_back(std::this_thread::get_id());
        if (acceptThreads.size() > 1) return;
        // The first client holds the listener until the others have queued up behind it.
        holding = true;
        changed.notify_all();
        changed.wait_for(guard, 5s, [&] { return released; });
    };
    server.Server().OnServerError = [&](auto*, const TqnUserConnectionPtr&, const std::exception& E) {
        if (std::string(E.what()) == "Too many connections") ++refused;
    };
    ASSERT_TRUE(server.Start());

    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<LineClient>());
        ASSERT_TRUE(clients.back()->Connect(server.Port()));
        if (i == 0) {
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return holding; }));
        }
    }
    {
        std::lock_guard guard(lock);
        released = true;
    }
    changed.notify_all();

    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        if (i < 4) {
            EXPECT_EQ(clients[i]->ReadReply(), Lines{"220 mx.test Quarnkit SMTP service"});
        } else {
            EXPECT_EQ(clients[i]->ReadReply(), Lines{kGoodbye});
            EXPECT_TRUE(clients[i]->WaitForClose());
        }
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(clients[i]->SendLine("QUIT"));
        EXPECT_EQ(clients[i]->ReadReply(), Lines{"221 mx.test closing connection"});  // the greeting came once
    }
    EXPECT_EQ(refused.load(), 4);
    std::lock_guard guard(lock);
    ASSERT_EQ(acceptThreads.size(), 4u);
    for (const auto& id : acceptThreads) EXPECT_EQ(id, acceptThreads.front());  // all on the listener
}

}  // namespace
}  // namespace qn::smtptest
