// Loopback throughput of the TCP server core: an echo server, clients in this process.
// Figures: connections/s (connect, one echo, close) and round trips/s over kept connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "server/TcpServer.h"

namespace {

using namespace qn;

class BenchEchoServer : public TqnTcpServer {
public:
    ~BenchEchoServer() override { Stop(); }
    void DoReadConnection(const TqnUserConnectionPtr& AConnection, TqnStream* AData) override {
        AConnection->WriteData(AData);
    }
};

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

BenchEchoServer* MakeServer(int AMinThreads) {
    auto* s = new BenchEchoServer;  // lives until exit: clients may still be closing
    s->SetSessionTimeOut(0);
    s->SetMaxConnectionQueue(1024);
    s->SetMaxThreadCount(8);
    s->SetMinThreadCount(AMinThreads);
    s->SetPort(FreePort());
    s->Start();
    return s;
}

// Two servers for the whole run, started on first use: the default pool (one worker kept,
// the rest trimmed at the next item) and a pool that keeps all eight workers.
BenchEchoServer& Server(bool AWarmPool) {
    static BenchEchoServer* trimmed = MakeServer(1);
    static BenchEchoServer* warm = MakeServer(8);
    return AWarmPool ? *warm : *trimmed;
}

int Connect(int APort) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(APort));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a line and waits (bounded) for its echo.
bool RoundTrip(int AFd, const std::string& ALine) {
    if (::send(AFd, ALine.data(), ALine.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ALine.size())) return false;
    size_t got = 0;
    char buffer[256];
    while (got < ALine.size()) {
        pollfd p{AFd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        auto r = ::recv(AFd, buffer, sizeof buffer, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void BM_ConnectEchoClose(benchmark::State& AState) {
    const int port = Server(AState.range(0) != 0).Port();
    for (auto _ : AState) {
        int fd = Connect(port);
        if (fd < 0 || !RoundTrip(fd, "HELO bench\r\n")) {
            if (fd >= 0) ::close(fd);
            AState.SkipWithError("connection failed");
            break;
        }
        ::close(fd);
    }
    AState.counters["connections/s"] = benchmark::Counter(static_cast<double>(AState.iterations()), benchmark::Counter::kIsRate);
}
// Argument: 0 = default pool, 1 = all workers kept.
BENCHMARK(BM_ConnectEchoClose)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0);

void BM_RoundTrip(benchmark::State& AState) {
    int fd = Connect(Server(AState.range(0) != 0).Port());
    if (fd < 0) {
        AState.SkipWithError("connect failed");
        for (auto _ : AState) {
        }
        return;
    }
    const std::string line = "NOOP round trip\r\n";
    for (auto _ : AState) {
        if (!RoundTrip(fd, line)) {
            AState.SkipWithError("round trip failed");
            break;
        }
    }
    ::close(fd);
    AState.counters["roundtrips/s"] = benchmark::Counter(static_cast<double>(AState.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
