/*
 * Runs a TLS-capable echo server on a loopback port and drives it with a Python script, the
 * openssl command, raw sockets and a hand-driven OpenSSL client. The server's hooks run on its own
 * threads and record accepts, verdicts and errors, which the tests read back through atomics or
 * under its mutex. In implicit mode the handshake comes first and the greeting after it; in
 * explicit mode the greeting is plain and STARTTLS makes the switch. Further tests cover floods,
 * stalled handshakes and the sharing of settings between streams.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "RawTlsClient.h"
#include "TlsTestSupport.h"
#include "net/SocketError.h"
#include "support/LoopbackSocket.h"
#include "support/SanitizedBuild.h"
#include "support/ServerOnFreePort.h"
#include "tls/SspiError.h"
#include "tls/TcpServerTls.h"

namespace qn {
namespace {

using namespace std::chrono_literals;

// Blocking, with 10 s limits on every receive and send.
int ConnectTo(int APort) { return test::ConnectLoopback(APort, {.ReceiveTimeOutSeconds = 10, .SendTimeOutSeconds = 10}); }

// The arguments of one DoVerifyClient call, copied so that they can be checked after the
// connection has ended. VerifiedOnEntry is the verdict as it came in, before the base class or
// RefuseClients could change it. Connection serves as an identity at most, since the object may be
// gone by the time a test looks.
struct VerifyCall {
    TqnUserConnectionTls* Connection;
    bool HadCertificate;
    std::string Subject;
    std::string Text;
    std::int32_t Code;
    bool VerifiedOnEntry;
};

// What one DoServerError call reported. The exception is only borrowed during the call, so its
// text, number and kind are taken out there. Code is 0 when the exception is no EqnException, and
// also when such an exception carries the number 0.
struct ServerError {
    bool WithConnection;
    std::string Message;
    int Code;
    bool IsSocketError;
    bool IsSspiError;
};

// Greets each client on accept, echoes what it reads, and switches to TLS on "STARTTLS".
class EchoTlsServer : public TqnTcpServerTls {
public:
    // The callback captures the bare pointer, so the certificate must outlive the server. Eight
    // threads are the ceiling, which makes the load test's 200 clients share them.
    explicit EchoTlsServer(TqnCertificate* ACertificate) {
        OnGetCertificate = [ACertificate](TqnTcpServerTls*, TqnCertificate*& ACert, TqnCertificateList*, bool&) {
            ACert = ACertificate;
        };
        SetMaxThreadCount(8);
    }
    // Stops the server while the mutex, the vectors and the overridden hooks still exist; by the
    // time the base destructor runs, the members of this class are already destroyed.
    ~EchoTlsServer() override { Stop(); }

    // Counts and greets, then passes on to the base class, which raises OnAcceptConnection. Over
    // implicit TLS this runs after the handshake, so Accepted stays 0 for a client that never
    // completes one.
    void DoAcceptConnection(const TqnUserConnectionPtr& AConnection, bool& Handled) override {
        ++Accepted;
        {
            // Held just for the assignment, so that the mutex is not kept while the connection is
            // being written to.
            std::lock_guard lock(Mutex);
            LastAccepted = AConnection;
        }
        if (SmallSocketBuffers) {
            // Small kernel buffers, so what a flooding client gets out is what the server read.
            const int small = 32768;
            ::setsockopt(AConnection->Socket().Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ::setsockopt(AConnection->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
        TqnMemoryStream greeting(std::string("220 ready\r\n"));
        AConnection->WriteData(&greeting);
        TqnTcpServerTls::DoAcceptConnection(AConnection, Handled);
    }

    // Takes each block of data as one message: STARTTLS is recognised only when a read delivers
    // exactly those ten bytes on a plain connection. Anything else is echoed unchanged, and blocks
    // that came in over TLS are counted.
    void DoReadConnection(const TqnUserConnectionPtr& AConnection, TqnStream* AData) override {
        std::string text(static_cast<std::size_t>(AData->Size()), '\0');
        AData->Read(text.data(), AData->Size());
        if (!IsTlsConnection(AConnection) && text == "STARTTLS\r\n") {
            WasPlainBeforeStartTls = true;
            // The switch is requested before the reply is written, yet the reply must still reach
            // the client as plain text; the STARTTLS tests check this.
            RequestStartTls(AConnection);
            TqnMemoryStream reply(std::string("220 Go ahead\r\n"));
            AConnection->WriteData(&reply);
            return;
        }
        if (IsTlsConnection(AConnection)) TlsReads++;
        TqnMemoryStream echo(text);
        AConnection->WriteData(&echo);
    }

    // Records the incoming verdict first, then lets the base class decide. RefuseClients overrides
    // the result last, so a refusal does not show in the recorded entry.
    void DoVerifyClient(TqnUserConnectionTls* AConnection, TqnCertificate* ACertificate, const std::string& AStatusText,
                        std::int32_t AStatusCode, bool& AVerified) override {
        {
            std::lock_guard lock(Mutex);
            Verifies.push_back({AConnection, ACertificate != nullptr, ACertificate ? ACertificate->SubjectName() : "",
                                AStatusText, AStatusCode, AVerified});
        }
        TqnTcpServerTls::DoVerifyClient(AConnection, ACertificate, AStatusText, AStatusCode, AVerified);
        if (RefuseClients) AVerified = false;
    }

    // Records the error under the mutex and wakes WaitFor. The kinds are found with dynamic_cast,
    // so a class derived from EqnSocketError or EqnSSPIError counts as well.
    void DoServerError(const TqnUserConnectionPtr& AConnection, const std::exception& E) override {
        std::lock_guard lock(Mutex);
        const auto* base = dynamic_cast<const EqnException*>(&E);
        Errors.push_back({AConnection != nullptr, E.what(), base ? base->ErrorNumber() : 0,
                          dynamic_cast<const EqnSocketError*>(&E) != nullptr, dynamic_cast<const EqnSSPIError*>(&E) != nullptr});
        Changed.notify_all();
    }

    // Waits (bounded) until APredicate holds under the lock.
    template <typename P>
    bool WaitFor(P APredicate, std::chrono::milliseconds ATimeout = 10s) {
        // The predicate runs with Mutex held, so it can read Errors directly but must not lock
        // again. The result is the predicate's last value, false if the time ran out.
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, ATimeout, [&] { return APredicate(); });
    }

    // Counters and switches shared between the test's thread and the server's threads without the
    // mutex.
    std::atomic<int> Accepted{0};
    std::atomic<int> TlsReads{0};
    std::atomic<bool> WasPlainBeforeStartTls{false};
    std::atomic<bool> RefuseClients{false};
    std::atomic<bool> SmallSocketBuffers{false};
    // Guards Verifies, Errors and LastAccepted. Changed is signalled by DoServerError alone, so a
    // WaitFor predicate should watch Errors to be woken promptly.
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<VerifyCall> Verifies;
    std::vector<ServerError> Errors;
    // The connection accepted last. Holding it here keeps the object alive, so a test can ask for
    // its unsent output.
    TqnUserConnectionPtr LastAccepted;
};

// Gives each test its own certificates and its own server, which the test configures and then
// starts. Tests that need several servers make local ones instead.
class TlsServer : public test::CertificatePairTest {
protected:
    // Output of the Python client run against the server's port.
    std::string Python(const std::string& AOptions = {}) {
        // The script gets the port as its first argument and AOptions after it, so the server must
        // already be listening. What it prints is matched line by line by the tests.
        std::string output;
        test::RunCommand("python3 " + std::string(QN_SOURCE_DIR) + "/tests/tls/tls_client.py " +
                             std::to_string(Server.ListeningPort()) + (AOptions.empty() ? "" : " " + AOptions),
                         output);
        return output;
    }
    // Writes the client certificate and its key as PEM and returns the script's options that point
    // to them.
    static std::string ClientCertificateOptions() {
        return "--cert " + test::WriteCertificatePem(*FClientCert, "client") + " --key " +
               test::WriteKeyPem(*FClientCert, "client");
    }

    // The base class is constructed before this member, so FServerCert exists when it is passed
    // on.
    EchoTlsServer Server{FServerCert};
};

TEST_F(TlsServer, PythonClientOverImplicitTls) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    test::StartOnFreePort(Server);
    const std::string output = Python();
    EXPECT_NE(output.find("VERSION TLSv1.2\n"), std::string::npos) << output;
    EXPECT_NE(output.find("GREETING 220 ready\n"), std::string::npos) << output;
    EXPECT_NE(output.find("ECHO ping\n"), std::string::npos) << output;
    EXPECT_NE(output.find("BIG 100000\n"), std::string::npos) << output;
    Server.Stop();
    std::lock_guard lock(Server.Mutex);
    // Without a demand for a certificate the verdict hook still runs once per connection, with no
    // certificate, code 0 and a verdict that is already positive.
    ASSERT_EQ(Server.Verifies.size(), 1u);
    EXPECT_FALSE(Server.Verifies[0].HadCertificate);
    EXPECT_EQ(Server.Verifies[0].Code, 0);
    EXPECT_TRUE(Server.Verifies[0].VerifiedOnEntry);
    EXPECT_EQ(Server.Verifies[0].Text, "The operation completed successfully");
    EXPECT_EQ(Server.Accepted, 1);
}

// Runs the same exchange three ways, each on a server of its own, so that the counters and
// recorded calls belong to a single client.
TEST_F(TlsServer, OpensslClientOverImplicitTlsStartTlsAndWithAClientCertificate) {
    struct Case {
        const char* Name;
        TqnServerTlsMode Mode;
        bool ClientCertificate;
        std::string Options;
        bool Greeting;  // s_client shows the greeting only when it is sent over TLS
    };
    const Case cases[] = {
        {"implicit", TqnServerTlsMode::stImplicit, false, "", true},
        {"starttls", TqnServerTlsMode::stExplicitAllow, false, "-starttls smtp", false},
        {"client certificate", TqnServerTlsMode::stImplicit, true,
         "-cert " + test::WriteCertificatePem(*FClientCert, "client") + " -key " + test::WriteKeyPem(*FClientCert, "client"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EchoTlsServer server(FServerCert);
        server.SetUseTLS(c.Mode);
        // The trusted list holds the client's own certificate, so the verdict must come in as
        // verified with code 0.
        if (c.ClientCertificate) {
            server.SetRequireClientCertificate(true);
            TqnTrustedCertificates trusted;
            trusted.Add(*FClientCert);
            server.SetTrustedCertificates(trusted);
        }
        test::StartOnFreePort(server);
        std::string output;
        // The sleep holds standard input open for a second so that the echo can arrive. Option
        // -quiet alone would make s_client ignore the end of its input; -no_ign_eof lets it finish
        // there.
        test::RunCommand("sh -c \"(printf 'hello\\n'; sleep 1) | openssl s_client -connect 127.0.0.1:" +
                             std::to_string(server.ListeningPort()) + " " + c.Options + " -quiet -no_ign_eof\"",
                         output);
        // Compares both ways: with STARTTLS the greeting must be absent from the output, because
        // s_client reads it itself during the plain dialogue.
        EXPECT_EQ(output.find("220 ready") != std::string::npos, c.Greeting) << output;
        EXPECT_NE(output.find("hello"), std::string::npos) << output;
        server.Stop();
        std::lock_guard lock(server.Mutex);
        // The message is built only when the expectation fails, so Errors[0] is not touched while
        // the list is empty.
        EXPECT_TRUE(server.Errors.empty()) << server.Errors[0].Message;
        EXPECT_EQ(server.Accepted, 1);
        EXPECT_GE(server.TlsReads, 1);  // the echo came over TLS
        EXPECT_EQ(server.WasPlainBeforeStartTls, c.Mode == TqnServerTlsMode::stExplicitAllow);
        ASSERT_EQ(server.Verifies.size(), 1u);
        EXPECT_EQ(server.Verifies[0].HadCertificate, c.ClientCertificate);
        EXPECT_EQ(server.Verifies[0].Subject, c.ClientCertificate ? "client" : "");
        EXPECT_EQ(server.Verifies[0].Code, 0);
        EXPECT_TRUE(server.Verifies[0].VerifiedOnEntry);
    }
}

// A client that connects and stays silent must get nothing in implicit mode, since greeting it
// early would send plain text where TLS is expected.
TEST_F(TlsServer, NothingReachesTheClientBeforeTheHandshake) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    test::StartOnFreePort(Server);
    const int fd = ConnectTo(Server.ListeningPort());
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    // A result of 0 means that half a second passed with neither data nor a close.
    EXPECT_EQ(::poll(&p, 1, 500), 0);  // no greeting, no bytes at all
    EXPECT_EQ(Server.Accepted, 0);
    ::close(fd);
}

// The order of the script's lines is not tested, but their prefixes are: the greeting and the
// reply were read as plain text, the echo over TLS.
TEST_F(TlsServer, StartTlsSwitchesAfterThePlainReply) {
    Server.SetUseTLS(TqnServerTlsMode::stExplicitAllow);
    test::StartOnFreePort(Server);
    const std::string output = Python("--starttls");
    EXPECT_NE(output.find("PLAIN 220 ready\n"), std::string::npos) << output;
    EXPECT_NE(output.find("REPLY 220 Go ahead\n"), std::string::npos) << output;
    EXPECT_NE(output.find("VERSION TLSv1.2\n"), std::string::npos) << output;
    EXPECT_NE(output.find("ECHO ping\n"), std::string::npos) << output;
    Server.Stop();
    EXPECT_TRUE(Server.WasPlainBeforeStartTls);
    EXPECT_GE(Server.TlsReads, 1);
    EXPECT_EQ(Server.Accepted, 1);  // no second greeting after the handshake
    std::lock_guard lock(Server.Mutex);
    EXPECT_EQ(Server.Verifies.size(), 1u);
}

// Once the server has agreed to STARTTLS, whatever comes next belongs to the handshake and must
// not reach DoReadConnection as a command.
TEST_F(TlsServer, StartTlsConsumesTheNextBytesAsHandshake) {
    Server.SetUseTLS(TqnServerTlsMode::stExplicitAllow);
    test::StartOnFreePort(Server);
    const int fd = ConnectTo(Server.ListeningPort());
    ASSERT_GE(fd, 0);
    char buffer[256];
    ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);  // plain greeting
    ASSERT_EQ(::send(fd, "STARTTLS\r\n", 10, MSG_NOSIGNAL), 10);
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    // A failed recv gives -1, which would become a huge length as an unsigned value; clamping it
    // to 0 makes the comparison fail with an empty text instead.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "220 Go ahead\r\n");
    // Plain text after the switch is no handshake: the connection fails and is closed.
    ASSERT_EQ(::send(fd, "NOOP\r\n", 6, MSG_NOSIGNAL), 6);
    // The failure is raised on a server thread, so the test waits for it before looking at the
    // list.
    EXPECT_TRUE(Server.WaitFor([&] { return !Server.Errors.empty(); }));
    // Either an orderly end (0) or a reset (-1) will do, but no further bytes may come.
    EXPECT_LE(::recv(fd, buffer, sizeof buffer, 0), 0);
    ::close(fd);
    std::lock_guard lock(Server.Mutex);
    ASSERT_FALSE(Server.Errors.empty());
    EXPECT_TRUE(Server.Errors[0].IsSspiError);
    EXPECT_EQ(Server.Errors[0].Code, sec::SEC_E_ILLEGAL_MESSAGE);
    EXPECT_EQ(Server.TlsReads, 0);
}

// Counterpart to the refused cases below: the certificate is both demanded and on the trusted
// list, so the session runs normally and the hook sees its subject.
TEST_F(TlsServer, RequiredClientCertificateThatIsTrustedVerifies) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    Server.SetRequireClientCertificate(true);
    TqnTrustedCertificates trusted;
    trusted.Add(*FClientCert);
    Server.SetTrustedCertificates(trusted);
    test::StartOnFreePort(Server);
    const std::string output = Python(ClientCertificateOptions());
    EXPECT_NE(output.find("ECHO ping\n"), std::string::npos) << output;
    Server.Stop();
    std::lock_guard lock(Server.Mutex);
    ASSERT_EQ(Server.Verifies.size(), 1u);
    EXPECT_TRUE(Server.Verifies[0].HadCertificate);
    EXPECT_EQ(Server.Verifies[0].Subject, "client");
    EXPECT_EQ(Server.Verifies[0].Code, 0);
    EXPECT_TRUE(Server.Verifies[0].VerifiedOnEntry);
    EXPECT_TRUE(Server.Errors.empty());
}

// The client sends a certificate but the server was given no trusted list. The handshake gets as
// far as the verdict, which comes in negative, and the connection fails with that verdict.
TEST_F(TlsServer, RequiredClientCertificateThatIsUnknownIsRefused) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    Server.SetRequireClientCertificate(true);
    test::StartOnFreePort(Server);
    const std::string output = Python(ClientCertificateOptions());
    EXPECT_NE(output.find("FAILED"), std::string::npos) << output;
    EXPECT_TRUE(Server.WaitFor([&] { return !Server.Errors.empty(); }));
    std::lock_guard lock(Server.Mutex);
    ASSERT_EQ(Server.Verifies.size(), 1u);
    EXPECT_EQ(Server.Verifies[0].Code, sec::CERT_E_UNTRUSTEDROOT);
    EXPECT_FALSE(Server.Verifies[0].VerifiedOnEntry);
    ASSERT_EQ(Server.Errors.size(), 1u);
    // A refused verdict is reported as a socket error carrying the code and text that the hook was
    // given, while failures of the handshake itself are SSPI errors.
    EXPECT_TRUE(Server.Errors[0].IsSocketError);
    EXPECT_EQ(Server.Errors[0].Code, sec::CERT_E_UNTRUSTEDROOT);
    EXPECT_EQ(Server.Errors[0].Message, Server.Verifies[0].Text);
}

// With no certificate to judge, the handshake itself fails: the verdict hook is never called, and
// the error is an SSPI error rather than a socket error.
TEST_F(TlsServer, RequiredClientCertificateThatIsMissingFailsTheHandshake) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    Server.SetRequireClientCertificate(true);
    test::StartOnFreePort(Server);
    const std::string output = Python();
    EXPECT_NE(output.find("FAILED"), std::string::npos) << output;
    EXPECT_EQ(output.find("GREETING"), std::string::npos) << output;
    EXPECT_TRUE(Server.WaitFor([&] { return !Server.Errors.empty(); }));
    std::lock_guard lock(Server.Mutex);
    EXPECT_TRUE(Server.Verifies.empty());
    ASSERT_EQ(Server.Errors.size(), 1u);
    EXPECT_TRUE(Server.Errors[0].IsSspiError);
    EXPECT_EQ(Server.Errors[0].Code, sec::SEC_E_NO_CREDENTIALS);
    EXPECT_EQ(Server.Accepted, 0);
}

// The hook turns down a client that the server had found in order. The connection must fail before
// the greeting although nothing was wrong with the handshake.
TEST_F(TlsServer, RefusedVerdictFailsTheConnection) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    Server.RefuseClients = true;
    test::StartOnFreePort(Server);
    const std::string output = Python();
    EXPECT_NE(output.find("FAILED"), std::string::npos) << output;
    EXPECT_EQ(output.find("GREETING"), std::string::npos) << output;
    EXPECT_TRUE(Server.WaitFor([&] { return !Server.Errors.empty(); }));
    std::lock_guard lock(Server.Mutex);
    ASSERT_EQ(Server.Errors.size(), 1u);
    EXPECT_TRUE(Server.Errors[0].WithConnection);
    EXPECT_TRUE(Server.Errors[0].IsSocketError);
    EXPECT_FALSE(Server.Errors[0].IsSspiError);
    // The error repeats the verdict's text and code. Those said success before RefuseClients
    // changed the result, hence a refusal with a success message and code 0.
    EXPECT_EQ(Server.Errors[0].Message, "The operation completed successfully");
    EXPECT_EQ(Server.Errors[0].Code, 0);
    EXPECT_EQ(Server.Accepted, 0);
}

// In explicit mode the connection object already has the TLS type while it still talks plain text,
// so IsTlsConnection must be asked about the state and not the type.
TEST_F(TlsServer, ExplicitModeConnectionsStayPlainUntilStartTls) {
    Server.SetUseTLS(TqnServerTlsMode::stExplicitAllow);
    std::atomic<int> tls{0}, plain{0};
    Server.OnAcceptConnection = [&](TqnTcpServer*, const TqnUserConnectionPtr& AConnection, bool&) {
        (IsTlsConnection(AConnection) ? tls : plain)++;
        EXPECT_NE(dynamic_cast<TqnUserConnectionTls*>(AConnection.get()), nullptr);
    };
    test::StartOnFreePort(Server);
    const int fd = ConnectTo(Server.ListeningPort());
    char buffer[64];
    ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
    ::close(fd);
    // The greeting is written before the base class raises OnAcceptConnection, so having received
    // it does not prove that the counter moved. The counters are read after the stop, which also
    // comes before the captured locals go out of scope.
    Server.Stop();
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(tls, 0);
}

// Blocking TLS client used for the load test.
bool ClientRound(int APort, SSL_CTX* AContext) {
    // A false result covers a failure at any step. The steps are chained with &&, so the first
    // failure skips the rest of the dialogue, while the clean-up below still runs.
    const int fd = ConnectTo(APort);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(AContext);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    // Everything up to the first CR LF; "" when the session fails first.
    auto readLine = [ssl] {
        char buffer[64];
        std::string got;
        // A line may come in several pieces, so reading goes on until CR LF is there. Bytes after
        // it are kept too, and would make the caller's exact comparison fail.
        while (got.find("\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return std::string();
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    };
    ok = ok && readLine() == "220 ready\r\n" && SSL_write(ssl, "hi\r\n", 4) == 4;
    ok = ok && readLine() == "hi\r\n";
    SSL_shutdown(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it.
    SSL_free(ssl);
    ::close(fd);
    // OpenSSL's error queue belongs to the thread; entries left behind by a failed round could
    // distort a later SSL_get_error on it.
    ERR_clear_error();
    return ok;
}

// 200 clients connect at once to a server limited to eight threads, so handshakes must share
// threads and none may be lost or fail.
TEST_F(TlsServer, ManyConcurrentHandshakesComplete) {
    constexpr int kClients = 200;
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    // Sized to the number of clients, since all of them may be waiting at the same moment.
    Server.SetMaxConnectionQueue(kClients);
    test::StartOnFreePort(Server);
    // One context serves all client threads; each makes its own SSL object from it.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    std::atomic<int> succeeded{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            if (ClientRound(Server.ListeningPort(), context)) ++succeeded;
        });
    // The threads use the context and the counter by reference, so they must end before the
    // context is freed and the counter is read.
    for (auto& client : clients) client.join();
    SSL_CTX_free(context);
    EXPECT_EQ(succeeded, kClients);
    Server.Stop();
    std::lock_guard lock(Server.Mutex);
    EXPECT_EQ(Server.Verifies.size(), static_cast<std::size_t>(kClients));
    EXPECT_TRUE(Server.Errors.empty()) << Server.Errors[0].Message;
}

// The first row offers only a suite the server must refuse. In the last row the client puts AES256
// first and still gets AES128, which shows that the server's order decides.
TEST_F(TlsServer, OpensslClientGetsOnlyStrongSuitesInTheServersOrder) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    test::StartOnFreePort(Server);
    struct Case {
        const char* Offered;
        const char* Chosen;  // nullptr: refused
    };
    const Case cases[] = {
        {"AES128-SHA", nullptr},
        {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offered);
        std::string output;
        // Option -cipher governs suites up to TLS 1.2, hence -tls1_2 beside it. The piped echo
        // ends the input at once, so s_client exits after connecting.
        const int status = test::RunCommand("sh -c \"echo | openssl s_client -connect 127.0.0.1:" +
                                                std::to_string(Server.ListeningPort()) + " -tls1_2 -cipher " +
                                                c.Offered + "\"",
                                            output);
        if (c.Chosen) {
            EXPECT_EQ(status, 0) << output;
            EXPECT_NE(output.find(std::string("Cipher is ") + c.Chosen), std::string::npos) << output;
        } else {
            EXPECT_NE(status, 0) << output;
            EXPECT_NE(output.find("handshake failure"), std::string::npos) << output;
        }
    }
}

// The greeting proves that the handshake had succeeded, so the failure comes from the damaged
// record. The server must tell the client why with an alert and not merely close.
TEST_F(TlsServer, PythonSeesTheFatalAlertAfterABadRecord) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    test::StartOnFreePort(Server);
    const std::string output = Python("--bad-record");
    EXPECT_NE(output.find("GREETING 220 ready\n"), std::string::npos) << output;
    EXPECT_NE(output.find("FAILED SSLError [SSL: SSLV3_ALERT_BAD_RECORD_MAC] sslv3 alert bad record mac"),
              std::string::npos)
        << output;
    ASSERT_TRUE(Server.WaitFor([&] { return !Server.Errors.empty(); }));
    std::lock_guard lock(Server.Mutex);
    EXPECT_TRUE(Server.Errors[0].IsSspiError);
    EXPECT_EQ(Server.Errors[0].Code, sec::SEC_E_DECRYPT_FAILURE);
}

// One run of the script makes two connections, the second resuming the session of the first. The
// verdict hook must run for both, so resumption may not bypass the client check.
TEST_F(TlsServer, PythonResumesATls12SessionWithAClientCertificate) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    Server.SetRequireClientCertificate(true);
    TqnTrustedCertificates trusted;
    trusted.Add(*FClientCert);
    Server.SetTrustedCertificates(trusted);
    test::StartOnFreePort(Server);
    const std::string output = Python("--resume --max-tls12 " + ClientCertificateOptions());
    EXPECT_NE(output.find("REUSED False\nGREETING 220 ready\nECHO ping\n"), std::string::npos) << output;
    EXPECT_NE(output.find("REUSED True\nGREETING 220 ready\nECHO ping\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
    Server.Stop();
    std::lock_guard lock(Server.Mutex);
    EXPECT_TRUE(Server.Errors.empty()) << Server.Errors[0].Message;
    ASSERT_EQ(Server.Verifies.size(), 2u);
    for (const auto& verify : Server.Verifies) {
        EXPECT_EQ(verify.Subject, "client");  // the resumed session still knows its client
        EXPECT_EQ(verify.Code, 0);
    }
}

// Reads the resident size of the whole test process, server and client together. For "VmRSS:  5120
// kB" the text after the six-character label is parsed: stol skips the blanks, stops at the unit
// and gives 5120. The result is -1 when no such line exists.
long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// 100,000 renegotiation requests on one connection: each of the first few is refused with a
// warning sent at once, then the connection ends; nothing of the flood piles up.
TEST_F(TlsServer, RenegotiationFloodEndsTheConnectionEarly) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    test::StartOnFreePort(Server);
    const int fd = ConnectTo(Server.ListeningPort());
    ASSERT_GE(fd, 0);
    test::RawTlsClient client{test::RawTlsClient::Options{}};
    ASSERT_TRUE(client.HandshakeOver(fd));
    char greeting[64];
    // Reading the greeting first means that the connection is fully set up before the memory
    // baseline is taken.
    ASSERT_GT(SSL_read(client.Ssl(), greeting, sizeof greeting), 0);
    const long before = ResidentKilobytes();

    const std::string hello = test::RenegotiationHello();
    std::string batch;
    int sent = 0;
    bool refused = false;
    // The count goes up after each batch, also the refused one: a refusal in the very first batch
    // leaves sent at 1000.
    for (; sent < 100000 && !refused; sent += 1000) {
        batch.clear();
        // Each record uses up the client's next sequence number, so the records must be sent in
        // the order they were sealed, and OpenSSL must write nothing of its own in between.
        for (int i = 0; i < 1000; ++i) batch += client.SealRecord(SSL3_RT_HANDSHAKE, hello);
        // A short send counts as refusal just like an error: the socket blocks, so fewer bytes
        // than asked for means that the peer closed or the send limit ran out.
        refused = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size());
    }
    // What came back: a few sealed warnings and the close notification, then the end.
    std::string answers;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answers.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const long after = ResidentKilobytes();

    int records = 0;
    // Walks over the TLS records: five header bytes, the last two of them the length with the high
    // byte first. Length bytes 0 and 26 move the position on by 31. The casts keep bytes above 127
    // from turning negative.
    for (std::size_t at = 0; at + 5 <= answers.size(); ++records) {
        // The content is encrypted, but in TLS 1.2 the record type in the header is readable.
        EXPECT_EQ(answers[at], SSL3_RT_ALERT);
        at += 5 + ((static_cast<unsigned char>(answers[at + 3]) << 8) | static_cast<unsigned char>(answers[at + 4]));
    }
    EXPECT_TRUE(refused);  // closed long before the last request
    EXPECT_LT(sent, 100000);
    EXPECT_GE(records, 1);
    // Allows the limit's warnings and two more records for the ending; an answer to each request
    // would give thousands.
    EXPECT_LE(records, TqnTlsSspi::kRenegotiationLimit + 2);
    // Sanitizer builds keep freed blocks in quarantine, the client's sealed records among them:
    // the more of the flood a busy machine lets through before the close, the more they keep.
    constexpr long kBoundKb = test::kSanitizedBuild ? 32 * 1024 : 8 * 1024;
    EXPECT_LT(after - before, kBoundKb) << "resident memory grew by " << (after - before) << " KiB";
    ASSERT_TRUE(Server.WaitFor([&] { return !Server.Errors.empty(); }));
    std::lock_guard lock(Server.Mutex);
    EXPECT_NE(Server.Errors[0].Message.find("renegotiation"), std::string::npos) << Server.Errors[0].Message;
}

// Two clients stall at different points and must be closed by the deadline; a third finishes its
// handshake and must outlive the deadline undisturbed.
TEST_F(TlsServer, HandshakeDeadlineClosesStalledHandshakesOnly) {
    Server.SetUseTLS(TqnServerTlsMode::stImplicit);
    Server.SetHandshakeTimeOut(300);
    test::StartOnFreePort(Server);
    struct Case {
        const char* Name;
        std::string Sent;  // before stalling
    };
    // The second text contains zero bytes, so its length is given explicitly; built from the bare
    // literal, the string would end at the first of them.
    const Case cases[] = {
        {"silent", ""},
        {"half a client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int fd = ConnectTo(Server.ListeningPort());
        ASSERT_GE(fd, 0);
        if (!c.Sent.empty()) {
            ASSERT_EQ(::send(fd, c.Sent.data(), c.Sent.size(), 0), static_cast<ssize_t>(c.Sent.size()));
        }
        pollfd p{fd, POLLIN, 0};
        // The wait is far longer than the 300 ms deadline, so a slow machine does not fail the
        // test, yet a connection that is never closed does.
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char byte;
        // The socket became readable through its end and not through data, so nothing was sent
        // before the close.
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0);  // closed
        ::close(fd);
    }
    // A handshake that completes in time is not touched by its deadline.
    const int fd = ConnectTo(Server.ListeningPort());
    test::RawTlsClient client{test::RawTlsClient::Options{}};
    ASSERT_TRUE(client.HandshakeOver(fd));
    // Waits past the 300 ms limit, so a deadline that was left armed after the handshake would
    // have fired before the exchange below.
    std::this_thread::sleep_for(500ms);
    char greeting[64];
    EXPECT_GT(SSL_read(client.Ssl(), greeting, sizeof greeting), 0);
    EXPECT_EQ(SSL_write(client.Ssl(), "ping\r\n", 6), 6);
    char echo[16];
    EXPECT_EQ(SSL_read(client.Ssl(), echo, sizeof echo), 6);
    ::close(fd);
    std::lock_guard lock(Server.Mutex);
    // One error for each stalled client and none for the completed one.
    ASSERT_EQ(Server.Errors.size(), 2u);
    for (const auto& error : Server.Errors) {
        EXPECT_EQ(error.Message, "TLS handshake not completed within 300 ms");
        EXPECT_EQ(error.Code, 10060);
    }
}

// Sends from AData (looping over it) on a non-blocking socket until the peer stops taking bytes
// for AStall, the connection ends, or AMax bytes went out; returns the bytes sent.
std::size_t Flood(int AFd, const std::function<std::string()>& AMore, std::size_t AMax,
                  std::chrono::milliseconds AStall) {
    // Bytes that were produced but not yet accepted. AMore is asked again only when this is empty,
    // so a sealed record cut short by a full buffer is finished before the next one starts;
    // otherwise the server would see a broken record stream.
    std::string pending;
    std::size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (sent < AMax && std::chrono::steady_clock::now() - lastProgress < AStall) {
        if (pending.empty()) pending = AMore();
        const auto r = ::send(AFd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            // The total can pass AMax, but by less than one block, as the limit is checked before
            // each send.
            sent += static_cast<std::size_t>(r);
            pending.erase(0, static_cast<std::size_t>(r));
            lastProgress = std::chrono::steady_clock::now();
        } else if (r < 0 && errno != EAGAIN) {
            break;  // closed by the server
        } else {
            // The kernel's buffer is full. Sleeping does not renew lastProgress, so a peer that
            // has stopped reading ends the loop after AStall.
            std::this_thread::sleep_for(5ms);
        }
    }
    return sent;
}

// A peer that keeps sending and never reads is no longer read once its unsent output passes
// the server's bound, in plain text and over TLS alike, also when what piles up is the TLS
// layer's own answers (key updates asked for by the peer).
TEST_F(TlsServer, NeverReadingPeersAreBoundedLikePlainOnes) {
    // 10 MiB, well above the 3 MiB that the server may take, so a server without a bound would
    // fail the check clearly.
    constexpr std::size_t kFlood = 10u << 20;
    enum class Kind { Plain, TlsRecords, TlsKeyUpdates };
    for (const Kind kind : {Kind::Plain, Kind::TlsRecords, Kind::TlsKeyUpdates}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EchoTlsServer server(FServerCert);
        // Has to be set before the start, because DoAcceptConnection reads it for each new
        // connection.
        server.SmallSocketBuffers = true;
        server.SetUseTLS(kind == Kind::Plain ? TqnServerTlsMode::stNone : TqnServerTlsMode::stImplicit);
        // Key updates exist only in TLS 1.3, so this case opens that version here and raises the
        // client's maximum below.
        if (kind == Kind::TlsKeyUpdates) server.SetTLSFlags({TqnTlsFlag::tfUseTLS12, TqnTlsFlag::tfUseTLS13});
        test::StartOnFreePort(server);
        // The small receive window leaves the client's kernel little room to absorb echoes, so the
        // output soon piles up in the server.
        test::Fd fd(test::ConnectLoopback(server.ListeningPort(), {.ReceiveBuffer = 4096}));
        ASSERT_GE(fd.Get(), 0);
        // Limits what the client's own kernel can hold, since bytes waiting there count as sent
        // although the server never read them.
        const int small = 32768;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        test::RawTlsClient::Options options;
        if (kind == Kind::TlsKeyUpdates) options.MaxVersion = TLS1_3_VERSION;
        test::RawTlsClient client(options);
        // The handshake needs the blocking socket; it is made non-blocking only afterwards, so
        // that a stalled server shows up as a refused write.
        if (kind != Kind::Plain) {
            ASSERT_TRUE(client.HandshakeOver(fd.Get()));
        }
        ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);

        const std::string line = "0123456789abcdef0123456789abcdef0123456789abcdef012345678\r\n";
        // Whole lines are packed into at most 16384 bytes, the most plain text one TLS record may
        // hold: 277 lines of 59 bytes make 16343, and one more would be too many.
        std::string block;
        while (block.size() + line.size() <= 16384) block += line;
        std::size_t sent = 0;
        if (kind == Kind::Plain) {
            sent = Flood(fd.Get(), [&] { return block; }, kFlood, 500ms);
        } else if (kind == Kind::TlsRecords) {
            sent = Flood(fd.Get(), [&] { return client.SealRecord(SSL3_RT_APPLICATION_DATA, block); }, kFlood, 500ms);
        } else {
            // The engine writes each request itself; a full socket stalls it like any sender.
            auto lastProgress = std::chrono::steady_clock::now();
            // True while an update has been asked for but not fully written, so a retry continues
            // the same one and does not schedule another.
            bool requested = false;
            while (sent < kFlood && std::chrono::steady_clock::now() - lastProgress < 500ms) {
                if (!requested && SSL_key_update(client.Ssl(), SSL_KEY_UPDATE_REQUESTED) != 1) break;
                requested = true;
                const int done = SSL_do_handshake(client.Ssl());
                if (done == 1) {
                    requested = false;
                    // Record header, inner content type, authentication tag, handshake header and
                    // one byte of body: 27 bytes for each update.
                    sent += 5 + 1 + 16 + 4 + 1;  // one sealed key update
                    lastProgress = std::chrono::steady_clock::now();
                    continue;
                }
                // Has to be read before the error queue is cleared, since SSL_get_error looks at
                // that queue. A wish to read or write means try again; anything else ends the
                // flood.
                const int error = SSL_get_error(client.Ssl(), done);
                ERR_clear_error();
                if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) break;
                std::this_thread::sleep_for(5ms);
            }
        }
        // What the server took is one read round (1 MiB) and the kernel's buffers at most.
        EXPECT_LT(sent, 3u << 20) << "the server kept reading a peer that takes nothing";
        TqnUserConnectionPtr connection;
        {
            std::lock_guard lock(server.Mutex);
            // Copied under the mutex, so the connection stays alive while it is examined without
            // the server's lock.
            connection = server.LastAccepted;
        }
        ASSERT_TRUE(connection);
        {
            // The bound, passed by at most what one read round (1 MiB) made the server say.
            std::lock_guard guard(*connection);
            EXPECT_LE(connection->UnsentOutputSize(), server.Limits().MaxUnsentOutput + (1 << 20) + 64 * 1024);
            // Output must still be waiting; otherwise the flood would have stopped for some reason
            // other than the bound.
            EXPECT_GT(connection->UnsentOutputSize(), 0);
        }
        connection.reset();
        server.Stop();
    }
}

// The TLS settings reach a stream, and its session, as the one snapshot current when the
// stream was made: connections share it instead of a copy each, a later setter of the server
// reaches later streams only, and a stream's own setter changes neither the server's
// settings nor its siblings'.
TEST(TcpServerTlsSettings, StreamsShareTheSnapshotOfTheirCreation) {
    // The server is never started: connections and streams are made directly, so no network
    // traffic is involved.
    TqnTcpServerTls server;
    server.SetTLSFlags({TqnTlsFlag::tfUseTLS12, TqnTlsFlag::tfUseTLS13});
    server.SetRequireClientCertificate(true);
    // Returns the connection and not the stream, because the references taken by streamOf are
    // valid only as long as the connection lives.
    const auto attached = [&server] {
        auto connection = server.CreateDefaultConnection();
        server.AttachTlsStream(*connection);
        return connection;
    };
    const auto streamOf = [](const TqnUserConnectionPtr& AConnection) -> TqnTlsNetworkStream& {
        return dynamic_cast<TqnTlsNetworkStream&>(AConnection->NetworkStream());
    };
    const TqnUserConnectionPtr first = attached(), second = attached();
    TqnTlsNetworkStream& one = streamOf(first);
    TqnTlsNetworkStream& two = streamOf(second);
    // The settings are compared by identity, so equality means one shared object and not two
    // copies with the same content.
    EXPECT_EQ(one.Settings(), two.Settings());
    EXPECT_EQ(one.Settings(), server.Settings());
    EXPECT_TRUE(one.RequireClientCertificate());
    EXPECT_EQ(one.TLSFlags(), (TqnTlsFlags{TqnTlsFlag::tfUseTLS12, TqnTlsFlag::tfUseTLS13}));
    // A stream made on its own does not ask for client certificates until it is attached.
    EXPECT_FALSE(server.CreateTlsStream()->RequireClientCertificate());
    EXPECT_TRUE(server.RequireClientCertificate());

    // Builds the session without a peer, which is enough to see that it takes over the stream's
    // snapshot and the demand for a certificate.
    two.InitServerSession();
    ASSERT_NE(two.GetSession(), nullptr);
    EXPECT_EQ(two.GetSession()->Settings(), two.Settings());
    EXPECT_TRUE(dynamic_cast<TqnTlsServerSspi&>(*two.GetSession()).RequireClientCertificate());

    // Streams made earlier keep their minimum of 0, while one attached after the call gets the new
    // value.
    server.SetMinProtocolVersion(TLS1_3_VERSION);
    EXPECT_EQ(one.MinProtocolVersion(), 0);
    EXPECT_EQ(streamOf(attached()).MinProtocolVersion(), TLS1_3_VERSION);

    // Each stream changes a different setting, so the checks can show that neither change leaks
    // into the other stream or the server.
    one.SetSecurityPackage("Microsoft SSL 3.0");
    two.SetUseStrongCryptoAlgorithms(true);  // reaches its live session too
    EXPECT_EQ(two.SecurityPackage(), "");
    EXPECT_EQ(server.SecurityPackage(), "");
    EXPECT_FALSE(one.UseStrongCryptoAlgorithms());
    EXPECT_FALSE(server.UseStrongCryptoAlgorithms());
    EXPECT_TRUE(two.GetSession()->UseStrongCryptoAlgorithms());

    // Setters and new streams on several threads at once (TSan judges the snapshot's lock).
    std::vector<std::thread> threads;
    // Thread 0 changes a setting 200 times while the other three make 200 streams each. Each of
    // those 600 streams must come with a snapshot, whichever setter call it falls between.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&server, t] {
            for (int i = 0; i < 200; ++i) {
                if (t == 0)
                    server.SetSendRootCertificate(i % 2 == 0);
                else
                    EXPECT_NE(server.CreateTlsStream()->Settings(), nullptr);
            }
        });
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace qn
