/*
 * Drives TqnTcpServer, usually through the EchoServer helper, over real loopback sockets and
 * checks what clients receive, which events are recorded and in what order. The usual path sets
 * properties and handlers, calls StartOnFreePort, connects a TestClient, exchanges text and
 * compares server.Events with an expected list. Handlers run on the server's listener or pool
 * threads, so their findings reach the test thread through captured atomics, locked containers or
 * an event recorder, and a test waits for an event or an echo before it judges them. Entries are
 * plain strings such as "accept", "read:" plus the data, or "error:conn:42:handler failed", where
 * "none" stands in place of "conn" if no connection is involved.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TcpTestSupport.h"
#include "platform/TickCount.h"

using namespace qn;
using namespace qn::test;

// Nothing is started here, so no port is opened: the setters alone decide which values are taken,
// ignored or stored unchecked.
TEST(TcpServer, DefaultsAndSetterRanges) {
    TqnTcpServer server;
    EXPECT_EQ(server.Port(), 0);
    EXPECT_EQ(server.BatchSize(), 8192);
    EXPECT_EQ(server.MaxConnectionQueue(), 100);
    EXPECT_EQ(server.MinThreadCount(), 1);
    EXPECT_EQ(server.MaxThreadCount(), 32);
    EXPECT_EQ(server.BitsPerSec(), 0);
    EXPECT_FALSE(server.UseIpV6());
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.Guard(), nullptr);

    // A refused value shows up as the default of 600000 ms: 4999 leaves 600000, while 5000 is the
    // smallest positive value taken here. Zero and -1 are stored as given and not treated as too
    // small.
    struct Case { int value; int expected; } timeouts[] = {
        {3000, 600000}, {1, 600000}, {4999, 600000}, {5000, 5000}, {0, 0}, {-1, -1}, {700000, 700000},
    };
    for (auto c : timeouts) {
        // Each case needs a fresh server. On a shared one, a value refused after the 5000 case
        // would leave 5000 standing, and the default could no longer show that it was refused.
        TqnTcpServer s;
        s.SetSessionTimeOut(c.value);
        EXPECT_EQ(s.SessionTimeOut(), c.expected) << c.value;
    }
    // The value 1 is ignored although it equals the minimum in force at this point, so the maximum
    // stays 32. The minimum is raised only after this check; the other order would test a
    // different relation.
    server.SetMaxThreadCount(1);
    EXPECT_EQ(server.MaxThreadCount(), 32);
    server.SetMinThreadCount(3);
    EXPECT_EQ(server.MinThreadCount(), 3);
    server.SetBatchSize(0);  // stored unchecked; the first read reports it
    EXPECT_EQ(server.BatchSize(), 0);
}

TEST(TcpServer, StartStopAndTheStartErrors) {
    EchoServer server;
    server.Stop();  // not started: nothing, no OnStop
    EXPECT_TRUE(server.Events.Entries().empty());

    StartOnFreePort(server);
    EXPECT_TRUE(server.Active());
    EXPECT_NE(server.ListeningPort(), 0);
    // FAIL returns from the test, so a second Start that wrongly succeeds ends here and never
    // looks like the expected exception. The catch names the exact type, so another exception
    // fails the test too.
    try {
        server.Start();
        FAIL() << "second Start";
    } catch (const EqnTcpServerError& e) {
        EXPECT_EQ(e.ErrorNumber(), -300);
        EXPECT_STREQ(e.what(), "The server is already started");
    }
    EXPECT_TRUE(server.Active());

    // The same port again, while it is listening.
    EchoServer second;
    // StartOnFreePort leaves the port it picked in Port(), so the second server asks for one that
    // is certainly taken. Both use the default binding, which makes the two addresses collide.
    second.SetPort(server.Port());
    try {
        second.Start();
        FAIL() << "port in use";
    } catch (const EqnTcpServerError& e) {
        // The number and the text come from different tables: 10048 is the Winsock code for an
        // address in use, while the message is the local system's strerror text for EADDRINUSE.
        // Comparing the number with errno would fail on Linux.
        EXPECT_EQ(e.ErrorNumber(), 10048);
        EXPECT_EQ(std::string(e.what()), std::strerror(EADDRINUSE));
    }
    EXPECT_FALSE(second.Active());
    // The whole history is compared: a failed start leaves its error and no "start", and "none"
    // because no connection was involved.
    EXPECT_EQ(second.Events.Entries(), (std::vector<std::string>{"error:none:10048:" + std::string(std::strerror(EADDRINUSE))}));

    server.Stop();
    EXPECT_FALSE(server.Active());
    // Since the list is exact, it also proves that the refused second Start added neither another
    // "start" nor an error entry.
    EXPECT_EQ(server.Events.Entries(), (std::vector<std::string>{"start", "stop"}));
    // Restart on the same port right away.
    server.Start();
    EXPECT_TRUE(server.Active());
}

// A set-up failure is seen twice: first by OnServerError on the listener thread, then as an
// exception with the same code and message in the thread that called Start. Each case checks both
// views against one expected code.
TEST(TcpServer, SetUpFailuresReachOnServerErrorThenTheCaller) {
    // The last case uses port 1 so that the port check passes and the address is what fails. With
    // port 0 the result would be -3 and the binding would go untested.
    struct Case { const char* name; int port; std::string binding; int code; const char* message; } cases[] = {
        {"port 0", 0, "", -3, "Invalid port number"},
        {"negative port", -5, "", -3, "Invalid port number"},
        {"binding not numeric", 1, "not-an-address", -2, "Invalid host address"},
    };
    for (auto& c : cases) {
        EchoServer server;
        bool starting = false;
        std::thread::id errorThread;
        server.OnStarting = [&](TqnTcpServer*) { starting = true; };
        // Assigning this handler does not take the error away from Events: EchoServer records it
        // as well, which the count in the catch block relies on.
        server.OnServerError = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, const std::exception&) {
            EXPECT_EQ(AConnection, nullptr);
            errorThread = std::this_thread::get_id();
        };
        server.SetPort(c.port);
        server.SetLocalBinding(c.binding);
        try {
            server.Start();
            ADD_FAILURE() << c.name << ": started";
        } catch (const EqnTcpServerError& e) {
            EXPECT_EQ(e.ErrorNumber(), c.code) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
            EXPECT_EQ(server.Events.Count("error:none:" + std::to_string(c.code) + ":" + c.message), 1u)
                << c.name << ": OnServerError comes before Start raises";
        }
        // OnStarting runs even for a start that fails, whereas the "start" entry appears only
        // after a successful set-up. Code that pairs start with stop must therefore not count from
        // OnStarting.
        EXPECT_TRUE(starting) << c.name;
        EXPECT_FALSE(server.Active()) << c.name;
        EXPECT_NE(errorThread, std::this_thread::get_id()) << c.name << ": reported on the listener";
        EXPECT_EQ(server.Events.Entries(),
                  (std::vector<std::string>{"error:none:" + std::to_string(c.code) + ":" + c.message}))
            << c.name;  // no "start"
    }
}

TEST(TcpServer, CloseConnectionNeedsAStartedServer) {
    EchoServer server;
    // This connection was never accepted by a server. The -301 must therefore come from the
    // server's own state, which is checked before the connection matters.
    auto connection = std::make_shared<TqnUserConnection>();
    try {
        server.CloseConnection(connection);
        FAIL();
    } catch (const EqnTcpServerError& e) {
        EXPECT_EQ(e.ErrorNumber(), -301);
        EXPECT_STREQ(e.what(), "The server is not started");
    }
}

TEST(TcpServer, EchoesOverIPv4AndIPv6) {
    // In the last case UseIpV6 is false, yet the binding "::1" makes an IPv6 listener: a literal
    // address decides the family, and the flag counts only for the wildcard.
    struct Case { const char* name; std::string binding; bool useIpV6; bool clientV6; } cases[] = {
        {"wildcard v4", "", false, false},
        {"wildcard v6", "", true, true},
        {"loopback literal", "127.0.0.1", false, false},
        {"v6 literal wins", "::1", false, true},
    };
    for (auto& c : cases) {
        EchoServer server;
        std::thread::id acceptThread, readThread;
        std::string remoteIP;
        // Starts at -1 so that an accept handler that never ran, or a failed getsockopt, cannot
        // pass for an enabled option in the check for a value above 0.
        int noDelay = -1;
        server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, bool&) {
            acceptThread = std::this_thread::get_id();
            remoteIP = AConnection->RemoteIP();
            // Taken over from the listening socket, not set per client: it must still be on.
            socklen_t length = sizeof noDelay;
            ::getsockopt(AConnection->Socket().Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
        };
        server.OnReadConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&, TqnStream* AData) {
            // A read handler gets the stream rewound to its start, so it can read the data without
            // seeking first.
            EXPECT_EQ(AData->Position(), 0);
            readThread = std::this_thread::get_id();
        };
        server.SetLocalBinding(c.binding);
        server.SetUseIpV6(c.useIpV6);
        StartOnFreePort(server);
        TestClient client;
        ASSERT_TRUE(client.Connect(server.Port(), c.clientV6)) << c.name;
        ASSERT_TRUE(client.Send("hello\r\n")) << c.name;
        EXPECT_TRUE(client.ReadUntil("hello\r\n")) << c.name;
        ASSERT_TRUE(client.Send("again\r\n"));
        EXPECT_TRUE(client.ReadUntil("again\r\n")) << c.name;
        // Received keeps growing over both ReadUntil calls. The exact comparison therefore catches
        // a repeated or extra echo, which the two searches alone would miss.
        EXPECT_EQ(client.Received, "hello\r\nagain\r\n") << c.name;
        EXPECT_EQ(remoteIP, c.clientV6 ? "::1" : "127.0.0.1") << c.name;
        EXPECT_GT(noDelay, 0) << c.name << ": replies must not wait for Nagle's algorithm";
        EXPECT_NE(acceptThread, std::thread::id()) << c.name;
        EXPECT_NE(readThread, acceptThread) << c.name << ": reads run on the pool";
        EXPECT_EQ(server.ConnectionCount(), 1) << c.name;
        if (c.clientV6) {
            TestClient v4;  // an IPv6 listener does not take IPv4 clients
            EXPECT_FALSE(v4.Connect(server.Port(), false)) << c.name;
        }
    }
}

// Several listening addresses on one port: each takes its clients, each is named, and a bind
// that fails leaves none of them open.
TEST(TcpServer, ListensOnEveryBindingOfItsList) {
    // Listening is what ListeningAddresses must report, in the order of Bindings. An IPv6 address
    // gets brackets there, so that its colons stay apart from the port: "::1" on port 5000 reads
    // "[::1]:5000".
    struct Case {
        const char* Name;
        std::vector<std::string> Bindings;
        std::vector<std::string> Listening;  // with ":<port>" after each
    };
    const Case cases[] = {
        {"both loopbacks", {"127.0.0.1", "::1"}, {"127.0.0.1", "[::1]"}},
        {"both wildcards", {"0.0.0.0", "::"}, {"0.0.0.0", "[::]"}},
    };
    for (const auto& c : cases) {
        EchoServer server;
        std::mutex lock;
        std::vector<std::string> peers;
        server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, bool&) {
            std::lock_guard guard(lock);
            peers.push_back(AConnection->RemoteIP());
        };
        server.SetLocalBindings(c.Bindings);
        const int port = StartOnFreePort(server);
        std::vector<std::string> expected;
        for (const auto& address : c.Listening) expected.push_back(address + ":" + std::to_string(port));
        EXPECT_EQ(server.ListeningAddresses(), expected) << c.Name;
        EXPECT_EQ(server.Port(), port);
        for (const bool v6 : {false, true}) {
            TestClient client;
            ASSERT_TRUE(client.Connect(port, v6)) << c.Name << (v6 ? " over IPv6" : " over IPv4");
            ASSERT_TRUE(client.Send("ping"));
            EXPECT_TRUE(client.ReadUntil("ping")) << c.Name;
        }
        // Stopping must also empty the list of listening addresses, although the configured
        // bindings stay set.
        server.Stop();
        EXPECT_TRUE(server.ListeningAddresses().empty());
        std::lock_guard guard(lock);
        EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.1", "::1"})) << c.Name;
    }

    // The second address is taken: the start fails, and the first socket is closed again.
    EchoServer holder;
    // The holder occupies the port on "::1" alone and leaves it free on 127.0.0.1. The server
    // under test can then open its first address and fails on the second, the half-done state this
    // part is about.
    holder.SetLocalBinding("::1");
    const int port = StartOnFreePort(holder);
    EchoServer server;
    server.SetLocalBindings({"127.0.0.1", "::1"});
    server.SetPort(port);
    try {
        server.Start();
        FAIL() << "started on a taken address";
    } catch (const EqnTcpServerError& e) {
        EXPECT_EQ(e.ErrorNumber(), wsa::WSAEADDRINUSE);
    }
    EXPECT_FALSE(server.Active());
    TestClient client;
    EXPECT_FALSE(client.Connect(port, false));
    server.SetLocalBindings({"127.0.0.1"});
    // The same object can start after a failed start once the taken address is off its list, so
    // the failure leaves no half-started state behind.
    EXPECT_NO_THROW(server.Start());
}

TEST(TcpServer, PeerCloseDeliversTheLastBytesFirstAndClosesOnce) {
    EchoServer server;
    server.Echo = false;
    StartOnFreePort(server);
    TestClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(server.Events.WaitForCount("accept", 1));
    ASSERT_TRUE(client.Send("last words"));
    // Shuts down just the sending side: the server sees the end of the input right behind the
    // data, while the client can still read and so notice the server's own close further down.
    client.ShutdownWrite();
    ASSERT_TRUE(server.Events.WaitForCount("close", 1));
    auto events = server.Events.Entries();
    // TCP keeps no message borders, so the text may arrive in several reads. The pieces are
    // joined, with substr(5) cutting off the five characters of "read:".
    std::string reads;
    for (auto& e : events) if (e.rfind("read:", 0) == 0) reads += e.substr(5);
    EXPECT_EQ(reads, "last words");
    EXPECT_EQ(events.back(), "close");
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(server.ConnectionCount(), 0);
    // A wrong second close would come shortly after the first, so the count is taken again after a
    // pause.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.Events.Count("close"), 1u);
}

TEST(TcpServer, RefusedOrMissingConnectionsAreReportedAndNeverAccepted) {
    // What differs is whether a connection object exists. The refused one has its object, so its
    // error says "conn" and a "close" follows; without an object the error says "none" and there
    // is nothing to close. In neither case may "accept" appear.
    struct Case { const char* name; bool useGuard; bool noConnection; int code; const char* message; bool withConnection; } cases[] = {
        {"guard refuses", true, false, -302, "Connection is blocked", true},
        {"no connection object", false, true, -303, "Connection is not created", false},
    };
    for (auto& c : cases) {
        struct NullServer : EchoServer {
            // Stop has to run in this destructor. The server's threads call the override below and
            // read NoConnection, and both are gone once the derived part is destroyed, before a
            // base destructor could stop the threads.
            ~NullServer() override { Stop(); }
            // Atomic because the listener thread reads it while the test changes it on a running
            // server.
            std::atomic<bool> NoConnection{false};
            TqnUserConnectionPtr CreateDefaultConnection() override {
                return NoConnection ? nullptr : EchoServer::CreateDefaultConnection();
            }
        } server;
        server.NoConnection = c.noConnection;
        TqnServerGuard guard;
        guard.SetBlackIPList({"127.0.0.*"});
        if (c.useGuard) server.SetGuard(&guard);
        StartOnFreePort(server);

        TestClient client;
        // Connect succeeds even for a client that will be turned away: the system completes the
        // handshake before the server accepts the socket. The refusal reaches the client only as a
        // close.
        ASSERT_TRUE(client.Connect(server.Port())) << c.name;
        EXPECT_TRUE(client.WaitClosed()) << c.name;
        std::string error = std::string("error:") + (c.withConnection ? "conn:" : "none:") + std::to_string(c.code) + ":" + c.message;
        // For the guard case this gives "start", "error:conn:-302:Connection is blocked", "close";
        // for the other just "start" and "error:none:-303:Connection is not created".
        std::vector<std::string> expected{"start", error};
        if (c.withConnection) expected.push_back("close");
        ASSERT_TRUE(server.Events.WaitFor([&](auto& AEntries) { return AEntries.size() >= expected.size(); })) << c.name;
        // The wait above ends as soon as enough entries exist. The pause lets a surplus one, such
        // as an unwanted "accept", arrive before the exact comparison.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.Events.Entries(), expected) << c.name;

        // The listener is unharmed: the next client is served.
        server.SetGuard(nullptr);
        server.NoConnection = false;
        TestClient next;
        ASSERT_TRUE(next.Connect(server.Port())) << c.name;
        ASSERT_TRUE(next.Send("ok"));
        EXPECT_TRUE(next.ReadUntil("ok")) << c.name;
    }
}

TEST(TcpServer, StopClosesConnectionsNewestFirstThenRaisesOnStop) {
    EchoServer server;
    std::mutex lock;
    std::vector<int> closedPorts;
    std::vector<std::string> order;
    server.OnCloseConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection) {
        std::lock_guard l(lock);
        // The peer's port identifies the connection: it equals the local port of the client
        // socket, which getsockname gives on the other side.
        closedPorts.push_back(AConnection->RemotePort());
        order.push_back("close");
    };
    server.OnStop = [&](TqnTcpServer*) {
        std::lock_guard l(lock);
        order.push_back("stop");
    };
    StartOnFreePort(server);
    TestClient clients[3];
    std::vector<int> localPorts;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clients[i].Connect(server.Port()));
        // Waiting for each accept before the next connect makes the accept order 0, 1, 2. Without
        // it the expected close order 2, 1, 0 would rest on timing.
        ASSERT_TRUE(server.Events.WaitForCount("accept", static_cast<size_t>(i + 1)));
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(clients[i].Fd(), reinterpret_cast<sockaddr*>(&address), &length);
        localPorts.push_back(ntohs(address.sin_port));
    }
    server.Stop();
    EXPECT_FALSE(server.Active());
    // Read without the lock because Stop has returned, and it does so here only after the closes
    // and OnStop have been raised.
    EXPECT_EQ(order, (std::vector<std::string>{"close", "close", "close", "stop"}));
    EXPECT_EQ(closedPorts, (std::vector<int>{localPorts[2], localPorts[1], localPorts[0]}));
    for (auto& client : clients) EXPECT_TRUE(client.WaitClosed());
}

TEST(TcpServer, HandlerFailuresCloseOnlyTheirConnection) {
    EchoServer server;
    server.OnReadConnection = [](TqnTcpServer*, const TqnUserConnectionPtr&, TqnStream* AData) {
        auto* memory = static_cast<TqnMemoryStream*>(AData);
        // Only the exact text "boom" throws, so the same handler serves both clients. The code 42
        // and the message must come through unchanged in the error entry.
        if (memory->ToString() == "boom") throw EqnException("handler failed", 42);
    };
    StartOnFreePort(server);
    TestClient good, bad;
    ASSERT_TRUE(good.Connect(server.Port()));
    ASSERT_TRUE(bad.Connect(server.Port()));
    ASSERT_TRUE(bad.Send("boom"));
    EXPECT_TRUE(bad.WaitClosed());
    ASSERT_TRUE(server.Events.WaitForCount("close", 1));
    EXPECT_EQ(server.Events.Count("error:conn:42:handler failed"), 1u);
    // The good client connected before the failure and first speaks after it, so its echo shows
    // that both its connection and the pool survived the exception.
    ASSERT_TRUE(good.Send("fine"));
    EXPECT_TRUE(good.ReadUntil("fine"));
    EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(TcpServer, CloseUserConnectionTwiceRaisesOneClose) {
    EchoServer server;
    TqnUserConnectionPtr accepted;
    std::mutex lock;
    server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, bool&) {
        std::lock_guard l(lock);
        accepted = AConnection;
    };
    StartOnFreePort(server);
    TestClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    ASSERT_TRUE(server.Events.WaitForCount("accept", 1));
    // This copy keeps the object alive after the server has let go of it, so that Active and
    // WriteData can still be called on it below.
    TqnUserConnectionPtr connection;
    {
        std::lock_guard l(lock);
        connection = accepted;
    }
    // The first call does the real close. The next two, one made under the connection's lock and
    // one not, find it closed already and must neither raise an event nor throw.
    server.CloseConnection(connection);
    {
        std::lock_guard guard(*connection);  // from outside the connection's rounds
        server.CloseUserConnection(connection, true);
    }
    server.CloseConnection(connection);
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(server.Events.Count("close"), 1u);
    EXPECT_FALSE(connection->Active());
    // Writes to a closed connection are dropped, not failed.
    TqnMemoryStream data("late");
    // True here does not mean that bytes were sent. WriteData returns false when output is held
    // up, and a caller waiting for it to drain would wait forever on a closed connection.
    EXPECT_TRUE(connection->WriteData(&data));
}

// A round holds its connection's lock once: the events it raises see it held, and the
// handlers' closes and writes go through without taking it again (no self-deadlock).
TEST(TcpServer, HandlersCloseAndWriteUnderTheirRoundsLock) {
    struct Case {
        const char* Input;
        const char* Reply;  // what the client reads before the close, if anything
    };
    // The two inputs choose the two ways to end a connection from its own handler: "close" calls
    // CloseConnection directly, "bye" closes by way of WriteDataAndClose once the reply is out.
    for (const Case& c : {Case{"close", ""}, Case{"bye", "goodbye"}}) {
        SCOPED_TRACE(c.Input);
        EchoServer server;
        server.Echo = false;
        std::atomic<int> heldInRead{0}, heldInClose{0}, closedInHandler{0}, otherThreadGotLock{0};
        server.OnReadConnection = [&](TqnTcpServer* ASender, const TqnUserConnectionPtr& AConnection, TqnStream*) {
            if (AConnection->LockHeldByCurrentThread()) ++heldInRead;
            // Whether the lock is really held can only be tested from another thread. Joining it
            // at once keeps the attempt inside the round and the captured references valid.
            std::thread([&] {
                if (AConnection->TryLock()) {
                    ++otherThreadGotLock;
                    AConnection->Unlock();
                }
            }).join();
            if (std::string(c.Input) == "close") {
                ASender->CloseConnection(AConnection);
                // From the connection's own round the close is not left for later.
                if (static_cast<EchoServer*>(ASender)->Events.Count("close") == 1) ++closedInHandler;
            } else {
                TqnMemoryStream reply(c.Reply);
                AConnection->WriteDataAndClose(&reply);
            }
            // The close event comes before the handler's own checks are done: wait for both.
            static_cast<EchoServer*>(ASender)->Events.Add("handler done");
        };
        server.OnCloseConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection) {
            if (AConnection->LockHeldByCurrentThread()) ++heldInClose;
        };
        StartOnFreePort(server);
        TestClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        ASSERT_TRUE(server.Events.WaitForCount("accept", 1));
        ASSERT_TRUE(client.Send(c.Input));
        // An empty reply means that the client gets nothing but the close, so there is no text to
        // wait for.
        if (*c.Reply) {
            EXPECT_TRUE(client.ReadUntil(c.Reply));
        }
        EXPECT_TRUE(client.WaitClosed());
        ASSERT_TRUE(server.Events.WaitForCount("close", 1));
        ASSERT_TRUE(server.Events.WaitForCount("handler done", 1));
        EXPECT_EQ(heldInRead.load(), 1);
        EXPECT_EQ(otherThreadGotLock.load(), 0);
        EXPECT_EQ(heldInClose.load(), 1);
        EXPECT_EQ(closedInHandler.load(), std::string(c.Input) == "close" ? 1 : 0);
        EXPECT_EQ(server.Events.Count("close"), 1u);
        for (const auto& entry : server.Events.Entries()) EXPECT_NE(entry.rfind("error", 0), 0u) << entry;
    }
}

TEST(TcpServer, DestroyedGuardIsDroppedByTheServer) {
    TqnTcpServer server;
    {
        // The guard dies first here. The server holds a plain pointer to it, so the guard's
        // destruction has to clear that pointer.
        TqnServerGuard guard;
        server.SetGuard(&guard);
        EXPECT_EQ(server.Guard(), &guard);
    }
    EXPECT_EQ(server.Guard(), nullptr);

    // A guard that outlives the server is not told about a server that is gone.
    TqnServerGuard guard;
    {
        // The reverse order: the server goes first and must take itself off the guard. The guard
        // is then used again below, and its later destruction must not touch the dead server.
        TqnTcpServer shortLived;
        shortLived.SetGuard(&guard);
    }
    TqnServerGuard other;
    server.SetGuard(&guard);
    // Replacing a guard must also end the link to the old one. At the end of the test both guards
    // are destroyed before the server, in reverse order of declaration.
    server.SetGuard(&other);
    EXPECT_EQ(server.Guard(), &other);
}

TEST(TcpServer, ListenerNeverWaitsForABusyConnection) {
    EchoServer server;
    std::atomic<bool> slow{true};
    EventRecorder sleeping;
    server.OnReadConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&, TqnStream* AData) {
        // Runs under the connection's lock, as every read handler does.
        if (static_cast<TqnMemoryStream*>(AData)->ToString() == "slow" && slow.exchange(false)) {
            // Tells the test that the handler is inside its round. A reset sent earlier could be
            // handled before the lock is taken, and nothing would be tested.
            sleeping.Add("sleeping");
            std::this_thread::sleep_for(1500ms);
        }
    };
    StartOnFreePort(server);
    TestClient busy;
    ASSERT_TRUE(busy.Connect(server.Port()));
    ASSERT_TRUE(busy.Send("slow"));
    ASSERT_TRUE(sleeping.WaitForCount("sleeping", 1));
    // Reset the busy connection while its handler holds the lock.
    linger hard{1, 0};
    ::setsockopt(busy.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // With a linger time of zero, closing sends a reset, so the listener learns of the broken
    // connection while the worker still has about 1.5 s to sleep.
    busy.Close();
    std::this_thread::sleep_for(50ms);

    auto start = Clock::now();
    TestClient other;
    ASSERT_TRUE(other.Connect(server.Port()));
    ASSERT_TRUE(other.Send("quick"));
    EXPECT_TRUE(other.ReadUntil("quick"));
    // The limit lies between the two outcomes: a free listener answers in a few milliseconds,
    // while one that waited for the handler would need roughly 1450 ms, its 1500 ms less the 50 ms
    // pause.
    EXPECT_LT(MsSince(start), 700) << "the listener waited for the busy connection";

    // The close of the reset connection follows once its handler has returned. One close and one
    // remaining connection, the quick client's, show that the late close hit the right one.
    ASSERT_TRUE(server.Events.WaitForCount("close", 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.Events.Count("close"), 1u);
    EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(TcpServer, FailuresDuringAcceptOrReadCloseTheConnection) {
    struct Case {
        const char* name;
        std::function<void(EchoServer&, TqnServerGuard&)> setUp;
        bool send;
        std::vector<std::string> expected;
    } cases[] = {
        {"guard handler throws",
         [](EchoServer& AServer, TqnServerGuard& AGuard) {
             // The guard is asked before the accept event, so a throw here leaves no "accept"
             // entry. The connection exists by then, hence "conn" in the error and a "close" after
             // it.
             AGuard.OnCanConnect = [](TqnServerGuard*, const std::string&, int, std::uint32_t, bool&, bool&) {
                 throw EqnException("guard failed", 7);
             };
             AServer.SetGuard(&AGuard);
         },
         false, {"start", "error:conn:7:guard failed", "close"}},
        {"accept handler throws",
         [](EchoServer& AServer, TqnServerGuard&) {
             AServer.OnAcceptConnection = [](TqnTcpServer*, const TqnUserConnectionPtr&, bool&) {
                 throw EqnException("accept failed", 8);
             };
         },
         false, {"start", "error:conn:8:accept failed", "close"}},
        {"batch size 0",
         [](EchoServer& AServer, TqnServerGuard&) { AServer.SetBatchSize(0); },
         true, {"start", "accept", "error:conn:-4:Invalid Batch Size", "close"}},
    };
    for (auto& c : cases) {
        EchoServer server;
        TqnServerGuard guard;
        c.setUp(server, guard);
        StartOnFreePort(server);
        TestClient client;
        ASSERT_TRUE(client.Connect(server.Port())) << c.name;
        // A batch size of 0 is noticed only when the server reads, so this case needs data. The
        // other two fail while accepting, before the client says a word.
        if (c.send) {
            ASSERT_TRUE(server.Events.WaitForCount("accept", 1)) << c.name;
            client.Send("x");
        }
        EXPECT_TRUE(client.WaitClosed()) << c.name;
        ASSERT_TRUE(server.Events.WaitForCount("close", 1)) << c.name;
        std::this_thread::sleep_for(30ms);
        // A port another process took between the pick and the bind is tried again: that
        // start's error is not the case's.
        auto entries = server.Events.Entries();
        // Cannot hide a failure of the cases themselves, since their errors carry "error:conn:".
        std::erase_if(entries, [](const std::string& AEntry) { return AEntry.starts_with("error:none:"); });
        EXPECT_EQ(entries, c.expected) << c.name;
        // The guard is declared after the server and so is destroyed before it. Stopping here ends
        // the listener's use of the guard and its handler first.
        server.Stop();
    }
}

TEST(TcpServer, AcceptCopiesSettingsAndTheApplicationMaySupplyTheConnection) {
    EchoServer server;
    server.SetBatchSize(1000);
    server.SetBitsPerSec(8000000);
    ConnectionCounters counters;
    std::atomic<int> batch{0}, bits{0};
    std::atomic<bool> supplied{false};
    server.OnCreateConnection = [&](TqnTcpServer*, TqnUserConnectionPtr& AConnection) {
        // Filling the reference makes the server use this object in place of one of its own. It
        // still has to receive the batch size and bit rate, which the accept handler reads back.
        AConnection = std::make_shared<CountedConnection>(&counters);
    };
    server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, bool&) {
        batch = AConnection->BatchSize();
        bits = AConnection->BitsPerSec();
        supplied = dynamic_cast<CountedConnection*>(AConnection.get()) != nullptr;
    };
    StartOnFreePort(server);
    {
        // The inner scope ends the client, so the server sees the peer close and raises the
        // "close" awaited below.
        TestClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        ASSERT_TRUE(client.Send("abc"));
        EXPECT_TRUE(client.ReadUntil("abc"));
    }
    EXPECT_EQ(batch, 1000);
    EXPECT_EQ(bits, 8000000);
    EXPECT_TRUE(supplied);
    ASSERT_TRUE(server.Events.WaitForCount("close", 1));
    // The close event hands out a reference to the connection, so the object still exists at that
    // moment. Only after Stop is the count of destroyed objects settled.
    server.Stop();
    EXPECT_EQ(counters.Created, 1);
    EXPECT_EQ(counters.Destroyed, 1);
}

// Every connection gets a session id of its own, also across a stop and a new start of the
// server, and also one the application supplied.
TEST(TcpServer, SessionIdsAreUniqueAcrossConnectionsAndRuns) {
    EchoServer server;
    std::mutex lock;
    std::vector<std::uint64_t> ids;
    ConnectionCounters counters;
    std::atomic<int> asked{0};
    server.OnCreateConnection = [&](TqnTcpServer*, TqnUserConnectionPtr& AConnection) {
        // Every second request is answered by the application. With six connections, numbers 1, 3
        // and 5 are supplied and 0, 2 and 4 are the server's own, so each run holds both kinds.
        if (asked++ % 2 == 1) AConnection = std::make_shared<CountedConnection>(&counters);
    };
    server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, bool&) {
        std::lock_guard guard(lock);
        ids.push_back(AConnection->SessionId());
    };
    for (int run = 0; run < 2; ++run) {
        StartOnFreePort(server);
        for (int i = 0; i < 3; ++i) {
            TestClient client;
            ASSERT_TRUE(client.Connect(server.Port()));
            ASSERT_TRUE(client.Send("x"));
            EXPECT_TRUE(client.ReadUntil("x"));
        }
        server.Stop();
    }
    std::lock_guard guard(lock);
    ASSERT_EQ(ids.size(), 6u);
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), 6u);
    // An id of 0 would mean that none was assigned. The set above would miss a single one, since
    // one 0 among five other ids is still unique.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
}

TEST(TcpServer, DestroyingAStartedServerClosesItsConnectionsAndRaisesOnStop) {
    ConnectionCounters counters;
    EventRecorder events;
    TestClient client;
    {
        // A plain TqnTcpServer, so that its own destructor has to do the stopping. The counters,
        // the recorder and the client are declared outside this scope because the handlers still
        // use the first two while the server is being destroyed.
        TqnTcpServer server;
        server.SetSessionTimeOut(0);
        server.OnCreateConnection = [&](TqnTcpServer*, TqnUserConnectionPtr& AConnection) {
            AConnection = std::make_shared<CountedConnection>(&counters);
        };
        server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&, bool&) { events.Add("accept"); };
        server.OnCloseConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&) { events.Add("close"); };
        server.OnStop = [&](TqnTcpServer*) { events.Add("stop"); };
        StartOnFreePort(server);
        ASSERT_TRUE(client.Connect(server.Port()));
        ASSERT_TRUE(events.WaitForCount("accept", 1));
    }
    // The exact list shows that the destructor closes the open connection before it raises OnStop,
    // and that it raises each once.
    EXPECT_EQ(events.Entries(), (std::vector<std::string>{"accept", "close", "stop"}));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(counters.Created, 1);
    EXPECT_EQ(counters.Destroyed, 1);
}

namespace {

// Wraps a function as a work item, which lets the test call Stop from a pool thread that is in no
// connection's round. Whatever the function captures by reference must live until Execute has run.
class FnWorkItem : public TqnWorkItem {
public:
    explicit FnWorkItem(std::function<void()> ABody) : FBody(std::move(ABody)) {}
    void Execute(TqnWorkerThread*) override { FBody(); }

private:
    std::function<void()> FBody;
};

}  // namespace

TEST(TcpServer, StopFromTheServersOwnThreadsReturnsAndTheServerStopsOnceTheRoundEnds) {
    // A handler (on a worker or the listener) or a work item that stops its own server would
    // wait for its own round; it must return, and the stop follows.
    enum Trigger { tRead, tAccept, tPeerClose, tWorkItem };
    struct Case { Trigger trigger; bool destroyAtOnce; const char* name; } cases[] = {
        {tRead, false, "read handler"},       {tRead, true, "read handler, then destroyed"},
        {tAccept, false, "accept handler"},   {tPeerClose, false, "close handler"},
        {tWorkItem, false, "work item"},      {tWorkItem, true, "work item, then destroyed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionCounters counters;
        auto server = std::make_unique<EchoServer>();
        server->Counters = &counters;
        // The handlers go through this pointer because server.reset() empties the unique_ptr
        // before it runs the destructor, while a stop may still be in progress on another thread.
        EchoServer* raw = server.get();
        std::atomic<bool> armed{false};
        std::atomic<int> returned{0};
        auto stopHere = [&] {
            // The exchange lets one call through. Before arming, the set-up connections pass
            // unharmed; afterwards the closes that the stop itself raises come back here and must
            // not stop again.
            if (!armed.exchange(false)) return;
            raw->Stop();
            // Counted only after Stop has returned, so reaching 1 proves that the call did not
            // wait for the round it was made from.
            ++returned;
        };
        server->OnReadConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&, TqnStream*) {
            if (c.trigger == tRead) stopHere();
        };
        server->OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&, bool&) {
            if (c.trigger == tAccept) stopHere();
        };
        server->OnCloseConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr&) {
            if (c.trigger == tPeerClose) stopHere();
        };
        StartOnFreePort(*server);
        TestClient clients[3];
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(clients[i].Connect(server->Port()));
            ASSERT_TRUE(clients[i].Send("hi"));
            ASSERT_TRUE(clients[i].ReadUntil("hi"));
        }
        // Armed only after both clients have had their echo, so the trigger is the one event
        // chosen below and not a leftover of the set-up.
        armed = true;
        switch (c.trigger) {
            case tRead: ASSERT_TRUE(clients[0].Send("stop")); break;
            case tAccept: ASSERT_TRUE(clients[2].Connect(server->Port())); break;
            case tPeerClose: clients[1].Close(); break;
            case tWorkItem: server->ThreadPool().QueueWorkItem(std::make_unique<FnWorkItem>(stopHere)); break;
        }
        ASSERT_TRUE(Eventually([&] { return returned == 1; }));
        if (c.destroyAtOnce) {
            server.reset();  // waits for the stop in progress
        } else {
            // The entry and the inactive state are awaited separately, because OnStop may be
            // raised before the server reports itself inactive, and the restart below needs the
            // latter.
            ASSERT_TRUE(server->Events.WaitForCount("stop", 1));
            ASSERT_TRUE(Eventually([&] { return !server->Active(); }));
        }
        for (auto& client : clients) {
            // Some clients have no socket: the third connects only in the accept case, and the
            // second has closed itself in the close handler case.
            if (client.Fd() >= 0) {
                EXPECT_TRUE(client.WaitClosed());
            }
        }
        if (server) {
            // Stopped for good: a second Stop does nothing, and the server starts again.
            server->Stop();
            EXPECT_EQ(server->Events.Count("stop"), 1u);
            EXPECT_EQ(server->Events.Count("close"), server->Events.Count("accept"));
            StartOnFreePort(*server);
            TestClient again;
            ASSERT_TRUE(again.Connect(server->Port()));
            ASSERT_TRUE(again.Send("again"));
            EXPECT_TRUE(again.ReadUntil("again"));
            // The server has to be gone before the counters are compared, since it still holds the
            // last client's connection.
            server.reset();
        }
        EXPECT_EQ(counters.Created, counters.Destroyed);
    }
}

TEST(TcpServer, ClosesAndTimeOutsRacingABusyRoundCloseOnceAfterTheRound) {
    // The listener finds a connection to close (a reset, a time-out) or another thread closes
    // it while a worker is inside its round: the close waits for the round, happens once, and
    // the object is freed once (the thread checks watch the hand-over).
    enum Kind { kReset, kTimeOut, kCloseFromOtherThread };
    struct Case { Kind kind; const char* name; } cases[] = {
        {kReset, "peer reset"}, {kTimeOut, "idle time-out"}, {kCloseFromOtherThread, "CloseConnection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionCounters counters;
        // Declared outside the server's scope because the clock handler reads it for as long as
        // the server lives.
        std::atomic<std::uint32_t> offset{0};
        {
            EchoServer server;
            server.Counters = &counters;
            server.SetClock([&] { return GetTickCount() + offset.load(); });
            server.SetSessionTimeOut(5000);
            // Eight threads for six clients let all rounds sleep at the same time. With fewer, the
            // first rounds would be over before the last began, and the closes would no longer
            // meet busy connections.
            server.SetMaxThreadCount(8);
            std::mutex lock;
            std::vector<TqnUserConnectionPtr> busy;
            std::atomic<int> inRound{0}, roundsDone{0}, closedInRound{0};
            server.OnReadConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, TqnStream*) {
                {
                    std::lock_guard l(lock);
                    busy.push_back(AConnection);
                }
                ++inRound;
                std::this_thread::sleep_for(150ms);
                // Looks after the sleep, the time in which the closes are requested. A close that
                // did not wait would leave the connection inactive here.
                if (!AConnection->Active()) ++closedInRound;  // closed under the round's feet
                ++roundsDone;
            };
            StartOnFreePort(server);
            constexpr int cClients = 6;
            TestClient clients[cClients];
            for (auto& client : clients) {
                ASSERT_TRUE(client.Connect(server.Port()));
                ASSERT_TRUE(client.Send("work"));
            }
            // The closes may start only when all six handlers are inside their rounds. They then
            // have the rest of the 150 ms sleep to collide with them.
            ASSERT_TRUE(Eventually([&] { return inRound == cClients; }));
            std::vector<std::thread> closers;
            switch (c.kind) {
                case kReset:
                    for (auto& client : clients) {
                        linger hard{1, 0};
                        ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                        client.Close();
                    }
                    break;
                case kTimeOut:
                    // Moves the clock 10 s on, past the 5 s time-out, so all six connections are
                    // overdue at once. The check that follows makes the listener look now instead
                    // of waiting for its timer.
                    offset += 10000;
                    server.CheckTimeOutsNow();
                    break;
                case kCloseFromOtherThread: {
                    std::lock_guard l(lock);
                    for (const auto& connection : busy) {
                        // The pointer is captured by value, so each thread owns a reference that
                        // does not depend on the loop variable or on the busy list.
                        closers.emplace_back([&server, connection] { server.CloseConnection(connection); });
                    }
                    break;
                }
            }
            for (auto& closer : closers) closer.join();
            ASSERT_TRUE(server.Events.WaitForCount("close", cClients));
            EXPECT_EQ(roundsDone, cClients);  // every close came after its round
            EXPECT_EQ(closedInRound, 0);
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(server.Events.Count("close"), static_cast<size_t>(cClients));
            EXPECT_EQ(server.ConnectionCount(), 0);
            {
                std::lock_guard l(lock);
                // The test's own references would keep the connection objects alive after the
                // server has dropped them.
                busy.clear();
            }
            for (auto& client : clients) {
                if (client.Fd() >= 0) {
                    EXPECT_TRUE(client.WaitClosed());
                }
            }
        }
        // Compared outside the inner block, when the server and the test's references are gone: a
        // connection freed twice or not at all would make the counts differ.
        EXPECT_EQ(counters.Created, counters.Destroyed);
    }
}
