/*
 * Runs the network stream and its connection over real loopback TCP sockets inside one process.
 * Tests that need traffic build an AcceptedPair, act on the peer socket, wait until poll or
 * FIONREAD shows that the effect has arrived, and then call the connection. Without that wait the
 * result would depend on timing. ReadData and WriteData return false when the socket would block,
 * and true when they ended for another reason, such as a closed peer, a byte limit, an abort or
 * nothing left to send. Where 4 MiB has to cross, a second thread serves the peer, because the
 * socket is not drained or filled by one call.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "ErrorNumberOf.h"
#include "Loopback.h"
#include "net/IPAddress.h"
#include "net/SocketError.h"
#include "platform/SystemError.h"

namespace qn::test {
namespace {

TEST(NetworkStream, AcceptFillsBothEnds) {
    AcceptedPair pair;
    EXPECT_EQ(pair.Connection.RemoteIP(), "127.0.0.1");
    // The two ends see the same client port from opposite sides, so the peer's local port must be
    // the server's remote port.
    EXPECT_EQ(pair.Connection.RemotePort(), LocalPortOf(pair.Peer.Get()));
    EXPECT_EQ(pair.Stream().RemotePort(), pair.Connection.RemotePort());
    EXPECT_EQ(pair.Connection.LocalIP(), "127.0.0.1");
    EXPECT_EQ(pair.Connection.LocalPort(), LocalPortOf(pair.Listener.Get()));
    EXPECT_EQ(pair.Stream().Port(), pair.Connection.LocalPort());
    // AcceptedPair gave the connection the listener's handle before Accept. A different handle now
    // shows that Accept put the accepted socket in its place.
    EXPECT_NE(pair.Handle(), pair.Listener.Get());
    // Asks the kernel first, and only then the socket class, so a remembered flag that was not
    // applied would show.
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(pair.Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_GT(noDelay, 0);  // set by the accept itself: this listener has not got it
    EXPECT_TRUE(pair.Connection.Socket().NoDelay());
}

TEST(NetworkStream, ReadThatDrainsTheSocketEndsWithWouldBlock) {
    AcceptedPair pair;
    // 20000 bytes take at least 20 chunks, and only the socket running empty after them gives the
    // false result.
    pair.Connection.SetBatchSize(1000);  // several chunks
    const std::string sent = Pattern(20000);
    pair.PeerSend(sent);
    // All bytes have to be queued before the read. Otherwise it could drain an early part, return
    // false and leave the comparison short.
    ASSERT_TRUE(WaitForQueued(pair.Handle(), static_cast<int>(sent.size())));

    TqnMemoryStream data;
    data.Write("head:");
    EXPECT_FALSE(pair.Connection.ReadData(&data));
    EXPECT_EQ(data.ToString(), "head:" + sent);
    EXPECT_FALSE(pair.Stream().CloseRequired());
    // Only bytes from the socket count, so the five of "head:" are not in the 20000.
    EXPECT_EQ(pair.Stream().ProcessedBytes(), 20000);
    EXPECT_EQ(pair.Connection.ProcessedBytes(), 20000);
}

TEST(NetworkStream, ReadAfterPeerClosedReturnsTrueAndRequiresClose) {
    AcceptedPair pair;
    pair.Peer.Reset();
    // A close by the peer makes the socket readable with nothing to read, so POLLIN is the sign
    // that it has arrived.
    ASSERT_TRUE(WaitFor(pair.Handle(), POLLIN));
    TqnMemoryStream data;
    // True with no data looks like a finished read. CloseRequired is what tells the caller that
    // the connection has ended.
    EXPECT_TRUE(pair.Connection.ReadData(&data));
    EXPECT_EQ(data.Size(), 0);
    EXPECT_TRUE(pair.Stream().CloseRequired());
    EXPECT_TRUE(pair.Connection.CloseRequired());
}

TEST(NetworkStream, WriteIntoFullSocketResumesInOrderWithoutRepeats) {
    AcceptedPair pair(4096);
    // With small buffers on both ends and nobody reading yet, the kernel cannot take 4 MiB, so the
    // first write has to stop part way.
    int small = 4096;
    ::setsockopt(pair.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string sent = Pattern(4 * 1024 * 1024);
    TqnMemoryStream data(sent);

    ASSERT_FALSE(pair.Connection.WriteData(&data));
    // The stream position is the only resume point: the next WriteData continues from it, so it
    // must match what the socket took, neither more nor less.
    const auto firstUnsent = data.Position();
    EXPECT_GT(firstUnsent, 0);
    EXPECT_LT(firstUnsent, data.Size());
    EXPECT_EQ(firstUnsent, pair.Connection.ProcessedBytes());  // position = what the socket took
    EXPECT_FALSE(pair.Stream().CloseRequired());

    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        while (received.size() < sent.size()) {
            auto n = ::recv(pair.Peer.Get(), buffer, sizeof buffer, 0);
            // Ends on a closed connection and also on the peer's 5 s receive limit, so the join
            // below returns even if the writes stall.
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // The result is not needed: after a timeout the write is simply tried again, until the 20
        // s deadline.
        WaitFor(pair.Handle(), POLLOUT, 100);
        done = pair.Connection.WriteData(&data);
    }
    // The reader fills `received` without a lock, so it may be looked at only after the join.
    reader.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(data.Position(), data.Size());
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a bool, so that a failure does not print two strings of 4 MiB.
    EXPECT_TRUE(received == sent);
}

// A peer that sends as fast as the server reads must not keep one read call, and its buffer,
// growing without end; what one call leaves stays readable for the next.
TEST(NetworkStream, OneReadTakesAtMostOneMebibyteOfAFastSender) {
    AcceptedPair pair;
    timeval limit{5, 0};  // a reader that gave up must not hang the sender
    ::setsockopt(pair.Peer.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // 1 ms of throttle per 8 KiB chunk keeps the reader behind the sender, so the socket does
    // not run dry during a read and only the per-call bound can end it.
    pair.Connection.SetBitsPerSec(8192 * 8 * 1000);
    const std::string sent = Pattern(4 << 20);
    std::thread sender([&] {
        for (size_t done = 0; done < sent.size();) {
            // The socket may accept less than was offered, so the loop advances by the returned
            // count.
            auto n = ::send(pair.Peer.Get(), sent.data() + done, std::min<size_t>(65536, sent.size() - done), MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    });
    // Not an ASSERT: leaving the test here would destroy a thread that has not been joined, which
    // ends the whole process.
    EXPECT_TRUE(WaitForQueued(pair.Handle(), 65536));
    TqnMemoryStream data;
    pair.Connection.ReadData(&data);
    EXPECT_GT(data.Size(), 0);
    // The extra batch allows for a last chunk that crosses the mark: 1048576 + 8192 = 1056768
    // bytes with the default batch size.
    EXPECT_LE(data.Size(), (1 << 20) + pair.Connection.BatchSize());

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (data.Size() < static_cast<std::int64_t>(sent.size()) && std::chrono::steady_clock::now() < deadline) {
        WaitFor(pair.Handle(), POLLIN, 100);
        // Each call appends to what is already there. Its result does not matter here, since the
        // loop goes by the total size.
        pair.Connection.ReadData(&data);
    }
    sender.join();
    EXPECT_EQ(data.Size(), static_cast<std::int64_t>(sent.size()));
    EXPECT_TRUE(data.View() == sent);  // in order, nothing twice
}

TEST(NetworkStream, WriteCountSendsOnlyTheCountFromThePosition) {
    AcceptedPair pair;
    TqnMemoryStream data(std::string("0123456789"));
    // From position 2 the first call sends "234" and stops at 5. The second asks for 100 but finds
    // only the five bytes "56789", which makes 8 in all.
    data.SetPosition(2);
    EXPECT_TRUE(pair.Stream().WriteCount(&data, 3));
    EXPECT_EQ(data.Position(), 5);
    EXPECT_TRUE(pair.Stream().WriteCount(&data, 100));  // more than is left: the rest
    // The two writes may arrive separately, and a recv after the first alone would return 3 bytes.
    ASSERT_TRUE(WaitForQueued(pair.Peer.Get(), 8));
    // The zero fill leaves a terminator behind the 8 received bytes for the string comparison.
    char buffer[16] = {};
    EXPECT_EQ(::recv(pair.Peer.Get(), buffer, sizeof buffer, 0), 8);
    EXPECT_STREQ(buffer, "23456789");
    EXPECT_TRUE(pair.Stream().Write(nullptr));
    EXPECT_TRUE(pair.Stream().Write(&data));  // nothing after the position
}

TEST(NetworkStream, SendToResetPeerRaisesConnectionReset) {
    AcceptedPair pair;
    // Lingering switched on with a time of zero makes the close send a reset instead of an orderly
    // end.
    linger abortive{1, 0};
    ::setsockopt(pair.Peer.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    pair.Peer.Reset();
    // The reset must have arrived first, because a send before that could still succeed.
    ASSERT_TRUE(WaitFor(pair.Handle(), POLLERR | POLLHUP | POLLIN));

    TqnMemoryStream data(std::string("hello"));
    EXPECT_EQ(ErrorNumberOf([&] { pair.Connection.WriteData(&data); }), wsa::WSAECONNRESET);
    EXPECT_TRUE(pair.Stream().CloseRequired());
}

TEST(NetworkStream, BatchSizeBelowOneIsRefused) {
    AcceptedPair pair;
    // The setter takes the value without complaint; the error comes from the read or write that
    // would use it.
    pair.Connection.SetBatchSize(0);
    TqnMemoryStream data(std::string("x"));
    EXPECT_EQ(ErrorNumberOf([&] { pair.Connection.ReadData(&data); }), cSocketInvalidBatchSize);
    EXPECT_EQ(ErrorNumberOf([&] { pair.Connection.WriteData(&data); }), cSocketInvalidBatchSize);
    try {
        pair.Connection.ReadData(&data);
    } catch (const EqnSocketError& e) {
        EXPECT_STREQ(e.what(), "Invalid Batch Size");
    }
}

TEST(NetworkStream, BandwidthLimitDelaysARead) {
    AcceptedPair pair;
    pair.Connection.SetBatchSize(1000);
    pair.Connection.SetBitsPerSec(80000);  // 1000 bytes * 8 * 1000 / 80000 = 100 ms per socket call
    pair.PeerSend(Pattern(1000));
    // Waiting before the clock starts keeps the arrival time out of the measurement.
    ASSERT_TRUE(WaitForQueued(pair.Handle(), 1000));

    TqnMemoryStream data;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pair.Connection.ReadData(&data));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(data.Size(), 1000);
    // Only the lower bound is checked, as a busy machine can take longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
}

TEST(NetworkStream, PauseKeepsTheSocketCallsError) {
    AcceptedPair pair;
    pair.Connection.SetBitsPerSec(8000);  // 1 ms per byte
    SetLastErrorCode(wsa::WSAEWOULDBLOCK);
    // 5 bytes at 8000 bits per second pause for 5 * 8 * 1000 / 8000 = 5 ms. The error code set
    // before the pause must survive it, or a would-block result could be taken for something else.
    pair.Stream().Pause(5);
    EXPECT_EQ(GetLastErrorCode(), wsa::WSAEWOULDBLOCK);
}

TEST(NetworkStream, ByteLimitStopsReadsUntilProgressIsReset) {
    AcceptedPair pair;
    pair.Connection.SetBytesToProceed(100);
    std::vector<std::int64_t> reported;
    pair.Connection.OnProgress = [&](void* ASender, std::int64_t ADone, std::int64_t ATotal) {
        EXPECT_EQ(ASender, &pair.Connection);
        EXPECT_EQ(ATotal, 300);
        reported.push_back(ADone);
    };
    pair.Connection.InitProgress(0, 300);
    pair.PeerSend(Pattern(300));
    ASSERT_TRUE(WaitForQueued(pair.Handle(), 300));

    TqnMemoryStream data;
    // Only 100 of the 300 queued bytes are taken. True here means stopped by the limit, since the
    // socket still has data.
    EXPECT_TRUE(pair.Connection.ReadData(&data));  // stopped by the limit
    EXPECT_EQ(data.Size(), 100);
    EXPECT_TRUE(pair.Stream().IsLimitReached());
    EXPECT_TRUE(pair.Connection.ReadData(&data));  // limit used up: nothing read
    EXPECT_EQ(data.Size(), 100);
    EXPECT_FALSE(pair.Stream().CloseRequired());

    // Opens a new allowance of 100 bytes while the count goes on from 100, so the next report is
    // 200. The call that read nothing reported nothing.
    pair.Connection.InitProgress(100, 300);
    EXPECT_TRUE(pair.Connection.ReadData(&data));
    EXPECT_EQ(data.ToString(), Pattern(300).substr(0, 200));
    EXPECT_EQ(reported, (std::vector<std::int64_t>{100, 200}));
}

TEST(NetworkStream, AbortStopsAfterOneChunk) {
    AcceptedPair pair;
    pair.Connection.SetBatchSize(10);
    pair.PeerSend(Pattern(100));
    ASSERT_TRUE(WaitForQueued(pair.Handle(), 100));
    // The abort comes before the read, yet one chunk of 10 bytes is still taken: the request takes
    // effect after a chunk, not before the first.
    pair.Connection.Abort();
    TqnMemoryStream data;
    EXPECT_TRUE(pair.Connection.ReadData(&data));
    EXPECT_EQ(data.Size(), 10);
}

TEST(NetworkStream, PendingActionFirstRequestWinsAndEveryOperationStartsClear) {
    AcceptedPair pair;
    TqnNetworkStream& stream = pair.Stream();
    stream.SetPendingAction(cPendingRead);
    stream.SetPendingAction(cPendingWrite);
    EXPECT_EQ(stream.PendingAction(), cPendingRead);

    // Nothing is queued on the socket and this stream has nothing to send, so each operation ends
    // at once and leaves no reason for a new request.
    TqnMemoryStream empty;
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"Read", [&] { stream.Read(&empty); }},
        {"Write", [&] { stream.Write(&empty); }},
        {"WriteCount", [&] { stream.WriteCount(&empty, 0); }},
        {"Close", [&] { stream.Close(true); }},
    };
    for (const auto& [name, operation] : operations) {
        // On the first pass the earlier read request still stands and this call changes nothing.
        // Later it takes hold, because the operation before it cleared the request.
        stream.SetPendingAction(cPendingWrite);
        operation();
        EXPECT_EQ(stream.PendingAction(), cPendingNone) << name;
    }
}

// A stream whose goodbye does not fit into the socket.
class PendingGoodbyeStream : public TqnNetworkStream {
public:
    void Close(bool ANotifyPeer) override {
        // The base call has to come first: it clears the pending action and would wipe out a
        // request made before it.
        TqnNetworkStream::Close(ANotifyPeer);
        if (ANotifyPeer) SetPendingAction(cPendingWrite);
    }
};

TEST(Connection, GracefulCloseKeepsSocketOnlyWhileGoodbyeIsPending) {
    {
        AcceptedPair pair;
        pair.Connection.Close(true);
        EXPECT_EQ(pair.Connection.Socket().Handle(), INVALID_SOCKET);
        EXPECT_FALSE(pair.Connection.Active());
        ASSERT_TRUE(WaitFor(pair.Peer.Get(), POLLIN));
        char byte;
        EXPECT_EQ(::recv(pair.Peer.Get(), &byte, 1, 0), 0);  // the peer sees the close at once
    }
    {
        AcceptedPair pair;
        pair.Connection.SetNetworkStream(std::make_unique<PendingGoodbyeStream>());
        // The pending write keeps the socket open and the connection active, so that the rest of
        // the goodbye can still go out.
        pair.Connection.Close(true);
        EXPECT_NE(pair.Connection.Socket().Handle(), INVALID_SOCKET);
        EXPECT_TRUE(pair.Connection.Active());
        // Without notice to the peer no goodbye is pending, so this call releases the socket.
        pair.Connection.Close(false);
        EXPECT_EQ(pair.Connection.Socket().Handle(), INVALID_SOCKET);
    }
}

TEST(Connection, ReplacingTheStreamKeepsAddresses) {
    AcceptedPair pair;
    const TqnNetworkStream& old = pair.Stream();
    // Copied before the swap, because nothing may be read through `old` once the connection has
    // given up that stream.
    const std::string remoteIP = old.RemoteIP(), ip = old.IP();
    const int remotePort = old.RemotePort(), port = old.Port();

    pair.Connection.SetNetworkStream(std::make_unique<TqnNetworkStream>());
    TqnNetworkStream& replaced = pair.Stream();
    EXPECT_EQ(replaced.Connection(), &pair.Connection);
    EXPECT_EQ(replaced.RemoteIP(), remoteIP);
    EXPECT_EQ(replaced.RemotePort(), remotePort);
    EXPECT_EQ(replaced.IP(), ip);
    EXPECT_EQ(replaced.Port(), port);
    EXPECT_EQ(pair.Connection.RemotePort(), remotePort);

    // Handing the connection its own stream again changes nothing and frees nothing.
    pair.Connection.SetNetworkStream(std::unique_ptr<TqnNetworkStream>(&replaced));
    EXPECT_EQ(&pair.Stream(), &replaced);
    // The traffic shows that the stream is still alive and usable, not merely at the same address.
    pair.PeerSend("still works");
    ASSERT_TRUE(WaitForQueued(pair.Handle(), 11));
    TqnMemoryStream data;
    EXPECT_FALSE(pair.Connection.ReadData(&data));
    EXPECT_EQ(data.ToString(), "still works");
}

TEST(Connection, WithoutStream) {
    TestConnection connection;
    EXPECT_EQ(ErrorNumberOf([&] { connection.NetworkStream(); }), cSocketStreamRequired);
    EXPECT_EQ(ErrorNumberOf([&] { connection.CloseRequired(); }), cSocketStreamRequired);
    // Close must not ask for the stream here, since that would raise the error seen above.
    connection.Close(true);  // nothing active: nothing to do
    EXPECT_EQ(connection.BatchSize(), 8192);
    // With this default no byte limit applies, which is why the other tests can read freely
    // without setting one.
    EXPECT_EQ(connection.BytesToProceed(), -1);
}

TEST(Connection, StartSessionOfPlainStreamIsReadyAtOnce) {
    TestConnection connection;
    connection.SetNetworkStream(std::make_unique<TqnNetworkStream>());
    int ready = 0;
    connection.OnReady = [&](void* ASender) {
        EXPECT_EQ(ASender, &connection);
        ++ready;
    };
    // A plain stream has no handshake to wait for, so OnReady fires inside this call, once, and
    // needs no open socket.
    connection.NetworkStream().StartSession();
    EXPECT_EQ(ready, 1);
}

TEST(NetworkStream, AcceptFailureLeavesNoHandle) {
    TestConnection connection;
    connection.SetNetworkStream(std::make_unique<TqnNetworkStream>());
    Fd listener = ListenLoopback();
    // No client is waiting, so a non-blocking listener makes Accept fail at once instead of
    // hanging the test.
    SetSocketNonBlocking(listener.Get());
    connection.Socket().SetHandle(listener.Get(), AF_INET);
    EXPECT_EQ(ErrorNumberOf([&] { connection.NetworkStream().Accept(); }), wsa::WSAEWOULDBLOCK);
    // The connection must not keep the listener's handle after the failure, as `listener` still
    // owns it.
    EXPECT_EQ(connection.Socket().Handle(), INVALID_SOCKET);
}

}  // namespace
}  // namespace qn::test
