// TLS handshakes per second and encrypted throughput of TqnTcpServerTls on loopback, next to
// a plain OpenSSL server loop (blocking SSL_accept / SSL_write on a socket) in the same run.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "crypto/CertificateStore.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/ServerOnFreePort.h"
#include "tls/TcpServerTls.h"

namespace {

using namespace qn;

// Drives two TLS servers, one after the other, with the same client code and compares the rates. A
// benchmark builds one server and one client outside the timed loop, then makes a new connection
// per iteration: handshake, greeting and, for throughput, one request answered with the payload.
// Both servers present the certificate of one process-wide fixture, which main builds before a
// benchmark starts. The reporter gathers the rates by benchmark name as runs finish and prints the
// ratios at the end.
constexpr std::int64_t kPayload = 8 * 1024 * 1024;

int Connect(int APort) { return test::ConnectLoopback(APort, {.NoDelay = true}); }

// Certificate shared by both servers, made once (its key container in a temporary folder).
struct Fixture {
    std::filesystem::path Folder;
    std::unique_ptr<TqnCertificate> Certificate;
    EvpPkeyPtr Key;
    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qn-tlsbench-XXXXXX").string();
        // mkdtemp writes the folder's real name over the X's in place, so pattern must be a
        // mutable string and is read again afterwards.
        if (!mkdtemp(pattern.data())) std::abort();
        Folder = pattern;
        // Must come before the store is created, so that the key container lands in the temporary
        // folder.
        setenv("XDG_DATA_HOME", Folder.c_str(), 1);
        TqnCertificateStore store;
        Certificate = store.CreateSelfSigned("CN=localhost", 1);
        Key = Certificate->PrivateKey();
    }
    ~Fixture() {
        // The certificate is released while its folder still exists. The error_code overload then
        // reports a failed removal through ignored instead of throwing out of a destructor.
        Certificate.reset();
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

// Read-only stream over bytes it does not own, so that the payload reaches the server
// without a copy of the benchmark's own, as it reaches SSL_write in the plain loop.
class ViewStream : public TqnStream {
public:
    explicit ViewStream(std::string_view AData) : FData(AData) {}
    std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
        // Yields what is left, capped by ACount, with a negative ACount taken as 0. With 100 bytes
        // left, asking for 16384 gives 100, and the next call gives 0, the end of the stream.
        const auto n = std::clamp<std::int64_t>(Size() - FPosition, 0, std::max<std::int64_t>(ACount, 0));
        std::memcpy(ABuffer, FData.data() + FPosition, static_cast<std::size_t>(n));
        FPosition += n;
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t AOffset, TqnSeekOrigin AOrigin) override {
        const std::int64_t base = AOrigin == TqnSeekOrigin::soBeginning ? 0 : AOrigin == TqnSeekOrigin::soCurrent ? FPosition : Size();
        // Keeps the position within 0..Size(), which Read relies on for its pointer arithmetic: at
        // 40 of 100 bytes, soCurrent with +80 gives 120 and lands on 100.
        FPosition = std::clamp<std::int64_t>(base + AOffset, 0, Size());
        return FPosition;
    }
    std::int64_t Size() const override { return static_cast<std::int64_t>(FData.size()); }
    void SetSize(std::int64_t) override {}

private:
    std::string_view FData;
    std::int64_t FPosition = 0;
};

// Greets after the handshake; "SEND" asks for kPayload bytes.
class BenchServer : public TqnTcpServerTls {
public:
    BenchServer() : FPayload(static_cast<std::size_t>(kPayload), 'p') {
        OnGetCertificate = [](TqnTcpServerTls*, TqnCertificate*& ACertificate, TqnCertificateList*, bool&) {
            // Passes a plain pointer; the fixture's unique_ptr keeps ownership, so the certificate
            // outlives every server built inside a benchmark.
            ACertificate = Shared().Certificate.get();
        };
        SetUseTLS(TqnServerTlsMode::stImplicit);
        SetSessionTimeOut(0);
        // Same size as the largest SSL_write of the plain loop, and the most plaintext one TLS
        // record can hold.
        SetBatchSize(16384);
        // Starts last, once the payload, the certificate handler and the settings are in place for
        // the first connection.
        test::StartOnFreePort(*this);
    }
    // Stops while FPayload and this class's overrides still exist; both are gone once this
    // destructor has finished.
    ~BenchServer() override { Stop(); }

    void DoAcceptConnection(const TqnUserConnectionPtr& AConnection, bool& Handled) override {
        TqnMemoryStream greeting(std::string("220 ready\r\n"));
        AConnection->WriteData(&greeting);
        TqnTcpServerTls::DoAcceptConnection(AConnection, Handled);
    }
    // The received bytes are not examined: a call for input of whatever content sends the whole
    // payload once. The client therefore sends one short request per connection.
    void DoReadConnection(const TqnUserConnectionPtr& AConnection, TqnStream*) override {
        ViewStream payload(FPayload);
        AConnection->WriteData(&payload);
    }

private:
    std::string FPayload;
};

// The same service as a plain OpenSSL loop: one client at a time, blocking calls.
class PlainOpenSslServer {
public:
    PlainOpenSslServer() {
        FContext = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_max_proto_version(FContext, TLS1_2_VERSION);  // what the component offers by default
        SSL_CTX_use_certificate(FContext, Shared().Certificate->X509Cert());
        SSL_CTX_use_PrivateKey(FContext, Shared().Key.get());
        FPort = test::LocalPortOf(FListen.Get());
        // Started last because Run uses the context and the listener straight away.
        FThread = std::thread([this] { Run(); });
    }
    ~PlainOpenSslServer() {
        // Set before the accept is woken, so that Run leaves either way: accept fails after the
        // shutdown, or it returns a connection and the flag is found set.
        FStop = true;
        ::shutdown(FListen.Get(), SHUT_RDWR);
        ::close(Connect(FPort));
        // Run may still be using the context, so it is freed after the join.
        FThread.join();
        SSL_CTX_free(FContext);
    }
    int Port() const { return FPort; }

private:
    void Run() {
        const std::string payload(static_cast<std::size_t>(kPayload), 'p');
        while (!FStop) {
            const int fd = ::accept(FListen.Get(), nullptr, nullptr);
            if (fd < 0) break;
            if (FStop) {
                ::close(fd);
                break;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SSL* ssl = SSL_new(FContext);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1 && SSL_write(ssl, "220 ready\r\n", 11) == 11) {
                char buffer[256];
                // Whatever one read returns counts as one request, as in BenchServer. A result of
                // 0 or less, such as after the client's close_notify, ends this client and lets
                // the next one be accepted.
                while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
                    // Sends 8 MiB as 512 writes of 16384 bytes; min shortens the last one if
                    // kPayload is not a multiple of that.
                    for (std::size_t done = 0; done < payload.size();) {
                        const int n = SSL_write(ssl, payload.data() + done, static_cast<int>(std::min<std::size_t>(16384, payload.size() - done)));
                        if (n <= 0) break;
                        done += static_cast<std::size_t>(n);
                    }
                }
            }
            // SSL_free leaves a descriptor set with SSL_set_fd open, hence the separate close.
            SSL_free(ssl);
            ::close(fd);
            // OpenSSL's error queue belongs to the thread, so entries from this client would
            // otherwise carry over to the next.
            ERR_clear_error();
        }
    }

    SSL_CTX* FContext;
    // Opened by its initializer before the constructor body runs, which asks it for the port.
    test::Fd FListen = test::ListenLoopback(64);
    int FPort;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// One context serves all rounds, but no session is ever set on a new SSL, so each round makes a
// full handshake. OpenSSL's default client verify mode lets the self-signed certificate through.
struct Client {
    SSL_CTX* Context = SSL_CTX_new(TLS_client_method());
    ~Client() { SSL_CTX_free(Context); }

    // Handshake plus the greeting that follows it; with ABytes, asks for and reads the payload.
    bool Round(int APort, std::int64_t ABytes) {
        const int fd = Connect(APort);
        if (fd < 0) return false;
        SSL* ssl = SSL_new(Context);
        SSL_set_fd(ssl, fd);
        // From here a failure clears ok instead of returning, so the cleanup at the end runs in
        // either case.
        bool ok = SSL_connect(ssl) == 1;
        char buffer[65536];
        std::string greeting;
        // The greeting may arrive in pieces; reading up to its newline also keeps it out of the
        // payload count.
        while (ok && greeting.find('\n') == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            ok = n > 0;
            if (ok) greeting.append(buffer, static_cast<std::size_t>(n));
        }
        if (ok && ABytes > 0) {
            ok = SSL_write(ssl, "SEND\r\n", 6) == 6;
            std::int64_t got = 0;
            while (ok && got < ABytes) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                ok = n > 0;
                // After a failed read n is 0 or negative, but ok is already false and ends the
                // loop.
                got += n;
            }
        }
        // Sends close_notify without waiting for the server's own, which is enough to end the
        // plain server's read loop.
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
        return ok;
    }
};

template <typename Server>
void Handshakes(benchmark::State& AState) {
    Server server;
    Client client;
    for (auto _ : AState)
        if (!client.Round(server.Port(), 0)) AState.SkipWithError("handshake failed");
    // Yields the items_per_second counter that RatioReporter looks up.
    AState.SetItemsProcessed(AState.iterations());
}

template <typename Server>
void Throughput(benchmark::State& AState) {
    Server server;
    Client client;
    for (auto _ : AState)
        if (!client.Round(server.Port(), kPayload)) AState.SkipWithError("transfer failed");
    // Yields bytes_per_second. The time includes a connect, handshake and greeting for every 8
    // MiB.
    AState.SetBytesProcessed(AState.iterations() * kPayload);
}

// Gives the component the Port() that the benchmark templates call on either server.
struct ComponentServer : BenchServer {
    int Port() const { return ListeningPort(); }
};

void BM_Handshakes_TqnTcpServerTls(benchmark::State& AState) { Handshakes<ComponentServer>(AState); }
void BM_Handshakes_PlainOpenSsl(benchmark::State& AState) { Handshakes<PlainOpenSslServer>(AState); }
void BM_Throughput_TqnTcpServerTls(benchmark::State& AState) { Throughput<ComponentServer>(AState); }
void BM_Throughput_PlainOpenSsl(benchmark::State& AState) { Throughput<PlainOpenSslServer>(AState); }

// Wall time is used because the servers work in threads whose CPU time the benchmark thread would
// not show. MinTime and UseRealTime also become part of the reported name, so a change here must
// be repeated in the names Finalize looks up.
BENCHMARK(BM_Handshakes_TqnTcpServerTls)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Handshakes_PlainOpenSsl)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Throughput_TqnTcpServerTls)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Throughput_PlainOpenSsl)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Console output as usual, plus the component/plain ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& ARuns) override {
        ConsoleReporter::ReportRuns(ARuns);
        for (const Run& run : ARuns) {
            if (run.error_occurred) continue;
            const auto& counters = run.counters;
            // The name selects the counter: handshake benchmarks set items, the others bytes.
            auto rate = counters.find(run.benchmark_name().find("Handshakes") != std::string::npos ? "items_per_second"
                                                                                                   : "bytes_per_second");
            if (rate != counters.end()) Rates[run.benchmark_name()] = rate->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const std::string& AWhat, const std::string& AUnit, double AScale) {
            // A benchmark that was filtered out or failed has no entry, so operator[] gives 0 and
            // the check below drops the line, which also avoids dividing by zero.
            const double ours = Rates["BM_" + AWhat + "_TqnTcpServerTls/min_time:2.000/real_time"];
            const double plain = Rates["BM_" + AWhat + "_PlainOpenSsl/min_time:2.000/real_time"];
            if (ours <= 0 || plain <= 0) return;
            std::printf("%-11s TqnTcpServerTls %10.1f %s   plain OpenSSL %10.1f %s   ratio %.2f\n", AWhat.c_str(),
                        ours / AScale, AUnit.c_str(), plain / AScale, AUnit.c_str(), ours / plain);
        };
        ratio("Handshakes", "/s  ", 1.0);
        // The scale affects the printed rates but not the ratio: 524288000 bytes per second shows
        // as 500.0 MiB/s. A ratio above 1 means the component was faster.
        ratio("Throughput", "MiB/s", 1024.0 * 1024.0);
    }

    std::map<std::string, double> Rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Creates the certificate and changes the environment before server threads exist, and keeps
    // that cost out of the first benchmark.
    Shared();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
