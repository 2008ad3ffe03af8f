// Actions a server runs for a connection after a delay: kept by the listener, not by a waiting
// thread; due in order on the server's clock; dropped with their connection.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "TcpTestSupport.h"
#include "platform/TickCount.h"
#include "server/DeferredActions.h"

namespace qn::test {
namespace {

TEST(DeferredActions, FallDueInOrderAcrossTheWrapAndHoldTheirConnectionsWeakly) {
    TqnDeferredActions actions;
    std::vector<std::string> ran;
    auto note = [&](const char* AName) { return [&ran, AName](const TqnUserConnectionPtr&) { ran.push_back(AName); }; };
    auto kept = std::make_shared<TqnUserConnection>();
    auto gone = std::make_shared<TqnUserConnection>();
    const std::uint32_t start = 0xFFFFFFF0u;  // the due ticks wrap around
    actions.Add(kept, start, 40, note("late"));
    actions.Add(kept, start, 10, note("first"));
    actions.Add(kept, start, 10, note("second"));
    actions.Add(gone, start, 20, note("orphan"));
    std::weak_ptr<TqnUserConnection> watch = gone;
    gone.reset();
    EXPECT_TRUE(watch.expired()) << "a waiting action keeps its connection alive";
    EXPECT_EQ(actions.Count(), 4u);

    auto run = [&](std::uint32_t ANow) {
        std::vector<std::string> names;
        for (auto& due : actions.TakeDue(ANow)) {
            if (auto connection = due.Connection.lock()) due.Action(connection);
            else names.push_back("dropped");
        }
        return names;
    };
    EXPECT_TRUE(run(start + 9).empty());
    EXPECT_TRUE(run(start + 10).empty());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(run(start + 39), std::vector<std::string>{"dropped"});
    run(start + 40);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "late"}));
    EXPECT_EQ(actions.Count(), 0u);

    // The handle turns readable when the earliest action is due, on the real clock.
    actions.Add(kept, 0, 20, note("timed"));
    pollfd ready{actions.Handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 5000), 1);
    actions.Clear();
    EXPECT_EQ(actions.Count(), 0u);
}

// On a running server, with its clock moved by hand: an action runs on a worker once its
// delay has passed on that clock and not before; one whose connection closed is dropped and
// does not keep the connection object.
TEST(DeferredActions, ServerRunsThemWhenDueAndDropsThoseOfClosedConnections) {
    class ClockedServer : public EchoServer {
    public:
        ClockedServer() {
            SetClock([this] { return GetTickCount() + Offset.load(); });
        }
        std::atomic<std::uint32_t> Offset{0};
    };
    ConnectionCounters counters;
    ClockedServer server;
    server.Counters = &counters;
    std::mutex lock;
    std::vector<TqnUserConnectionPtr> accepted;
    server.OnAcceptConnection = [&](auto*, const TqnUserConnectionPtr& AConnection, bool&) {
        std::lock_guard guard(lock);
        accepted.push_back(AConnection);
    };
    StartOnFreePort(server);
    auto takeAccepted = [&] {
        EXPECT_TRUE(Eventually([&] {
            std::lock_guard guard(lock);
            return !accepted.empty();
        }));
        std::lock_guard guard(lock);
        TqnUserConnectionPtr connection = accepted.back();
        accepted.clear();
        return connection;
    };

    TestClient client;
    ASSERT_TRUE(client.Connect(server.ListeningPort()));
    TqnUserConnectionPtr connection = takeAccepted();
    std::atomic<int> runs{0};
    ASSERT_TRUE(server.RunAfter(connection, 5000, [&](const TqnUserConnectionPtr& AConnection) {
        std::lock_guard guard(*AConnection);
        TqnMemoryStream late("late\r\n");
        AConnection->WriteData(&late);
        ++runs;
    }));
    server.RunDueActionsNow();
    EXPECT_FALSE(client.ReadUntil("late", 100ms));
    EXPECT_EQ(server.DeferredActionCount(), 1u);
    server.Offset += 5000;
    server.RunDueActionsNow();
    EXPECT_TRUE(client.ReadUntil("late\r\n"));
    EXPECT_EQ(runs.load(), 1);

    ASSERT_TRUE(server.RunAfter(connection, 1000, [&](const TqnUserConnectionPtr&) { ++runs; }));
    connection.reset();
    client.Close();
    ASSERT_TRUE(server.Events.WaitForCount("close", 1));
    server.Offset += 1000;
    server.RunDueActionsNow();
    EXPECT_TRUE(Eventually([&] { return server.DeferredActionCount() == 0; }));
    EXPECT_TRUE(Eventually([&] { return counters.Destroyed.load() == counters.Created.load(); }));
    EXPECT_EQ(runs.load(), 1);
    server.Stop();
    EXPECT_FALSE(server.RunAfter(std::make_shared<TqnUserConnection>(), 1, [](const TqnUserConnectionPtr&) {}));
}

}  // namespace
}  // namespace qn::test
