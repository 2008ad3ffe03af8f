// Holds N idle SMTP connections open against one server and measures what they cost it:
// the rate at which they were accepted and greeted, and the server's resident memory per
// connection (VmRSS of its /proc status over the figure before the first connection). Then
// every connection must still answer NOOP.
//
//   idle-connections --port P --pid PID --count N [--threads T] [--starttls] [--settle-ms MS]
//   idle-connections --peer --count N [--threads T]
// --peer measures the same client loop against a raw single-threaded epoll server in a child
// process (greets, answers every line with 250): the accept-rate peer.
// Prints one line: connections=.. seconds=.. accept_per_s=.. rss_base_kib=.. rss_kib=..
// bytes_per_connection=.. noop_ok=..; exit status 0 when every connection opened and answered.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/load/LoadSocket.h"

namespace {

long ResidentKib(long APid) {
    std::ifstream status("/proc/" + std::to_string(APid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Raw epoll responder, one thread, like the peer of bench/TcpServerBench.
class EpollPeer {
public:
    explicit EpollPeer(int AListener) : FListen(AListener), FEpoll(::epoll_create1(EPOLL_CLOEXEC)) {
        ::fcntl(FListen, F_SETFL, ::fcntl(FListen, F_GETFL) | O_NONBLOCK);
        Watch(FListen);
    }

    void Watch(int AFd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = AFd;
        ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, AFd, &event);
    }
    void Run() {
        epoll_event events[256];
        for (;;) {
            const int n = ::epoll_wait(FEpoll, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == FListen) {
                    for (int c; (c = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        ::send(c, "220 peer\r\n", 10, MSG_NOSIGNAL);
                        Watch(c);
                    }
                    continue;
                }
                char buffer[4096];
                const auto r = ::recv(fd, buffer, sizeof buffer, 0);
                if (r <= 0) {
                    ::close(fd);
                    FPending.erase(fd);
                    continue;
                }
                std::string& pending = FPending[fd];
                pending.append(buffer, static_cast<std::size_t>(r));
                for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                    pending.erase(0, end + 2);
                    ::send(fd, "250 OK\r\n", 8, MSG_NOSIGNAL);
                }
            }
        }
    }
private:
    int FListen;
    int FEpoll;
    std::unordered_map<int, std::string> FPending;
};

}  // namespace

int main(int argc, char** argv) {
    const bool peer = qnload::Flag(argc, argv, "--peer");
    const bool starttls = qnload::Flag(argc, argv, "--starttls");
    const long count = qnload::Option(argc, argv, "--count", 10000);
    const long threads = qnload::Option(argc, argv, "--threads", 8);
    const long pid = qnload::Option(argc, argv, "--pid", 0);
    const long settleMs = qnload::Option(argc, argv, "--settle-ms", 1500);
    int port = static_cast<int>(qnload::Option(argc, argv, "--port", 0));
    if (count <= 0 || threads <= 0 || (!peer && (port <= 0 || pid <= 0))) {
        std::fprintf(stderr, "usage: %s --port P --pid PID --count N [--threads T] [--starttls] | --peer --count N\n",
                     argv[0]);
        return 2;
    }
    qnload::RaiseDescriptorLimit(static_cast<rlim_t>(count) + 1024);
    pid_t peerPid = -1;
    if (peer) {
        // The peer gets a process (and so a descriptor table) of its own, as a server would.
        const int listener = qnload::ListenLoopback(0, 4096);
        port = qnload::LocalPort(listener);
        peerPid = ::fork();
        if (peerPid == 0) {
            EpollPeer server(listener);
            server.Run();
            std::_Exit(0);
        }
        ::close(listener);
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());

    const long base = peer ? 0 : ResidentKib(pid);
    std::vector<std::unique_ptr<qnload::SmtpLink>> links(static_cast<std::size_t>(count));
    std::atomic<long> next{0}, opened{0}, answered{0};
    auto runThreads = [&](auto ABody) {
        std::vector<std::thread> pool;
        for (long t = 0; t < threads; ++t) pool.emplace_back(ABody);
        for (auto& thread : pool) thread.join();
    };

    const auto start = std::chrono::steady_clock::now();
    runThreads([&] {
        for (long i; (i = next.fetch_add(1)) < count;) {
            auto link = std::make_unique<qnload::SmtpLink>();
            bool ok = link->Connect(port) && link->Expect("220");
            if (ok && starttls)
                ok = link->Command("EHLO idle.example.org", "250") && link->Command("STARTTLS", "220") &&
                     link->StartTlsClient(context, nullptr) && link->Command("EHLO idle.example.org", "250");
            if (ok) ++opened;
            links[static_cast<std::size_t>(i)] = std::move(link);
        }
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const long resident = peer ? 0 : ResidentKib(pid);

    next = 0;
    runThreads([&] {
        for (long i; (i = next.fetch_add(1)) < count;) {
            auto& link = links[static_cast<std::size_t>(i)];
            if (link->Fd() >= 0 && link->Command("NOOP", "250")) ++answered;
        }
    });
    std::printf("connections=%ld opened=%ld seconds=%.3f accept_per_s=%.1f rss_base_kib=%ld rss_kib=%ld "
                "bytes_per_connection=%.0f noop_ok=%ld\n",
                count, opened.load(), seconds, static_cast<double>(opened.load()) / seconds, base, resident,
                opened.load() > 0 ? static_cast<double>(resident - base) * 1024.0 / static_cast<double>(opened.load()) : 0.0,
                answered.load());
    std::fflush(stdout);
    if (peerPid > 0) ::kill(peerPid, SIGKILL);
    // Reset rather than close: a closing client keeps each port in TIME_WAIT for a minute, and
    // a few runs of 10,000 exhaust the loopback ports, which slows the next run's connects to a
    // third whichever server it measures.
    const linger reset{1, 0};
    for (const auto& link : links)
        if (link && link->Fd() >= 0) ::setsockopt(link->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // Closing 10,000 TLS links one by one takes a while; the figures are out, so skip it.
    std::_Exit(opened.load() == count && answered.load() == count ? 0 : 1);
}
