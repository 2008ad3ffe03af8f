// qnsmtpd behind a TCP load balancer: the PROXY header's client address reaches the log and
// the stored trace line; balancers not listed and clients without a header are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ScriptRun.h"
#include "SmtpTestSupport.h"

namespace qn::apptest {
namespace {

using smtptest::DaemonProcess;
using smtptest::FilesWithExtension;
using smtptest::FindFreePort;
using smtptest::HaveProgram;
using smtptest::ReadFile;
using smtptest::RunCommand;
using smtptest::ShellQuote;
using smtptest::TempDir;
using smtptest::WriteFile;

// The balancer list comes last as the value of --proxy-from, so a caller can append further
// options after it.
std::vector<std::string> Proxied(const TempDir& ADir, const std::string& ABalancers) {
    return {"--mailbox",  ADir / "mailbox", "--relay",        ADir / "mailbox/RelayQueue", "--hostname",
            "mx.test",    "--tls",          "none",           "--proxy-protocol",          "--proxy-from",
            ABalancers};
}

// Returns the command's status, 0 meaning that the script succeeded. AKind and AClient go to the
// shell unquoted, so each must be a single plain word; "-" holds the address position when there
// is none. An empty ASource leaves the last argument out altogether.
int SendThrough(int APort, const std::string& AKind, const std::string& AClient, std::string& AOutput,
                const std::string& ASource = "") {
    return RunCommand("python3 " + ShellQuote(TestScript("proxy_client.py")) + " " + std::to_string(APort) + " " +
                          AKind + " " + AClient + (ASource.empty() ? "" : " " + ASource),
                      AOutput);
}

std::vector<std::string> StoredMessages(const TempDir& ADir) {
    std::vector<std::string> messages;
    for (const auto& file : FilesWithExtension(ADir.Path() / "mailbox" / "QuarnTester", ".MSG"))
        messages.push_back(ReadFile(file));
    return messages;
}

bool Contains(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

}  // namespace

TEST(ProxyProtocol, ClientAddressFromTheHeaderIsLoggedAndStored) {
    TempDir dir;
    DaemonProcess daemon(dir);
    // The local client matches only the second entry, so this covers both splitting at the comma
    // and matching an address range.
    auto args = Proxied(dir, "10.9.9.9,127.0.0.0/8");
    // One second keeps the wait for the client without a header short.
    args.insert(args.end(), {"--command-timeout", "1"});
    ASSERT_TRUE(daemon.Start(args)) << daemon.Log();
    std::string output;
    ASSERT_EQ(SendThrough(daemon.Port(), "v1", "198.51.100.7", output), 0) << output;
    ASSERT_EQ(SendThrough(daemon.Port(), "v2", "198.51.100.8", output), 0) << output;
    // A client that leaves the header out gets no session at all, and is dropped at the
    // command time-out.
    EXPECT_NE(SendThrough(daemon.Port(), "none", "-", output), 0) << output;
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();

    const auto messages = StoredMessages(dir);
    // Two of the three clients sent a header, so a third message would mean that the one without
    // was served.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(Contains(messages[0], "Received: from client.test [198.51.100.7]")) << messages[0];
    EXPECT_TRUE(Contains(messages[1], "Received: from client.test [198.51.100.8]")) << messages[1];
    const std::string log = daemon.Log();
    EXPECT_TRUE(Contains(log, "Accept Connection. Host: 198.51.100.7")) << log;
    EXPECT_TRUE(Contains(log, "Accept Connection. Host: 198.51.100.8")) << log;
    // The peer's own address must not appear as a host, neither in place of a header's address nor
    // for the client that sent none.
    EXPECT_FALSE(Contains(log, "Accept Connection. Host: 127.0.0.1")) << log;
}

TEST(ProxyProtocol, HeaderFromAnAddressNotListedIsRefused) {
    TempDir dir;
    DaemonProcess daemon(dir);
    // The client connects over loopback, which this list leaves out, so even a well-formed header
    // must not get it in.
    ASSERT_TRUE(daemon.Start(Proxied(dir, "10.9.9.9"))) << daemon.Log();
    std::string output;
    EXPECT_NE(SendThrough(daemon.Port(), "v1", "198.51.100.7", output), 0) << output;
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
    EXPECT_TRUE(StoredMessages(dir).empty());
    const std::string log = daemon.Log();
    EXPECT_TRUE(Contains(log, "Connection is not from a listed balancer")) << log;
    // The address claimed in the header must not reach the log when the peer is not a listed
    // balancer.
    EXPECT_FALSE(Contains(log, "198.51.100.7")) << log;
}

TEST(ProxyProtocol, OptionsNeedEachOther) {
    TempDir dir;
    // The first two cases each give one option without the other. The third gives both, but an
    // IPv4 prefix has at most 32 bits, so /99 is invalid.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--proxy-protocol"}, {"--proxy-from", "127.0.0.1"}, {"--proxy-protocol", "--proxy-from", "10.0.0.0/99"}}) {
        DaemonProcess daemon(dir);
        EXPECT_NE(daemon.RunToExit(args), 0) << args.back();
        EXPECT_TRUE(Contains(daemon.Log(), "proxy")) << daemon.Log();
    }
}

// HAProxy in TCP mode spreads clients over two instances, one told with the text header and
// one with the binary header; the client connects from 127.0.0.2, HAProxy from 127.0.0.1.
TEST(ProxyProtocol, BehindHaproxy) {
    if (!HaveProgram("haproxy")) GTEST_SKIP() << "haproxy is not installed";
    TempDir first, second, balancer;
    DaemonProcess a(first), b(second);
    ASSERT_TRUE(a.Start(Proxied(first, "127.0.0.1"))) << a.Log();
    ASSERT_TRUE(b.Start(Proxied(second, "127.0.0.1"))) << b.Log();
    const int front = FindFreePort();
    const auto config = balancer.Path() / "haproxy.cfg";
    // With round robin, two successful connections reach one server each, so a single run covers
    // both header formats.
    WriteFile(config, "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                      "frontend smtp\n  bind 127.0.0.1:" + std::to_string(front) + "\n  default_backend mx\n"
                      "backend mx\n  balance roundrobin\n"
                      "  server a 127.0.0.1:" + std::to_string(a.Port()) + " send-proxy\n"
                      "  server b 127.0.0.1:" + std::to_string(b.Port()) + " send-proxy-v2\n");
    const pid_t haproxy = fork();
    ASSERT_GE(haproxy, 0);
    if (haproxy == 0) {
        const std::string path = config.string();
        // -db keeps HAProxy in the foreground, so the forked pid is HAProxy itself and the later
        // kill reaches it.
        execlp("haproxy", "haproxy", "-db", "-f", path.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit skips the exit handlers and stdio buffers that the
        // child copied from the test process.
        _exit(127);
    }
    std::string output;
    bool sent = false;
    // HAProxy needs a moment before it listens. The pauses add up to at most 5 seconds (100 times
    // 50 ms), and the loop ends at the first success, so it delivers one message.
    for (int attempt = 0; attempt < 100 && !sent; ++attempt) {
        sent = SendThrough(front, "none", "-", output, "127.0.0.2") == 0;
        if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // An EXPECT, since an ASSERT would return here and leave HAProxy running.
    EXPECT_TRUE(sent) << output;
    // The second delivery goes to the instance that the first one did not use.
    EXPECT_EQ(SendThrough(front, "none", "-", output, "127.0.0.2"), 0) << output;
    kill(haproxy, SIGTERM);
    // Reaps the child so that it does not remain as a zombie.
    waitpid(haproxy, nullptr, 0);
    EXPECT_EQ(a.SignalAndWait(SIGTERM), 0) << a.Log();
    EXPECT_EQ(b.SignalAndWait(SIGTERM), 0) << b.Log();

    for (const auto* daemon : {&a, &b}) {
        const auto& dir = daemon == &a ? first : second;
        const auto messages = StoredMessages(dir);
        // One message in each mailbox shows that the two deliveries were spread and that both
        // header formats were understood.
        ASSERT_EQ(messages.size(), 1u) << daemon->Log();
        EXPECT_TRUE(Contains(messages[0], "Received: from client.test [127.0.0.2]")) << messages[0];
        EXPECT_TRUE(Contains(daemon->Log(), "Accept Connection. Host: 127.0.0.2")) << daemon->Log();
    }
}

}  // namespace qn::apptest
