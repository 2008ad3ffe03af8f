// STARTTLS load client: N concurrent sessions, each connect, EHLO, STARTTLS, EHLO, MAIL, RCPT,
// DATA of S bytes, QUIT, until M sessions are done. Prints one line of figures:
//   sessions=<done> failed=<n> seconds=<s> sessions_per_s=<r> resumed=<n>
//
//   starttls-load --port P [--sessions N] [--total M] [--size S] [--resume] [--seconds-limit T]
//                 [--rcpt ADDRESS] [--phases]
// --resume offers each thread's previous TLS session again (resumption when the server agrees).
// --phases adds a line with the median time of each step of a session, in microseconds (where
// a server's latency goes: connect and greeting, each command, the handshake).
// Exit status 0 when every session ended with the server's 221, 1 otherwise.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/LoadSocket.h"

namespace {

struct Settings {
    int Port = 0;
    long Sessions = 20;
    long Total = 2000;
    long Size = 1024;
    bool Resume = false;
    std::string Recipient = "quarntester@example.com";
};

constexpr std::array kPhaseNames{"greeting", "ehlo", "starttls", "handshake", "ehlo2", "mail", "rcpt", "data", "body", "quit"};
using Phases = std::array<double, kPhaseNames.size()>;

// Time of each step of one session, in microseconds.
class PhaseClock {
public:
    explicit PhaseClock(Phases& APhases) : FPhases(APhases) {}
    bool Mark(std::size_t AIndex, bool AOk) {
        const auto now = std::chrono::steady_clock::now();
        FPhases[AIndex] = std::chrono::duration<double, std::micro>(now - FLast).count();
        FLast = now;
        return AOk;
    }

private:
    Phases& FPhases;
    std::chrono::steady_clock::time_point FLast = std::chrono::steady_clock::now();
};

bool OneSession(const Settings& ASettings, SSL_CTX* AContext, const std::string& AData, SSL_SESSION*& ASession,
                bool& AResumed, Phases& APhases) {
    qnload::SmtpLink link;
    PhaseClock clock(APhases);
    if (!clock.Mark(0, link.Connect(ASettings.Port) && link.Expect("220"))) return false;
    if (!clock.Mark(1, link.Command("EHLO load.example.org", "250"))) return false;
    if (!clock.Mark(2, link.Command("STARTTLS", "220"))) return false;
    if (!clock.Mark(3, link.StartTlsClient(AContext, ASettings.Resume ? ASession : nullptr))) return false;
    AResumed = link.Resumed();
    if (!clock.Mark(4, link.Command("EHLO load.example.org", "250"))) return false;
    if (!clock.Mark(5, link.Command("MAIL FROM:<sender@example.org>", "250"))) return false;
    if (!clock.Mark(6, link.Command("RCPT TO:<" + ASettings.Recipient + ">", "250"))) return false;
    if (!clock.Mark(7, link.Command("DATA", "354"))) return false;
    if (!clock.Mark(8, link.Send(AData) && link.Expect("250"))) return false;
    const bool ok = clock.Mark(9, link.Command("QUIT", "221"));
    if (ASettings.Resume) {
        if (ASession != nullptr) SSL_SESSION_free(ASession);
        ASession = link.TakeSession();
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    settings.Port = static_cast<int>(qnload::Option(argc, argv, "--port", 0));
    settings.Sessions = qnload::Option(argc, argv, "--sessions", 20);
    settings.Total = qnload::Option(argc, argv, "--total", 2000);
    settings.Size = qnload::Option(argc, argv, "--size", 1024);
    settings.Resume = qnload::Flag(argc, argv, "--resume");
    settings.Recipient = qnload::TextOption(argc, argv, "--rcpt", settings.Recipient.c_str());
    const bool phases = qnload::Flag(argc, argv, "--phases");
    if (settings.Port <= 0 || settings.Sessions <= 0 || settings.Total <= 0 || settings.Size < 0) {
        std::fprintf(stderr, "usage: %s --port P [--sessions N] [--total M] [--size S] [--resume]\n", argv[0]);
        return 2;
    }
    qnload::RaiseDescriptorLimit(static_cast<rlim_t>(settings.Sessions) * 2 + 64);

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);
    const std::string data = qnload::MakeBody(static_cast<std::size_t>(settings.Size)) + ".\r\n";

    std::atomic<long> next{0}, done{0}, failed{0}, resumed{0};
    std::mutex phasesLock;
    std::vector<Phases> allPhases;  // guarded by phasesLock
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (long t = 0; t < settings.Sessions; ++t) {
        threads.emplace_back([&] {
            SSL_SESSION* session = nullptr;
            while (next.fetch_add(1) < settings.Total) {
                bool wasResumed = false;
                Phases times{};
                if (OneSession(settings, context, data, session, wasResumed, times)) {
                    ++done;
                    if (wasResumed) ++resumed;
                    if (phases) {
                        std::lock_guard lock(phasesLock);
                        allPhases.push_back(times);
                    }
                } else {
                    ++failed;
                }
            }
            if (session != nullptr) SSL_SESSION_free(session);
        });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sessions=%ld failed=%ld seconds=%.3f sessions_per_s=%.1f resumed=%ld\n", done.load(), failed.load(),
                seconds, static_cast<double>(done.load()) / seconds, resumed.load());
    if (phases && !allPhases.empty()) {
        std::printf("median_us");
        for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
            std::vector<double> values;
            for (const Phases& one : allPhases) values.push_back(one[i]);
            std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
            std::printf(" %s=%.0f", kPhaseNames[i], values[values.size() / 2]);
        }
        std::printf("\n");
    }
    SSL_CTX_free(context);
    return failed.load() == 0 ? 0 : 1;
}
