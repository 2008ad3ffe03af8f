#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/Connection.h"
#include "net/NetworkStream.h"
#include "support/LoopbackSocket.h"

namespace qn::test {

// The smallest connection that can do I/O: reads and writes go straight to the stream.
class TestConnection : public TqnConnection {
public:
    bool ReadData(TqnStream* AData) override { return NetworkStream().Read(AData); }
    bool WriteData(TqnStream* AData) override { return NetworkStream().Write(AData); }
};

inline bool WaitFor(int AFd, short AEvents, int ATimeOutMs = 3000) {
    pollfd p{AFd, AEvents, 0};
    return ::poll(&p, 1, ATimeOutMs) > 0;
}

// Waits (bounded) until at least ACount bytes are queued for reading on AFd.
inline bool WaitForQueued(int AFd, int ACount, int ATimeOutMs = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeOutMs);
    for (;;) {
        int queued = 0;
        if (::ioctl(AFd, FIONREAD, &queued) == 0 && queued >= ACount) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        WaitFor(AFd, POLLIN, 10);
    }
}

// A server-side connection accepted through its stream, and the client socket at the other end.
struct AcceptedPair {
    Fd Listener;
    Fd Peer;
    TestConnection Connection;

    // APeerRcvBuf > 0 shrinks the peer's receive buffer before it connects.
    explicit AcceptedPair(int APeerRcvBuf = 0) : Listener(ListenLoopback()) {
        // A 5 s receive limit keeps a reader thread from hanging a failed test.
        Peer = Fd(ConnectLoopback(LocalPortOf(Listener.Get()), {.ReceiveBuffer = APeerRcvBuf, .ReceiveTimeOutSeconds = 5}));
        if (Peer.Get() < 0) throw std::runtime_error("connect to loopback");

        Connection.SetNetworkStream(std::make_unique<TqnNetworkStream>());
        Connection.Socket().SetHandle(Listener.Get(), AF_INET);
        Connection.NetworkStream().Accept();
        Connection.SetActive(true);
        Connection.NetworkStream().AfterAccept();
    }

    TqnNetworkStream& Stream() { return Connection.NetworkStream(); }
    int Handle() { return Connection.Socket().Handle(); }

    void PeerSend(const std::string& AData) {
        if (::send(Peer.Get(), AData.data(), AData.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(AData.size()))
            throw std::runtime_error("peer send");
    }
};

inline std::string Pattern(size_t ASize) {
    std::string result(ASize, '\0');
    for (size_t i = 0; i < ASize; ++i) result[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return result;
}

}  // namespace qn::test
