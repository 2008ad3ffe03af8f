// Loopback throughput of the TCP server core: an echo server, clients in this process.
// Figures: connections/s (connect, one echo, close) and round trips/s over kept connections,
// each beside the same figure of a plain single-threaded epoll echo server (the peer) driven
// by the same client loop in the same run, and their ratio.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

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

// The peer: one thread, one epoll set, non-blocking raw sockets. Echoes what it reads; what a
// socket would not take waits for EPOLLOUT.
class EpollEchoPeer {
public:
    EpollEchoPeer() : FListen(test::ListenLoopback(1024)), FEpoll(::epoll_create1(EPOLL_CLOEXEC)) {
        ::fcntl(FListen.Get(), F_SETFL, ::fcntl(FListen.Get(), F_GETFL) | O_NONBLOCK);
        FPort = test::LocalPortOf(FListen.Get());
        Watch(FListen.Get(), EPOLLIN, EPOLL_CTL_ADD);
        std::thread([this] { Run(); }).detach();  // lives until exit, like the servers
    }
    int Port() const { return FPort; }

private:
    void Watch(int AFd, std::uint32_t AEvents, int AOperation) {
        epoll_event event{};
        event.events = AEvents;
        event.data.fd = AFd;
        ::epoll_ctl(FEpoll.Get(), AOperation, AFd, &event);
    }

    void Run() {
        epoll_event events[256];
        for (;;) {
            const int n = ::epoll_wait(FEpoll.Get(), events, 256, -1);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == FListen.Get()) Accept();
                else Serve(events[i].data.fd);
            }
        }
    }

    void Accept() {
        for (;;) {
            const int fd = ::accept4(FListen.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            FPending[fd].clear();
            Watch(fd, EPOLLIN, EPOLL_CTL_ADD);
        }
    }

    void Serve(int AFd) {
        std::string& pending = FPending[AFd];
        const bool wasWaiting = !pending.empty();  // EPOLLOUT is on while output waits
        char buffer[16384];
        for (;;) {
            const auto r = ::recv(AFd, buffer, sizeof buffer, 0);
            if (r > 0) {
                pending.append(buffer, static_cast<std::size_t>(r));
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Drop(AFd);
            break;
        }
        while (!pending.empty()) {
            const auto w = ::send(AFd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (w < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) return Drop(AFd);
                break;
            }
            pending.erase(0, static_cast<std::size_t>(w));
        }
        const bool waiting = !pending.empty();
        if (waiting != wasWaiting) Watch(AFd, waiting ? EPOLLIN | EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
    }

    void Drop(int AFd) {
        ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, AFd, nullptr);
        ::close(AFd);
        FPending.erase(AFd);
    }

    test::Fd FListen;
    test::Fd FEpoll;
    int FPort = 0;
    std::unordered_map<int, std::string> FPending;  // bytes read and not yet echoed, per client
};

// Which server a benchmark talks to (its argument).
enum ServerKind { kDefaultPool = 0, kWarmPool = 1, kPeer = 2 };
const char* const cKindNames[] = {"TqnTcpServer, default pool", "TqnTcpServer, 8 workers kept", "epoll peer"};

int PortOf(ServerKind AKind) {
    if (AKind == kPeer) {
        static EpollEchoPeer* peer = new EpollEchoPeer;
        return peer->Port();
    }
    return Server(AKind == kWarmPool).Port();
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
    const int port = PortOf(static_cast<ServerKind>(AState.range(0)));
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
BENCHMARK(BM_ConnectEchoClose)
    ->ArgName("server")
    ->DenseRange(kDefaultPool, kPeer)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(0.5);

void BM_RoundTrip(benchmark::State& AState) {
    int fd = Connect(PortOf(static_cast<ServerKind>(AState.range(0))));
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
BENCHMARK(BM_RoundTrip)
    ->ArgName("server")
    ->DenseRange(kDefaultPool, kPeer)
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime()
    ->MinTime(0.5);

// Console output as usual, then every server figure beside the peer's at the same thread count.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& ARuns) override {
        ConsoleReporter::ReportRuns(ARuns);
        for (const Run& run : ARuns) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            for (const char* figure : {"connections/s", "roundtrips/s"}) {
                auto counter = run.counters.find(figure);
                if (counter == run.counters.end()) continue;
                const int kind = std::stoi(run.run_name.args.substr(run.run_name.args.find(':') + 1));
                Rates[{figure, run.threads, kind}] = counter->second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-14s %7s  %-28s %12s %12s %7s\n", "figure", "clients", "server", "rate", "peer rate", "ratio");
        for (const auto& [key, rate] : Rates) {
            const auto& [figure, threads, kind] = key;
            if (kind == kPeer) continue;
            auto peer = Rates.find({figure, threads, kPeer});
            if (peer == Rates.end() || peer->second <= 0) continue;
            std::printf("%-14s %7lld  %-28s %12.0f %12.0f %7.2f\n", figure.c_str(), static_cast<long long>(threads),
                        cKindNames[kind], rate, peer->second, rate / peer->second);
        }
    }

    std::map<std::tuple<std::string, std::int64_t, int>, double> Rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
