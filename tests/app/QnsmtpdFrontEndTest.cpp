// qnsmtpd as the application core's headless front end: its log, the counter across runs, the
// certificate it serves, and what never reaches its output.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ScriptRun.h"
#include "SessionLog.h"
#include "SmtpTestSupport.h"
#include "mail/Encoder.h"
#include "platform/Version.h"

namespace qn::apptest {
namespace {

using smtptest::DaemonProcess;
using smtptest::FilesWithExtension;
using smtptest::ReadFile;
using smtptest::RunCommand;
using smtptest::ShellQuote;
using smtptest::TempDir;
using smtptest::WriteFile;

// Starts qnsmtpd in a temporary folder, drives it over loopback with Python scripts or a
// LineClient, and compares its log, its stored mail or the client's output with what is expected.
// Tests that look at a finished run stop the daemon with SIGTERM first and read the log
// afterwards, so that the lines written while stopping are there too. With() appends the mailbox,
// relay and host name to a test's own arguments, and the expected "mx.test" texts and mailbox
// paths depend on it. Where one folder serves several runs, what the earlier run left behind is
// either the thing under test or a log that is removed.
std::vector<std::string> With(const TempDir& ADir, std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.end(),
                 {"--mailbox", ADir / "mailbox", "--relay", ADir / "mailbox/RelayQueue", "--hostname", "mx.test"});
    return AArgs;
}

// Polls every 10 ms and tests the condition before the deadline, so a condition that already holds
// gives true even with ASeconds at 0. The steady clock keeps a change of the system time from
// shortening or stretching the wait.
bool WaitFor(const std::function<bool()>& ACondition, int ASeconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
    while (!ACondition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(QnsmtpdFrontEnd, LogsTheSessionAndNothingForConnectionsStopCloses) {
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(With(dir, {}))) << daemon.Log();
    // The script runs beside the test, which follows its progress through what it prints.
    ScriptRun client("python3 " + ShellQuote(TestScript("session_client.py")) + " " + std::to_string(daemon.Port()));
    // Finished() ends the wait early when the script dies before READY; its exit status, checked
    // further down, then reports the failure without 30 seconds of waiting.
    ASSERT_TRUE(WaitFor([&] { return client.Printed("READY") || client.Finished(); })) << client.Output();
    // One session must be logged as closed before the signal goes out; otherwise its lines would
    // race with the stop.
    ASSERT_TRUE(WaitFor([&] { return daemon.Log().find("Close Connection") != std::string::npos; })) << daemon.Log();
    // The signal comes before the wait for the client, because the script has to live through the
    // server's stop and still end with status 0.
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0);
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    EXPECT_TRUE(client.Printed("CLOSED")) << client.Output();
    // Read after the daemon's exit, so a line logged for a connection that the stop closed would
    // be in the text and could fail the comparison.
    ExpectSessionLog(SplitLines(daemon.Log()));
}

// Two messages, exit, start again: the next file continues the count.
TEST(QnsmtpdFrontEnd, CounterSurvivesARestart) {
    TempDir dir;
    // The daemon belongs to one pass of the loop while the folder outlives both, so only what lies
    // on disk can carry the counter over. The passes send 2 and 1 messages, which makes the 3
    // files expected below.
    for (const int messages : {2, 1}) {
        DaemonProcess daemon(dir);
        ASSERT_TRUE(daemon.Start(With(dir, {"--tls", "none"}))) << daemon.Log();
        std::string output;
        ASSERT_EQ(RunCommand("python3 " + ShellQuote(TestScript("send_messages.py")) + " " +
                                 std::to_string(daemon.Port()) + " " + std::to_string(messages),
                             output),
                  0)
            << output;
        // The first daemon has to be gone before the next pass starts another on the same mailbox.
        EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
    }
    const auto files = FilesWithExtension(dir.Path() / "mailbox" / "QuarnTester", ".MSG");
    ASSERT_EQ(files.size(), 3u);
    // The last number is 4 although there are three files, so the names are not simply 1 to 3. The
    // check needs FilesWithExtension to return the names in ascending order.
    EXPECT_EQ(files.back().filename(), "MAIL00000004.MSG");
}

// Without --bind the server takes clients on every IPv4 and IPv6 address; --bind narrows that
// to the addresses given. The start lines name each address.
TEST(QnsmtpdFrontEnd, ListensOnEveryAddressOrTheBoundOnes) {
    // Listening holds the addresses as the log writes them, IPv6 in brackets, and in the order in
    // which their lines must appear.
    struct Case {
        std::vector<std::string> Args;
        std::vector<std::string> Listening;
    };
    const Case cases[] = {
        {{}, {"0.0.0.0", "[::]"}},
        {{"--bind", "127.0.0.1", "--bind", "::1"}, {"127.0.0.1", "[::1]"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        DaemonProcess daemon(dir);
        auto args = c.Args;
        args.insert(args.end(), {"--tls", "none"});
        ASSERT_TRUE(daemon.Start(With(dir, args))) << daemon.Log();
        const std::string port = std::to_string(daemon.Port());
        const auto lines = SplitLines(daemon.Log());
        auto at = lines.begin();
        for (const auto& address : c.Listening) {
            at = std::find(at, lines.end(), "qnsmtpd: listening on " + address + ":" + port);
            EXPECT_NE(at, lines.end()) << address << "\n" << daemon.Log();
        }
        std::string output;
        // Both loopback addresses must answer in both cases, so the machine running the test needs
        // IPv6 on loopback.
        for (const char* host : {"127.0.0.1", "::1"}) {
            // ehlo() returns a pair of reply code and text, and only the code is printed; an
            // exception, such as a refused connection, makes Python exit with a non-zero status.
            EXPECT_EQ(RunCommand("python3 -c \"import smtplib, sys; s = smtplib.SMTP(sys.argv[1], int(sys.argv[2]), "
                                 "timeout=30); print(s.ehlo()[0]); s.quit()\" " +
                                     std::string(host) + " " + port,
                                 output),
                      0)
                << host << ": " << output;
            EXPECT_TRUE(output.starts_with("250")) << output;
        }
        EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0);
        const std::string log = daemon.Log();
        // Accept lines show the bare client address, so IPv6 is "::1" here but "[::1]" in the
        // listening lines.
        EXPECT_NE(log.find("Accept Connection. Host: 127.0.0.1"), std::string::npos) << log;
        EXPECT_NE(log.find("Accept Connection. Host: ::1"), std::string::npos) << log;
    }
}

// The settings of a --config file reach the server: mail lands in the file's folders.
TEST(QnsmtpdFrontEnd, ConfigFileSettingsReachTheServer) {
    TempDir dir;
    // The / operator binds tighter than +, so each path is built in full before it is joined to
    // the text around it.
    WriteFile(dir / "qnsmtpd.conf", "tls = none\nmailbox = " + dir / "from-config" + "\nrelay = " + dir / "relay" +
                                        "\nhostname = conf.test\n");
    DaemonProcess daemon(dir);
    // With() is left out on purpose: its arguments would name a mailbox and a host name too, and
    // the test could no longer tell that the values came from the file.
    ASSERT_TRUE(daemon.Start({"--config", dir / "qnsmtpd.conf"})) << daemon.Log();
    std::string output;
    ASSERT_EQ(RunCommand("python3 " + ShellQuote(TestScript("send_messages.py")) + " " + std::to_string(daemon.Port()) +
                             " 1",
                         output),
              0)
        << output << daemon.Log();
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
    const auto files = FilesWithExtension(dir.Path() / "from-config" / "QuarnTester", ".MSG");
    ASSERT_EQ(files.size(), 1u) << daemon.Log();
    // The host name reaches the stored message as "by conf.test", which proves a second setting
    // besides the mailbox folder.
    EXPECT_NE(ReadFile(files.front()).find("by conf.test"), std::string::npos) << ReadFile(files.front());
}

// The certificate (DER, hex) that the server at APort shows over implicit TLS.
std::string PeerCertificate(int APort) {
    std::string output;
    // get_server_certificate verifies nothing when it is given no CA file, so it also fetches a
    // self-signed certificate. The exit status is not looked at; callers must judge the text,
    // which ends with the newline from print.
    RunCommand("python3 -c \"import ssl,sys; print(ssl.PEM_cert_to_DER_cert(ssl.get_server_certificate(('127.0.0.1', " +
                   std::to_string(APort) + "))).hex())\"",
               output);
    return output;
}

// "AB:CD:..." of a DER certificate given in hex.
std::string FingerprintOfHex(const std::string& AHex) {
    std::string output;
    // The hex is cut at its first newline, since a line break inside the quoted Python string
    // would be a syntax error. SHA-256 gives 64 hex digits; steps of two make 32 pairs, so
    // "abcd..." becomes "AB:CD:...".
    RunCommand("python3 -c \"import hashlib; d = hashlib.sha256(bytes.fromhex('" + AHex.substr(0, AHex.find('\n')) +
                   "')).hexdigest().upper(); print(':'.join(d[i:i+2] for i in range(0, 64, 2)))\"",
               output);
    return output.substr(0, output.find('\n'));
}

// The self-signed certificate is made at start, named with its fingerprint in the start lines,
// and the same one serves the next run, so that a client that trusted it keeps trusting it.
TEST(QnsmtpdFrontEnd, SelfSignedCertificateIsKeptAcrossRestarts) {
    // The folder is declared outside the inner block because the key and certificate must outlast
    // the first daemon.
    TempDir dir;
    std::string firstRun;
    std::string fingerprint;
    {
        DaemonProcess daemon(dir);
        ASSERT_TRUE(daemon.Start(With(dir, {"--tls", "implicit"}))) << daemon.Log();
        firstRun = PeerCertificate(daemon.Port());
        // Guards the comparisons that follow: two failed fetches could return equal short texts
        // and pass as the same certificate.
        ASSERT_GT(firstRun.size(), 100u) << firstRun;
        // A second connection must see the same bytes, so the certificate is not made anew for
        // each client.
        EXPECT_EQ(PeerCertificate(daemon.Port()), firstRun);
        fingerprint = FingerprintOfHex(firstRun);
        const std::string log = daemon.Log();
        EXPECT_NE(log.find("Made self-signed certificate for mx.test, localhost, 127.0.0.1, ::1, valid until "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Certificate SHA-256 fingerprint: " + fingerprint), std::string::npos) << log;
        // The fingerprint has to stand in the log before the server says it is listening, so an
        // operator can read it before the first client connects.
        EXPECT_LT(log.find("fingerprint"), log.find("listening")) << log;
    }
    // Without this, the fingerprint line of the first run could satisfy the check on the second.
    std::remove((dir / "qnsmtpd.log").c_str());
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(With(dir, {"--tls", "implicit"}))) << daemon.Log();
    EXPECT_EQ(PeerCertificate(daemon.Port()), firstRun);
    EXPECT_NE(daemon.Log().find("Kept self-signed certificate for mx.test"), std::string::npos) << daemon.Log();
    EXPECT_NE(daemon.Log().find("Certificate SHA-256 fingerprint: " + fingerprint), std::string::npos) << daemon.Log();

    // A client that trusts that certificate alone verifies the server by each of its names.
    const auto keys = dir.Path() / "home/.local/share/quarnsmtp/keys";
    std::string certificate;
    // The search goes through all levels below the key folder, so the test does not depend on the
    // file's name or subfolder. With several .crt files the last one visited would be used.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(keys))
        if (entry.path().extension() == ".crt") certificate = entry.path();
    ASSERT_FALSE(certificate.empty());
    WriteFile(dir / "trust.py", R"(
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[2])
for name in ('mx.test', 'localhost', '127.0.0.1'):
    with socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname=name) as tls:
            assert tls.recv(1000).startswith(b'220 mx.test '), name
print('TRUSTED')
)");
    std::string output;
    EXPECT_EQ(RunCommand("python3 " + ShellQuote(dir / "trust.py") + " " + std::to_string(daemon.Port()) + " " +
                             ShellQuote(certificate),
                         output),
              0)
        << output;
}

// A test CA, a server certificate it signed for "localhost", and a key of another certificate.
class CertificateFiles : public ::testing::Test {
protected:
    // Builds the files in order of need: the CA, a server key and signing request, the signed
    // certificate, then what is derived from it. The name "localhost" goes in as a subjectAltName
    // because TLS clients match host names against that. chain.pem puts the server's certificate
    // before its issuer, the order TLS sends them in. With set -e a failing command ends the
    // script, and the status shows it even though openssl's messages are discarded.
    void SetUp() override {
        // The path is quoted for the cd command, and the whole script is quoted once more for bash
        // -c, so both levels of shell parsing are covered.
        const std::string d = ShellQuote(dir.Path().string());
        const std::string script =
            "set -e; cd " + d +
            "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null"
            "; openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null"
            "; printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
            "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf"
            " -out server.pem 2>/dev/null"
            "; cat server.pem ca.pem > chain.pem"
            "; openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null"
            "; openssl x509 -in server.pem -outform DER | od -An -tx1 -v | tr -d ' \\n' > server.hex";
        std::string output;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with half
        // the files.
        ASSERT_EQ(RunCommand("bash -c " + ShellQuote(script), output), 0) << output;
    }
    // GoogleTest creates a new fixture object per test, so each test gets its own folder and
    // freshly made keys.
    TempDir dir;
};

// The client verifies the served chain against the CA alone and sees exactly the given
// certificate.
TEST_F(CertificateFiles, ServedAndVerifiedAgainstTheIssuer) {
    DaemonProcess daemon(dir);
    ASSERT_TRUE(
        daemon.Start(With(dir, {"--tls", "implicit", "--cert", dir / "chain.pem", "--key", dir / "server.key"})))
        << daemon.Log();
    // Only the CA is trusted, so verification needs the server's certificate to be signed by it
    // and to name "localhost". getpeercert(binary_form=True) returns the server's own certificate
    // in DER, not the whole chain.
    WriteFile(dir / "verify.py", R"(
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[2])
with socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30) as raw:
    with context.wrap_socket(raw, server_hostname='localhost') as tls:
        assert tls.recv(1000).startswith(b'220 mx.test ')
        print(tls.getpeercert(binary_form=True).hex())
)");
    std::string output;
    ASSERT_EQ(RunCommand("python3 " + ShellQuote(dir / "verify.py") + " " + std::to_string(daemon.Port()) + " " +
                             ShellQuote(dir / "ca.pem"),
                         output),
              0)
        << output << daemon.Log();
    // Python's hex() and od both write lower case. The script stripped the spaces and newlines
    // from server.hex, so only the newline of print has to be cut here.
    EXPECT_EQ(output.substr(0, output.find('\n')), ReadFile(dir / "server.hex"));
}

TEST_F(CertificateFiles, RefusedWithAClearMessage) {
    // One file serves two cases: as a certificate and as a private key it must give different
    // messages.
    WriteFile(dir / "garbage.pem", "not a certificate\n");
    struct Case {
        std::vector<std::string> Args;
        std::string Message;
    };
    // Each case breaks one thing and leaves the rest usable, so the message can only come from
    // that fault. For example, other.key is a valid key, but not the one server.pem was made for.
    const Case cases[] = {
        {{"--cert", dir / "server.pem", "--key", dir / "other.key"}, "does not belong to the certificate"},
        {{"--cert", dir / "missing.pem", "--key", dir / "server.key"}, "Cannot read the certificate file"},
        {{"--cert", dir / "server.pem", "--key", dir / "missing.key"}, "Cannot read the private key file"},
        {{"--cert", dir / "garbage.pem", "--key", dir / "server.key"}, "No certificate in"},
        {{"--cert", dir / "server.pem", "--key", dir / "garbage.pem"}, "No usable private key in"},
        {{"--cert", dir / "server.pem"}, "--cert needs --key"},
    };
    for (const auto& c : cases) {
        DaemonProcess daemon(dir);
        // RunToExit is used because the daemon has to end by itself; any non-zero status counts
        // here, and the message tells the cases apart.
        EXPECT_NE(daemon.RunToExit(With(dir, c.Args)), 0) << c.Message;
        EXPECT_NE(daemon.Log().find(c.Message), std::string::npos) << daemon.Log();
        // The refusal must come before the server announces any port.
        EXPECT_EQ(daemon.Log().find("listening"), std::string::npos) << daemon.Log();
        // The next case runs in the same folder and must not find this case's message.
        std::remove((dir / "qnsmtpd.log").c_str());
    }
}

TEST(QnsmtpdFrontEnd, VersionAndTheNewOptionsInHelp) {
    std::string output;
    ASSERT_EQ(RunCommand(ShellQuote(DaemonProcess::BinaryPath()) + " --version", output), 0) << output;
    // QN_VERSION_STRING is joined to its neighbours at compile time, so it must be a string
    // literal. The text stops after "OpenSSL 3" to accept any release of that major version.
    EXPECT_TRUE(output.starts_with("qnsmtpd " QN_VERSION_STRING " (OpenSSL 3")) << output;
    ASSERT_EQ(RunCommand(ShellQuote(DaemonProcess::BinaryPath()) + " --help", output), 0) << output;
    // The list also holds a folder path, so the help text has to show that as well as the options.
    for (const char* option : {"--cert", "--key", "--version", "~/QuarnMailBox/", "--plaintext-auth", "--login-delay",
                               "--login-lock", "--login-lock-time", "--no-login-guard"})
        EXPECT_NE(output.find(option), std::string::npos) << option;
}

// Where STARTTLS is offered, qnsmtpd offers AUTH (PLAIN first among what clients try) only on
// the secured connection, unless --plaintext-auth asks for the old way.
TEST(QnsmtpdFrontEnd, AuthWaitsForStartTlsUnlessPlaintextAuthIsGiven) {
    struct Case {
        std::vector<std::string> Args;
        bool AuthBeforeTls;
        const char* AuthReply;  // to AUTH PLAIN on the plain connection
    };
    // The code tells the refusals apart: 538 says that this login needs encryption, 530 that
    // STARTTLS must come first. 334 is the go-ahead for the client to send its credentials.
    const Case cases[] = {
        {{"--tls", "allow"}, false, "538"},
        {{"--tls", "require"}, false, "530"},
        {{"--tls", "allow", "--plaintext-auth"}, true, "334"},
        {{"--tls", "none"}, true, "334"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        TempDir dir;
        DaemonProcess daemon(dir);
        ASSERT_TRUE(daemon.Start(With(dir, c.Args))) << daemon.Log();
        smtptest::LineClient client;
        ASSERT_TRUE(client.Connect(daemon.Port()));
        // The greeting must be taken off the connection first, or every later ReadReply would
        // return the answer to the command before.
        client.ReadReply();
        ASSERT_TRUE(client.SendLine("EHLO client.test"));
        const auto ehlo = client.ReadReply();
        // The whole line is compared, so the mechanisms must match in number and order. "250-"
        // with a hyphen marks a line that others follow, so AUTH must not be the last line of the
        // reply.
        const bool listed = std::find(ehlo.begin(), ehlo.end(), "250-AUTH LOGIN CRAM-MD5 NTLM PLAIN") != ehlo.end();
        EXPECT_EQ(listed, c.AuthBeforeTls) << ::testing::PrintToString(ehlo);
        // Sent without credentials, so the reply shows whether the server would go on, and no
        // password is needed.
        ASSERT_TRUE(client.SendLine("AUTH PLAIN"));
        const auto reply = client.ReadReply();
        ASSERT_FALSE(reply.empty());
        EXPECT_TRUE(reply[0].starts_with(c.AuthReply)) << reply[0];
        if (!c.AuthBeforeTls) {
            ASSERT_TRUE(client.SendLine("STARTTLS"));
            // The reply to STARTTLS is still plain text and has to be read before the handshake
            // starts on the same connection.
            client.ReadReply();
            ASSERT_TRUE(client.StartTls());
            // A client has to greet again after the handshake, since what the server listed before
            // TLS no longer counts.
            ASSERT_TRUE(client.SendLine("EHLO client.test"));
            const auto secured = client.ReadReply();
            EXPECT_NE(std::find(secured.begin(), secured.end(), "250-AUTH LOGIN CRAM-MD5 NTLM PLAIN"), secured.end())
                << ::testing::PrintToString(secured);
        }
        EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0);
    }
}

// The login guard's options: a lock after the given failures (454 from then on, the right
// password too), a log line for it, and no guard at all with --no-login-guard.
TEST(QnsmtpdFrontEnd, LoginGuardOptionsLockOrLeaveLoginsAlone) {
    struct Case {
        std::vector<std::string> Args;
        std::vector<std::string> Codes;  // wrong, wrong, wrong, right
        bool LockLogged;
    };
    // With a lock after 2 failures, the first two wrong passwords get 535, the third gets 454, and
    // so does the right one. With the lock at 0 the third wrong one still gets 535 and the right
    // one 235. The last case shows that --no-login-guard wins over a lock given beside it.
    const Case cases[] = {
        {{"--login-delay", "1", "--login-lock", "2"}, {"535", "535", "454", "454"}, true},
        {{"--login-delay", "0", "--login-lock", "0"}, {"535", "535", "535", "235"}, false},
        {{"--no-login-guard", "--login-lock", "2"}, {"535", "535", "535", "235"}, false},
    };
    const auto plain = [](const std::string& APassword) {
        // The length 13 is needed because the text starts with a NUL and would otherwise be taken
        // as empty: 1 + 11 for the name + 1. The empty part before the first NUL is the
        // authorization identity of the PLAIN format.
        return "AUTH PLAIN " + TqnEncoder::EncodeText(std::string("\0QuarnTester\0", 13) + APassword,
                                                      TqnEncodeMethod::cmBase64);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.Args));
        TempDir dir;
        DaemonProcess daemon(dir);
        std::vector<std::string> args = c.Args;
        args.insert(args.end(), {"--tls", "none"});
        ASSERT_TRUE(daemon.Start(With(dir, args))) << daemon.Log();
        smtptest::LineClient client;
        ASSERT_TRUE(client.Connect(daemon.Port()));
        client.ReadReply();
        ASSERT_TRUE(client.SendLine("EHLO client.test"));
        client.ReadReply();
        std::vector<std::string> codes;
        // All four attempts use one connection, and the right password comes last so that it meets
        // the state left by the failures.
        for (const char* password : {"wrong1", "wrong2", "wrong3", "harborlights"}) {
            ASSERT_TRUE(client.SendLine(plain(password)));
            const auto reply = client.ReadReply();
            // A missing reply is kept as an empty code, so the list still has four entries and the
            // comparison shows which attempt got no answer.
            codes.push_back(reply.empty() ? "" : reply[0].substr(0, 3));
        }
        EXPECT_EQ(codes, c.Codes);
        EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0);
        // The result is compared with a bool, so the cases without a lock also prove that no such
        // line is logged. No case sets --login-lock-time, so 900 s is the default.
        EXPECT_EQ(daemon.Log().find("Login locked: user QuarnTester from 127.0.0.1 for 900 s after 2 failed logins") !=
                      std::string::npos,
                  c.LockLogged)
            << daemon.Log();
    }
}

// Whatever mechanism a client logs in with, its password never shows in the output; the user
// name of each login does.
TEST(QnsmtpdFrontEnd, OutputNamesTheUserButNeverShowsThePassword) {
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(With(dir, {"--tls", "none"}))) << daemon.Log();
    std::string output;
    ASSERT_EQ(RunCommand("python3 " + ShellQuote(TestScript("login_client.py")) + " " + std::to_string(daemon.Port()),
                         output),
              0)
        << output;
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0);
    const std::string log = daemon.Log();
    // Shows that client commands do reach the log; without it, an empty log would pass the search
    // for secrets below.
    EXPECT_NE(log.find("Command: EHLO client.test"), std::string::npos) << log;
    const auto lines = SplitLines(log);
    // Whole lines are counted, and the number must be exact: a login logged twice fails as much as
    // one left out.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Authenticate user: QuarnTester"), 3) << log;
    for (const char* secret : {"harborlights", "aGCqUd5saXsujLIf", "AFT8LIGsAXZsbQYpELqatqYjngeuD2j6jj=="})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

}  // namespace
}  // namespace qn::apptest
