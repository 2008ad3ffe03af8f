#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/Connection.h"
#include "net/NetworkStream.h"

namespace qn::test {

// A plain descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int AFd) : FFd(AFd) {}
    Fd(Fd&& AOther) noexcept : FFd(AOther.Release()) {}
    Fd& operator=(Fd&& AOther) noexcept {
        Reset(AOther.Release());
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return FFd; }
    int Release() {
        int fd = FFd;
        FFd = -1;
        return fd;
    }
    void Reset(int AFd = -1) {
        if (FFd >= 0) ::close(FFd);
        FFd = AFd;
    }

private:
    int FFd = -1;
};

// The smallest connection that can do I/O: reads and writes go straight to the stream.
class TestConnection : public TqnConnection {
public:
    bool ReadData(TqnStream* AData) override { return NetworkStream().Read(AData); }
    bool WriteData(TqnStream* AData) override { return NetworkStream().Write(AData); }
};

inline int LocalPortOf(int AFd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(AFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw std::runtime_error("getsockname");
    return ntohs(address.sin_port);
}

// A listening socket on 127.0.0.1 with a port the system chose.
inline Fd ListenLoopback(int ABacklog = 4) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.Get(), ABacklog) != 0)
        throw std::runtime_error("listen on loopback");
    return fd;
}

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
        Peer = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (APeerRcvBuf > 0) ::setsockopt(Peer.Get(), SOL_SOCKET, SO_RCVBUF, &APeerRcvBuf, sizeof APeerRcvBuf);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(LocalPortOf(Listener.Get())));
        if (::connect(Peer.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect to loopback");
        // A 5 s receive limit keeps a reader thread from hanging a failed test.
        timeval limit{5, 0};
        ::setsockopt(Peer.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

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
