/*
 * Runs the network stream's client and server operations over real loopback sockets, for TCP and
 * UDP. A test gives a connection its stream, opens the socket, then binds, listens or connects
 * through the stream, in that order. Where the other side has to act first, the test waits on the
 * descriptor before it goes on. Failures are expected as socket errors carrying Winsock-style
 * numbers.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "Loopback.h"
#include "net/IPAddress.h"
#include "net/SocketError.h"
#include "platform/SystemError.h"

namespace qn::test {
namespace {

// The stream must be set before NetworkStream() is used, and the connection takes ownership of it.
// Returning the connection lets the caller open the socket in the same statement.
TqnConnection& WithStream(TestConnection& AConnection) {
    AConnection.SetNetworkStream(std::make_unique<TqnNetworkStream>());
    return AConnection;
}

TEST(ClientOperations, BindToPortInUseRaisesAddressInUse) {
    // This descriptor must outlive the bind below, because the port is only in use while it stays
    // open.
    Fd taken = ListenLoopback();
    TestConnection connection;
    WithStream(connection).Socket().Open(AF_INET);
    auto address = ParseAddress("127.0.0.1");
    try {
        connection.NetworkStream().Bind(*address, LocalPortOf(taken.Get()));
        FAIL() << "bind succeeded";
    } catch (const EqnSocketError& e) {
        EXPECT_EQ(e.ErrorNumber(), wsa::WSAEADDRINUSE);
        // The number is the Winsock one, but the text comes from the system's own errno value, so
        // the two must be mapped to the same error.
        EXPECT_EQ(e.Message(), std::strerror(EADDRINUSE));
    }
}

// The first two ranges are refused as invalid: one starts at port 0, the other ends below its
// start. A valid range whose ports are all taken reports the bind error of the address in use
// instead.
TEST(ClientOperations, BindToFreePort) {
    Fd taken = ListenLoopback();
    const int used = LocalPortOf(taken.Get());
    auto address = ParseAddress("127.0.0.1");
    struct Case {
        int Min, Max, Error;
    } cases[] = {
        {0, 10, cSocketInvalidPort},
        {used, used - 1, cSocketInvalidPort},
        {used, used, wsa::WSAEADDRINUSE},  // the last port in range fails too
    };
    for (const auto& c : cases) {
        // A new socket for each case, so that no state from an earlier attempt can affect the
        // next.
        TestConnection connection;
        WithStream(connection).Socket().Open(AF_INET);
        try {
            connection.NetworkStream().BindToFreePort(*address, c.Min, c.Max);
            // Records the failure and lets the remaining ranges run, where FAIL would leave the
            // test.
            ADD_FAILURE() << c.Min << ".." << c.Max << " bound";
        } catch (const EqnSocketError& e) {
            EXPECT_EQ(e.ErrorNumber(), c.Error) << c.Min << ".." << c.Max;
        }
    }
    // Keeps used + 64 below 65535, so the upper end is a valid port.
    if (used < 65535 - 64) {
        TestConnection connection;
        WithStream(connection).Socket().Open(AF_INET);
        connection.NetworkStream().BindToFreePort(*address, used, used + 64);
        const int bound = LocalPortOf(connection.Socket().Handle());
        // The first port of the range is held by the listener, so the search has to move past it.
        EXPECT_GT(bound, used);
        EXPECT_LE(bound, used + 64);
    }
}

TEST(ClientOperations, ListenConnectAcceptAndTalk) {
    TestConnection server, client, accepted;
    WithStream(server).Socket().Open(AF_INET);
    auto loopback = ParseAddress("127.0.0.1");
    // Port 0 lets the system choose, which avoids clashes; the chosen number can be read back once
    // the socket is bound.
    server.NetworkStream().Bind(*loopback, 0);
    server.NetworkStream().Listen();
    const int port = server.NetworkStream().Port();
    ASSERT_GT(port, 0);

    WithStream(client).Socket().Open(AF_INET);
    auto target = ParseAddress("127.0.0.1");
    client.NetworkStream().Connect(*target, port);
    EXPECT_EQ(client.RemotePort(), port);
    EXPECT_EQ(client.RemoteIP(), "127.0.0.1");

    // The listener becomes readable when a connection is waiting, so Accept does not run too
    // early.
    ASSERT_TRUE(WaitFor(server.Socket().Handle(), POLLIN));
    // The new connection starts out with the listener's handle. Accept takes the waiting
    // connection from it and leaves this socket with the connected handle, which the reads below
    // rely on.
    WithStream(accepted).Socket().SetHandle(server.Socket().Handle(), AF_INET);
    accepted.NetworkStream().Accept();
    accepted.SetActive(true);

    // A non-blocking connect has finished once the socket is writable; AfterConnect belongs after
    // that point.
    ASSERT_TRUE(WaitFor(client.Socket().Handle(), POLLOUT));
    client.SetActive(true);
    client.NetworkStream().AfterConnect();
    EXPECT_EQ(client.LocalPort(), accepted.RemotePort());

    TqnMemoryStream out(std::string("EHLO there\r\n"));
    EXPECT_TRUE(client.WriteData(&out));
    // "EHLO there" and the line end make 12 bytes. Waiting for all of them lets a single read
    // return the complete line.
    ASSERT_TRUE(WaitForQueued(accepted.Socket().Handle(), 12));
    TqnMemoryStream in;
    // The result is false although the data arrives, so false from ReadData does not mean that
    // nothing was read.
    EXPECT_FALSE(accepted.ReadData(&in));
    EXPECT_EQ(in.ToString(), "EHLO there\r\n");
}

TEST(ClientOperations, AcceptOverIPv6Loopback) {
    TestConnection server, client, accepted;
    WithStream(server).Socket().Open(AF_INET6);
    auto loopback = ParseAddress("::1");
    // Only the bind is guarded. A machine without IPv6 loopback skips the test, while errors in
    // later steps still fail it.
    try {
        server.NetworkStream().Bind(*loopback, 0);
    } catch (const EqnSocketError&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    server.NetworkStream().Listen();

    WithStream(client).Socket().Open(AF_INET6);
    auto target = ParseAddress("::1");
    client.NetworkStream().Connect(*target, server.NetworkStream().Port());
    ASSERT_TRUE(WaitFor(server.Socket().Handle(), POLLIN));
    // The family has to match the listener's, since the peer address is an IPv6 one.
    WithStream(accepted).Socket().SetHandle(server.Socket().Handle(), AF_INET6);
    accepted.NetworkStream().Accept();
    accepted.SetActive(true);
    accepted.NetworkStream().AfterAccept();
    EXPECT_EQ(accepted.RemoteIP(), "::1");
    EXPECT_EQ(accepted.LocalIP(), "::1");
    // An accepted connection keeps the listener's local port; the remote port tells connections
    // apart.
    EXPECT_EQ(accepted.LocalPort(), server.NetworkStream().Port());
    EXPECT_GT(accepted.RemotePort(), 0);
}

TEST(ClientOperations, ConnectRefusedIsRaised) {
    Fd closed = ListenLoopback();
    const int port = LocalPortOf(closed.Get());
    // The port is read before closing. Afterwards nobody listens on it, so a connect is refused.
    closed.Reset();
    TestConnection client;
    // In blocking mode the refusal comes out of Connect itself; a non-blocking connect could
    // return while the attempt is still in progress.
    WithStream(client).Socket().Open(AF_INET, SOCK_STREAM, 0, /*ANonBlocking=*/false);
    auto target = ParseAddress("127.0.0.1");
    try {
        client.NetworkStream().Connect(*target, port);
        FAIL() << "connected to a closed port";
    } catch (const EqnSocketError& e) {
        EXPECT_EQ(e.ErrorNumber(), wsa::WSAECONNREFUSED);
    }
}

TEST(ClientOperations, DatagramsBothWays) {
    TestConnection receiver, sender;
    auto loopback = ParseAddress("127.0.0.1");
    WithStream(receiver).Socket().Open(AF_INET, SOCK_DGRAM);
    receiver.NetworkStream().Bind(*loopback, 0);
    receiver.SetActive(true);
    const int receiverPort = LocalPortOf(receiver.Socket().Handle());
    WithStream(sender).Socket().Open(AF_INET, SOCK_DGRAM);
    // Binding the sender gives it a known port before it sends, to compare with the port ReadFrom
    // reports.
    sender.NetworkStream().Bind(*loopback, 0);
    const int senderPort = LocalPortOf(sender.Socket().Handle());

    auto from = CreateAddressForFamily(AF_INET);
    int fromPort = 0;
    TqnMemoryStream in;
    // With no datagram queued the call returns false without raising, and leaves the stream empty
    // for the read below.
    EXPECT_FALSE(receiver.NetworkStream().ReadFrom(&in, *from, fromPort));  // nothing yet

    TqnMemoryStream out(std::string("ping"));
    auto to = ParseAddress("127.0.0.1");
    EXPECT_TRUE(sender.NetworkStream().WriteTo(&out, *to, receiverPort));
    // Sending moves the source stream on by the four bytes taken from it.
    EXPECT_EQ(out.Position(), 4);

    ASSERT_TRUE(WaitFor(receiver.Socket().Handle(), POLLIN));
    EXPECT_TRUE(receiver.NetworkStream().ReadFrom(&in, *from, fromPort));
    EXPECT_EQ(in.ToString(), "ping");
    EXPECT_EQ(fromPort, senderPort);
    // Reading a datagram also refreshes the connection's own remote and local address, not only
    // the from arguments.
    EXPECT_EQ(receiver.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(receiver.LocalPort(), receiverPort);
}

TEST(ClientOperations, BroadcastOnlyForIPv4) {
    TestConnection v4, v6;
    WithStream(v4).Socket().Open(AF_INET, SOCK_DGRAM);
    v4.NetworkStream().EnableBroadcast();
    // Starts at 0 so that the 1 expected below can only come from the socket option.
    int on = 0;
    socklen_t length = sizeof on;
    ::getsockopt(v4.Socket().Handle(), SOL_SOCKET, SO_BROADCAST, &on, &length);
    EXPECT_EQ(on, 1);

    // IPv6 has no broadcast, so the request is refused by the family check with the library's own
    // error number and text.
    WithStream(v6).Socket().Open(AF_INET6, SOCK_DGRAM);
    try {
        v6.NetworkStream().EnableBroadcast();
        FAIL() << "broadcast on IPv6";
    } catch (const EqnSocketError& e) {
        EXPECT_EQ(e.ErrorNumber(), cSocketInvalidAddressFamily);
        EXPECT_STREQ(e.what(), "Invalid address family");
    }
}

// Handle and family are cleared together. A handle kept after closing could name a descriptor the
// system has since given to something else.
TEST(Socket, CloseForgetsHandleAndFamily) {
    TqnSocket socket;
    socket.Open(AF_INET);
    EXPECT_NE(socket.Handle(), INVALID_SOCKET);
    EXPECT_EQ(socket.Family(), AF_INET);
    socket.Close();
    EXPECT_EQ(socket.Handle(), INVALID_SOCKET);
    EXPECT_EQ(socket.Family(), 0);
    socket.Close();  // twice is harmless
}

}  // namespace
}  // namespace qn::test
