/*
 * Runs an echo server and a client over loopback to check which peer address a connection gets
 * from a PROXY header. Each table row starts its own server, sends its bytes and then reads the
 * server's event log, after waiting for the event that shows the outcome is settled. One test
 * covers headers that lead to a session, the other connections that must close without an accept
 * event.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TcpTestSupport.h"

using namespace qn;
using namespace qn::test;

namespace {

// Records the peer address each session starts with.
class ProxiedServer : public EchoServer {
public:
    // Stops the server while this class's part still exists; once this destructor has finished, a
    // virtual call would no longer reach the override below.
    ~ProxiedServer() override { Stop(); }
    void DoAcceptConnection(const TqnUserConnectionPtr& AConnection, bool& Handled) override {
        // Logged before the base handler runs, because the test waits for "accept" and then
        // expects this entry to be there.
        Events.Add("peer:" + AConnection->RemoteIP() + ":" + std::to_string(AConnection->RemotePort()));
        EchoServer::DoAcceptConnection(AConnection, Handled);
    }
};

std::shared_ptr<const TqnProxySources> Sources(const std::string& AList) {
    auto sources = std::make_shared<TqnProxySources>();
    // A list that does not parse fails the test here, but the sources are still returned and the
    // case runs on.
    EXPECT_TRUE(sources->Parse(AList));
    return sources;
}

// A binary (v2) PROXY header for TCP over IPv6 from 2001:db8::7 port 4321 to 2001:db8::1 port 25.
std::string BinaryTcp6Header() {
    // The length is given because the signature contains a zero byte, at which a plain C string
    // would end.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += '\x21';  // version 2, PROXY
    header += '\x21';  // IPv6, stream
    // The length of what follows, high byte first: 0x0024 is 36, two 16-byte addresses and two
    // 2-byte ports.
    header += std::string("\x00\x24", 2);
    const unsigned char source[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    unsigned char dest[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    header.append(reinterpret_cast<const char*>(source), 16);
    header.append(reinterpret_cast<const char*>(dest), 16);
    // Ports in network byte order: 0x10e1 is 4321 and 0x0019 is 25.
    header += std::string("\x10\xe1\x00\x19", 4);
    return header;
}

// A v2 header with the LOCAL command and a length of zero, so it is complete after 16 bytes and
// names no client.
std::string BinaryLocalHeader() {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += std::string("\x20\x00\x00\x00", 4);
    return header;
}

}  // namespace

// A header from a listed balancer names the client the session starts with; what follows the
// header in the same segment reaches the session, and a header arriving in pieces is waited for.
TEST(ProxyProtocol, HeaderFromBalancerNamesTheClient) {
    struct Case {
        const char* Name;
        std::vector<std::string> Pieces;
        // Compared as a prefix. The loopback rows stop at the colon because the system picks the
        // client's port.
        std::string Peer;
    };
    // The cut at byte 14 of the IPv6 header falls just before its two length bytes, so the server
    // cannot yet know how much to wait for.
    const Case cases[] = {
        {"v1 with data behind", {"PROXY TCP4 203.0.113.7 192.0.2.1 40000 25\r\nping"}, "203.0.113.7:40000"},
        {"v1 in pieces", {"PRO", "XY TCP4 203.0.113.8 192.0.2.1 40001 25", "\r", "\nping"}, "203.0.113.8:40001"},
        {"v1 UNKNOWN keeps the socket address", {"PROXY UNKNOWN\r\nping"}, "127.0.0.1:"},
        {"v2 IPv6 in pieces", {BinaryTcp6Header().substr(0, 14), BinaryTcp6Header().substr(14) + "ping"},
         "2001:db8::7:4321"},
        {"v2 LOCAL keeps the socket address", {BinaryLocalHeader() + "ping"}, "127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ProxiedServer server;
        server.SetProxySources(Sources("10.0.0.0/8, 127.0.0.1"));
        const int port = StartOnFreePort(server);
        TestClient client;
        ASSERT_TRUE(client.Connect(port));
        for (const auto& piece : c.Pieces) {
            ASSERT_TRUE(client.Send(piece));
            std::this_thread::sleep_for(5ms);  // separate segments
        }
        // The echo proves that the bytes behind the header were neither lost nor taken as part of
        // it.
        EXPECT_TRUE(client.ReadUntil("ping"));
        ASSERT_TRUE(server.Events.WaitForCount("accept", 1));
        const auto events = server.Events.Entries();
        bool found = false;
        for (const auto& e : events) found |= e.rfind("peer:" + c.Peer, 0) == 0;
        EXPECT_TRUE(found) << ::testing::PrintToString(events);
    }
}

// Refusals: a peer that is no listed balancer, a bad or missing header, a header that never
// completes, and a client the guard refuses by its own (named) address.
TEST(ProxyProtocol, RefusedConnectionsAreClosedBeforeAnySession) {
    struct Case {
        const char* Name;
        const char* Balancers;
        std::string Data;
        bool Guard;
        // Zero means that no particular error event is expected.
        int Error;
    };
    const Case cases[] = {
        {"not a balancer", "10.0.0.1", "PROXY TCP4 203.0.113.7 192.0.2.1 40000 25\r\n", false,
         cTcpServerNotFromProxy},
        {"no header", "127.0.0.1", "EHLO client\r\n", false, cTcpServerBadProxyHeader},
        {"bad header", "127.0.0.1", "PROXY TCP4 203.0.113.300 192.0.2.1 40000 25\r\n", false,
         cTcpServerBadProxyHeader},
        {"header never ends", "127.0.0.1", "PROXY TCP4 203.0.113.7", false, 0},
        {"guard refuses the client", "127.0.0.1", "PROXY TCP4 203.0.113.66 192.0.2.1 40000 25\r\n", true,
         cTcpServerConnectionBlocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ProxiedServer server;
        server.SetProxySources(Sources(c.Balancers));
        TqnServerLimits limits;
        // Keeps the row whose header never ends short: its client sends nothing more, so only a
        // time-out can close it.
        limits.CommandTimeOut = 100;
        server.SetLimits(limits);
        TqnServerGuard guard;
        std::vector<std::string> asked;
        guard.OnCanConnect = [&](TqnServerGuard*, const std::string& AIP, int, std::uint32_t, bool& Allowed,
                                 bool& Handled) {
            asked.push_back(AIP);
            Allowed = AIP != "203.0.113.66";
            Handled = true;
        };
        if (c.Guard) server.SetGuard(&guard);
        const int port = StartOnFreePort(server);
        TestClient client;
        ASSERT_TRUE(client.Connect(port));
        client.Send(c.Data);
        EXPECT_TRUE(client.WaitClosed());
        ASSERT_TRUE(server.Events.WaitForCount("close", 1));
        const auto events = server.Events.Entries();
        for (const auto& e : events) EXPECT_NE(e, "accept");
        if (c.Error != 0) {
            // The closing colon keeps a code from matching a longer number that starts with the
            // same digits.
            const std::string error = "error:conn:" + std::to_string(c.Error) + ":";
            bool found = false;
            for (const auto& e : events) found |= e.rfind(error, 0) == 0;
            EXPECT_TRUE(found) << ::testing::PrintToString(events);
        }
        // The handler writes to asked, so the server stops before asked is read. The guard and
        // asked are also declared after the server and would be destroyed before it.
        server.Stop();
        if (c.Guard) {
            // The guard was asked once, about the address in the header and not about the
            // balancer's 127.0.0.1.
            EXPECT_EQ(asked, std::vector<std::string>{"203.0.113.66"});
        }
    }
}
