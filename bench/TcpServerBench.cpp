// Loopback throughput of the TCP server core: an echo server, clients in this process.
// Figures: connections/s (connect, one echo, close) and round trips/s over kept connections.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "server/TcpServer.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/ServerOnFreePort.h"

namespace {

using namespace qn;

class BenchEchoServer : public TqnTcpServer {
public:
    ~BenchEchoServer() override { Stop(); }
    void DoReadConnection(const TqnUserConnectionPtr& AConnection, TqnStream* AData) override {
        AConnection->WriteData(AData);
    }
};

BenchEchoServer* MakeServer(int AMinThreads) {
    auto* s = new BenchEchoServer;  // lives until exit: clients may still be closing
    s->SetSessionTimeOut(0);
    s->SetMaxConnectionQueue(1024);
    s->SetMaxThreadCount(8);
    s->SetMinThreadCount(AMinThreads);
    test::StartOnFreePort(*s);
    return s;
}

// Two servers for the whole run, started on first use: the default pool (one worker kept,
// the rest trimmed at the next item) and a pool that keeps all eight workers.
BenchEchoServer& Server(bool AWarmPool) {
    static BenchEchoServer* trimmed = MakeServer(1);
    static BenchEchoServer* warm = MakeServer(8);
    return AWarmPool ? *warm : *trimmed;
}

int Connect(int APort) { return test::ConnectLoopback(APort, {.NoDelay = true}); }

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
