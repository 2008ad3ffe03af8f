#pragma once

// Plain loopback sockets for tests and benchmarks: a descriptor that closes itself, a free
// port, a listener and a client connection. Nothing here uses the library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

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

inline sockaddr_in LoopbackAddress(int APort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    return address;
}

inline int LocalPortOf(int AFd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(AFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw std::runtime_error("getsockname");
    return ntohs(address.sin_port);
}

// A port that was free a moment ago (the kernel's pick for an ephemeral bind).
inline int FreePort() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = LoopbackAddress(0);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    return LocalPortOf(fd.Get());
}

// A listening socket on 127.0.0.1 with a port the system chose.
inline Fd ListenLoopback(int ABacklog = 4) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = LoopbackAddress(0);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.Get(), ABacklog) != 0)
        throw std::runtime_error("listen on loopback");
    return fd;
}

struct ConnectOptions {
    bool IpV6 = false;
    int ReceiveBuffer = 0;  // above 0: set before connecting, so the window starts small
    bool NoDelay = false;
    int ReceiveTimeOutSeconds = 0;  // above 0: a blocking recv gives up after this long
    int SendTimeOutSeconds = 0;
};

// A blocking client socket connected to the loopback address; -1 when the connect fails.
inline int ConnectLoopback(int APort, const ConnectOptions& AOptions = {}) {
    Fd fd(::socket(AOptions.IpV6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) return -1;
    if (AOptions.ReceiveBuffer > 0)
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &AOptions.ReceiveBuffer, sizeof AOptions.ReceiveBuffer);
    int rc;
    if (AOptions.IpV6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(static_cast<std::uint16_t>(APort));
        rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address = LoopbackAddress(APort);
        rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) return -1;
    if (AOptions.NoDelay) {
        int one = 1;
        ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (AOptions.ReceiveTimeOutSeconds > 0) {
        timeval limit{AOptions.ReceiveTimeOutSeconds, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    if (AOptions.SendTimeOutSeconds > 0) {
        timeval limit{AOptions.SendTimeOutSeconds, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    return fd.Release();
}

}  // namespace qn::test
