// qnsmtpd as a new user meets it: options, start failures, signals, limits and a hard kill.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SmtpTestSupport.h"
#include "support/SanitizedBuild.h"

namespace qn::smtptest {
using namespace std::chrono_literals;
namespace {

using Lines = std::vector<std::string>;

// The host name is fixed to mx.test because the tests quote it in expected replies, such as "250
// mx.test Hello client.test" and "221 mx.test closing connection". The relay queue lies inside the
// mailbox folder, so a test's TempDir holds both.
std::vector<std::string> Folders(const TempDir& ADir) {
    return {"--mailbox", ADir / "mailbox", "--relay", ADir / "mailbox/RelayQueue", "--hostname", "mx.test"};
}

// A is taken by value, so the caller's list stays as it was, and B's items come after A's:
// With({"--tls", "none"}, Folders(dir)) gives the TLS mode first and the folders behind it.
std::vector<std::string> With(std::vector<std::string> A, const std::vector<std::string>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// One message from bob@far.example to the sample account over a greeted client; the reply to
// its end of data, or a line saying which step failed.
Lines SendToQuarnTester(LineClient& AClient, const std::string& ABody) {
    // One command at a time, with its reply read before the next goes out. Only a missing reply
    // ends the sequence early; the reply codes are not looked at, so the caller has to compare the
    // final reply.
    for (const char* line : {"HELO client.test", "MAIL FROM:<bob@far.example>", "RCPT TO:<quarntester@example.com>",
                             "DATA"})
        if (!AClient.SendLine(line) || AClient.ReadReply().empty()) return {std::string("no reply to ") + line};
    // ABody comes without its last line end, which is added here: "hello" goes out as "hello", CR
    // LF, ".", CR LF. Nothing is dot-stuffed, so a body must not contain a line that begins with a
    // dot.
    if (!AClient.Send(ABody + "\r\n.\r\n")) return {"the message could not be sent"};
    return AClient.ReadReply();
}

TEST(Qnsmtpd, HelpListsEveryOption) {
    std::string output;
    ASSERT_EQ(RunCommand(ShellQuote(DaemonProcess::BinaryPath()) + " --help", output), 0) << output;
    for (const char* option : {"--port", "--tls", "--mailbox", "--relay", "--no-auth", "--bind", "--max-data-size",
                               "--max-connections", "--max-connections-per-address", "--limit-exemptions",
                               "--command-timeout", "--data-timeout",
                               "--hostname", "--accounts", "--threads", "--help"})
        EXPECT_NE(output.find(option), std::string::npos) << option;
}

TEST(Qnsmtpd, BadCommandLinesExitNonZero) {
    struct Case {
        std::vector<std::string> Args;
        std::string Message;
    };
    // Message is a fragment that must occur somewhere in the log, so the wording around it is free
    // to change. The rows that pass port 2 give a number that parses, which leaves the option
    // behind it as the one to be refused.
    const Case cases[] = {
        {{"--bogus"}, "unknown option"},
        {{"--port"}, "needs a value"},
        {{"--port", "abc"}, "Invalid port number"},
        {{"--tls", "sometimes"}, "invalid TLS mode"},
        {{"--port", "0"}, "Invalid port number"},
        {{"--max-data-size", "lots"}, "invalid data size"},
        {{"--max-connections", "-3"}, "invalid connection limit"},
        {{"--max-connections-per-address", "many"}, "invalid connection limit"},
        {{"--command-timeout", "-1"}, "invalid time-out"},
        {{"--threads", "1"}, "invalid thread count"},
        {{"--threads", "65"}, "invalid thread count"},
        {{"--port", "2", "--bind", "not-an-address"}, "Invalid host address"},
        {{"--port", "2", "--accounts", "/nonexistent/accounts.ini"}, "accounts"},
    };
    // A fresh folder and daemon for each row, so the log searched below holds the output of that
    // row alone.
    for (const auto& c : cases) {
        TempDir dir;
        DaemonProcess daemon(dir);
        EXPECT_NE(daemon.RunToExit(c.Args), 0) << c.Args[0];
        EXPECT_NE(daemon.Log().find(c.Message), std::string::npos) << daemon.Log();
    }
}

TEST(Qnsmtpd, PortInUseExitsWithSystemText) {
    // The blocker lives until the end of the test and so keeps the port occupied while the daemon
    // tries to bind it.
    const smtptest::PortBlocker blocker(true);
    ASSERT_NE(blocker.Port(), 0);
    TempDir dir;
    DaemonProcess daemon(dir);
    // The folders and the host name are valid, which leaves the occupied port as the reason for
    // the exit.
    const int status = daemon.RunToExit(With({"--port", std::to_string(blocker.Port())}, Folders(dir)));
    EXPECT_EQ(status, 1) << daemon.Log();
    EXPECT_NE(daemon.Log().find("Address already in use"), std::string::npos) << daemon.Log();
}

// Stops cleanly on SIGTERM and SIGINT; the message counter survives into the next run.
TEST(Qnsmtpd, SignalsStopCleanlyAndCounterSurvives) {
    // Shared by both runs, unlike the daemon inside the loop: the second run has to find the
    // mailbox and the counter the first one left.
    TempDir dir;
    for (int signalNumber : {SIGTERM, SIGINT}) {
        DaemonProcess daemon(dir);
        ASSERT_TRUE(daemon.Start(With({"--tls", "none", "--no-auth"}, Folders(dir)))) << daemon.Log();
        LineClient client;
        ASSERT_TRUE(client.Connect(daemon.Port()));
        client.ReadReply();
        // Comparing the whole list also checks that the reply is a single line.
        ASSERT_EQ(SendToQuarnTester(client, "hello"), Lines{"250 Ok"});
        EXPECT_EQ(daemon.SignalAndWait(signalNumber), 0) << daemon.Log();
        EXPECT_NE(daemon.Log().find("Stop Server"), std::string::npos);
    }
    const auto files = FilesWithExtension(dir.Path() / "mailbox" / "QuarnTester", ".MSG");
    ASSERT_EQ(files.size(), 2u);
    // The first message gets number 2 and the second run goes on with 3, so the counter is raised
    // before it is used. That is why smtp.dat ends with Counter=3, the last number given out and
    // not the next free one.
    EXPECT_EQ(files[0].filename(), "MAIL00000002.MSG");
    EXPECT_EQ(files[1].filename(), "MAIL00000003.MSG");
    EXPECT_NE(ReadFile(dir.Path() / "mailbox" / "smtp.dat").find("Counter=3"), std::string::npos);
}

TEST(Qnsmtpd, AccountsComeFromTheSettingsFile) {
    TempDir dir;
    // The section name becomes the name of the account's mail folder, as the check for "frank" at
    // the end shows, while recipients are matched by Email.
    WriteFile(dir / "accounts.ini",
              "[erin]\nPassword=pw\nDisplayName=Erin\nEmail=erin@mx.test\n\n[frank]\nPassword=x\nEmail=frank@mx.test\n");
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(With({"--tls", "none", "--accounts", dir / "accounts.ini"}, Folders(dir))))
        << daemon.Log();
    LineClient client;
    ASSERT_TRUE(client.Connect(daemon.Port()));
    client.ReadReply();
    const std::pair<const char*, const char*> steps[] = {
        {"HELO client.test", "250 mx.test Hello client.test, pleased to meet you"},
        {"MAIL FROM:<bob@far.example>", "250 <bob@far.example> Sender ok"},
        {"RCPT TO:<quarntester@example.com>", "550 <quarntester@example.com> Relay denied"},
        {"RCPT TO:<Frank@MX.test>", "250 <Frank@MX.test> Recipient ok"},
        {"DATA", "354 Start mail input, end with <CRLF>.<CRLF>"},
    };
    for (const auto& [line, reply] : steps) {
        ASSERT_TRUE(client.SendLine(line));
        ASSERT_EQ(client.ReadReply(), Lines{reply}) << line;
    }
    ASSERT_TRUE(client.Send("hi\r\n.\r\n"));
    ASSERT_EQ(client.ReadReply(), Lines{"250 Ok"});
    EXPECT_EQ(FilesWithExtension(dir.Path() / "mailbox" / "frank", ".MSG").size(), 1u);
}

// Every TLS connection of a run gets the one self-signed certificate, also when the first two
// handshakes ask for it at the same moment.
TEST(Qnsmtpd, ConcurrentFirstHandshakesShareOneCertificate) {
    TempDir dir;
    DaemonProcess daemon(dir);
    // The folder is new, so no certificate has been kept yet and the handshakes below are the
    // first to need one.
    ASSERT_TRUE(daemon.Start(With({"--tls", "implicit"}, Folders(dir)))) << daemon.Log();
    // The barrier holds each thread after its TCP connect until all four are connected; only then
    // do they start TLS, so the requests for the certificate fall together. Each thread writes the
    // certificate it was given to a file of its own, certN.der, for the comparison below.
    WriteFile(dir / "handshakes.py", R"(
import ssl, socket, sys, threading
port, folder = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
barrier = threading.Barrier(4)
def handshake(i):
    with socket.create_connection(('127.0.0.1', port), timeout=30) as raw:
        barrier.wait()
        with context.wrap_socket(raw) as tls:
            open('%s/cert%d.der' % (folder, i), 'wb').write(tls.getpeercert(binary_form=True))
            assert tls.recv(1000).startswith(b'220 mx.test ')
threads = [threading.Thread(target=handshake, args=(i,)) for i in range(4)]
for t in threads: t.start()
for t in threads: t.join()
)");
    std::string output;
    ASSERT_EQ(RunCommand("python3 " + ShellQuote(dir / "handshakes.py") + " " + std::to_string(daemon.Port()) + " " +
                             ShellQuote(dir.Path().string()),
                         output),
              0)
        << output << daemon.Log();
    const std::string first = ReadFile(dir / "cert0.der");
    // An empty first file would make the comparisons below say nothing.
    ASSERT_FALSE(first.empty());
    // The files are compared byte for byte, because a second certificate made for the same subject
    // would still have another key.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(ReadFile(dir / ("cert" + std::to_string(i) + ".der")), first) << i;
    // The RFC2253 name format prints "CN=value" without blanks around the equals sign; the default
    // format of openssl differs between its releases and could miss the texts searched for below.
    ASSERT_EQ(RunCommand("openssl x509 -inform DER -noout -subject -nameopt RFC2253 -in " + ShellQuote(dir / "cert0.der"),
                         output),
              0)
        << output;
    EXPECT_NE(output.find("CN=QuarnTester"), std::string::npos) << output;
    EXPECT_NE(output.find("O=Quarnworks"), std::string::npos) << output;
    EXPECT_NE(output.find("quarntester@example.com"), std::string::npos) << output;
}

// The self-signed certificate and its key are kept for the next run: ten runs serve one
// certificate and leave one key and one certificate file, however they ended.
TEST(Qnsmtpd, RunsShareOneKeptCertificate) {
    TempDir dir;
    // The daemon's home folder lies in the test's own TempDir, so the keys last as long as dir,
    // across all ten runs, and then go with it.
    const std::filesystem::path keys = dir.Path() / "home/.local/share/quarnsmtp/keys";
    auto keyFiles = [&] {
        // Gives 0 while the folder does not exist, since the directory iterator would throw there.
        // The search goes through subfolders and counts regular files only.
        int count = 0;
        if (std::filesystem::exists(keys))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(keys)) count += entry.is_regular_file();
        return count;
    };
    std::vector<std::string> certificates;
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        DaemonProcess daemon(dir);
        ASSERT_TRUE(daemon.Start(With({"--tls", "implicit"}, Folders(dir)))) << daemon.Log();
        // Receives the SHA-256 of the certificate as the script prints it, including the line end,
        // which is the same in each run and so does not disturb the comparison at the end.
        std::string output;
        // Waits for the handshake however long the first certificate takes to make.
        ASSERT_EQ(RunCommand("python3 -c \"import hashlib, socket, ssl, sys; c = ssl.create_default_context(); "
                             "c.check_hostname = False; c.verify_mode = ssl.CERT_NONE; "
                             "t = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)); "
                             "print(hashlib.sha256(t.getpeercert(True)).hexdigest())\" " +
                                 std::to_string(daemon.Port()),
                             output),
                  0)
            << output << daemon.Log();
        certificates.push_back(output);
        EXPECT_EQ(keyFiles(), 2);  // the key and the certificate
        // Even runs end with SIGTERM and must exit with 0; odd ones are killed and must report 128
        // + 9 = 137. A certificate kept only by a clean stop would thus be missed in the run after
        // a kill.
        EXPECT_EQ(daemon.SignalAndWait(run % 2 ? SIGKILL : SIGTERM), run % 2 ? 128 + SIGKILL : 0) << daemon.Log();
        EXPECT_EQ(keyFiles(), 2);
        EXPECT_EQ(daemon.Log().find("Error"), std::string::npos) << daemon.Log();
        // Without the old log, the next run's search for "Error" sees only that run's lines.
        std::remove((dir / "qnsmtpd.log").c_str());
    }
    // All ten entries must equal the first one, which counts itself.
    EXPECT_EQ(std::count(certificates.begin(), certificates.end(), certificates.front()), 10);
}

// The log shows commands and replies, but never what an AUTH command carries.
// No credential reaches the log or a reply: not those of an exchange that ran, nor the answers
// a client pipelined behind an AUTH that was refused; client text that is no command is cut
// short and marked, control characters are escaped.
TEST(Qnsmtpd, LogHidesCredentialsAndEscapesClientText) {
    // In the "require" case AUTH is refused before STARTTLS, so the two answers sent behind it are
    // read as commands. They match none and could be a user name and password, hence "[not shown]"
    // in the log.
    const struct {
        const char* Tls;
        std::string Input;
        // The line end is part of each text, so "Command: AUTH LOGIN" must have nothing after it.
        // The long unknown command is cut at 40 characters: XYZZY and 35 of its 100 Qs, then
        // "...".
        std::vector<std::string> Logged;
        // Looked for in the log and in the replies. The password also stands here in capitals, in
        // case the server turns a command into upper case before logging it, and 41 Qs in a row
        // would mean that the cut did not happen.
        std::vector<std::string> Hidden;
    } cases[] = {
        // The second AUTH line is taken as the password of the running exchange.
        {"none",
         "EHLO client.test\r\nAUTH LOGIN UXVhcm5UZXN0ZXI=\r\nAUTH c2VjcmV0IGF1dGg=\r\nQUIT\r\n",
         {"Command: EHLO client.test\n", "Command: AUTH LOGIN\n", "Command: AUTH\n"},
         {"UXVhcm5UZXN0ZXI=", "c2VjcmV0IGF1dGg="}},
        {"require",
         "EHLO client.test\r\nAUTH LOGIN\r\ncXVhcm50ZXN0ZXI=\r\naGFyYm9ybGlnaHRz\r\nNOOP \x1b[2J\r\nXYZZY" +
             std::string(100, 'Q') + "\r\nQUIT\r\n",
         {"Reply: 530 Must issue a STARTTLS command first\n", "Command (unknown): [not shown]\n",
          "Reply: 500 Syntax error, command unrecognized\n", "Command: NOOP \\x1B[2J\n",
          "Command (unknown): XYZZY" + std::string(35, 'Q') + "...\n"},
         {"cXVhcm50ZXN0ZXI=", "aGFyYm9ybGlnaHRz", "AGFYYM9YBGLNAHRZ", "\x1b", std::string(41, 'Q')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Tls);
        TempDir dir;
        DaemonProcess daemon(dir);
        ASSERT_TRUE(daemon.Start(With({"--tls", c.Tls}, Folders(dir)))) << daemon.Log();
        LineClient client;
        ASSERT_TRUE(client.Connect(daemon.Port()));
        client.ReadReply();
        ASSERT_TRUE(client.Send(c.Input));  // pipelined, as a client that does not wait for 334
        std::string replies;
        // Reads until an empty reply, which comes once the server has answered QUIT and closed the
        // connection.
        for (Lines reply; (reply = client.ReadReply()).size() > 0;)
            for (const auto& line : reply) replies += line + "\n";
        EXPECT_NE(replies.find("221 mx.test closing connection"), std::string::npos) << replies;
        // The daemon is stopped before its log is read, so no line can still be on its way.
        EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0);
        const std::string log = daemon.Log();
        for (const auto& line : c.Logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        for (const auto& secret : c.Hidden) {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
            EXPECT_EQ(replies.find(secret), std::string::npos) << secret << "\n" << replies;
        }
    }
}

// VmHWM is the kernel's peak of resident memory, so a short spike during a transfer still shows
// afterwards. For "VmHWM:   5120 kB" substr(6) drops the label, and stol skips the blanks and
// stops before the unit, giving 5120. The result is -1 when the process or the line is missing.
long HighWaterKb(pid_t APid) {
    std::ifstream status("/proc/" + std::to_string(APid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(Qnsmtpd, OverLongMessageKeepsMemoryBoundedAndStoresNothing) {
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(With({"--tls", "none", "--no-auth", "--max-data-size", "1000"}, Folders(dir))))
        << daemon.Log();
    LineClient client;
    ASSERT_TRUE(client.Connect(daemon.Port()));
    client.ReadReply();
    // A null reply means that the answer is read but not compared, as the one to EHLO lists the
    // extensions.
    std::vector<std::pair<const char*, const char*>> envelope = {
        {"EHLO client.test", nullptr},
        {"MAIL FROM:<bob@far.example>", "250 <bob@far.example> Sender ok"},
        {"RCPT TO:<quarntester@example.com>", "250 <quarntester@example.com> Recipient ok"},
        {"DATA", "354 Start mail input, end with <CRLF>.<CRLF>"},
    };
    // The ASSERT macros return from the function they stand in, which must therefore return void;
    // here they leave the lambda and not the test.
    auto sendEnvelope = [&] {
        for (const auto& [line, reply] : envelope) {
            ASSERT_TRUE(client.SendLine(line));
            const Lines got = client.ReadReply();
            if (reply) {
                ASSERT_EQ(got, Lines{reply}) << line;
            }
        }
    };
    sendEnvelope();
    // Taken after the reply to DATA, so the growth measured is that of the body alone.
    const long before = HighWaterKb(daemon.Pid());
    const std::string chunk = std::string(1022, 'y') + "\r\n";
    // 51200 chunks of 1024 bytes make 50 MiB. The first chunk already passes the limit of 1000,
    // yet the server must read on to the final dot and answer only then, or the rest of the body
    // would be taken for commands.
    for (int i = 0; i < 50 * 1024; ++i) ASSERT_TRUE(client.Send(chunk));
    ASSERT_TRUE(client.Send(".\r\n"));
    EXPECT_EQ(client.ReadReply(), Lines{"552 Requested action aborted: exceeded storage allocation"});
    const long after = HighWaterKb(daemon.Pid());
    // Once the limit is passed only a few bytes stay buffered; what is left is one read round.
    // Sanitizer builds keep freed blocks in quarantine, so their peak says less.
    constexpr long kBoundKb = test::kSanitizedBuild ? 32 * 1024 : 8 * 1024;
    EXPECT_LT(after - before, kBoundKb) << "peak memory grew by " << (after - before) << " kB for a 50 MB message";

    // Nothing stored, and the next transaction goes through at once.
    EXPECT_TRUE(FilesWithExtension(dir.Path() / "mailbox" / "QuarnTester", ".MSG").empty());
    // The session is already greeted, so RSET takes the place of EHLO, and this time the reply is
    // compared.
    envelope[0] = {"RSET", "250 Reset state"};
    sendEnvelope();
    ASSERT_TRUE(client.Send("small\r\n.\r\n"));
    EXPECT_EQ(client.ReadReply(), Lines{"250 Ok"});
    EXPECT_EQ(FilesWithExtension(dir.Path() / "mailbox" / "QuarnTester", ".MSG").size(), 1u);
}

// VmRSS is the memory resident now and can fall again, unlike the peak that HighWaterKb reads; a
// test for memory given back needs this one.
long ResidentKb(pid_t APid) {
    std::ifstream status("/proc/" + std::to_string(APid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Sends one message of ABodyBytes and returns the reply to its end.
Lines SendMessage(LineClient& AClient, std::size_t ABodyBytes) {
    // The client must already be greeted. The replies to the envelope are read but not compared,
    // so a refusal there shows in the final reply. An empty result means that sending failed, and
    // it equals none of the replies the tests expect.
    for (const char* line : {"MAIL FROM:<bob@far.example>", "RCPT TO:<quarntester@example.com>", "DATA"}) {
        if (!AClient.SendLine(line)) return {};
        AClient.ReadReply();
    }
    const std::string chunk = std::string(1022, 'y') + "\r\n";
    // The size is rounded up to whole chunks of 1024 bytes: 1000 sends one chunk, 1025 sends two,
    // and 0 sends an empty body.
    for (std::size_t sent = 0; sent < ABodyBytes; sent += chunk.size())
        if (!AClient.Send(chunk)) return {};
    if (!AClient.Send(".\r\n")) return {};
    return AClient.ReadReply();
}

TEST(Qnsmtpd, MessagesAreLimitedTo25MiBByDefault) {
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(With({"--tls", "none", "--no-auth"}, Folders(dir)))) << daemon.Log();
    LineClient client;
    ASSERT_TRUE(client.Connect(daemon.Port()));
    client.ReadReply();
    ASSERT_TRUE(client.SendLine("EHLO client.test"));
    client.ReadReply();
    // 25 MiB are 26214400 bytes; the extra 4096 are four more chunks, which carry the body past
    // the limit.
    EXPECT_EQ(SendMessage(client, (25u << 20) + 4096), Lines{"552 Requested action aborted: exceeded storage allocation"});
    ASSERT_TRUE(client.SendLine("RSET"));
    client.ReadReply();
    EXPECT_EQ(SendMessage(client, 1u << 20), Lines{"250 Ok"});
    // A command line stays under its own bound: a limit sized for messages is not one for lines.
    ASSERT_TRUE(client.SendLine("NOOP " + std::string(2u << 20, 'x')));
    EXPECT_EQ(client.ReadReply(), Lines{"500 Line too long"});
    // The connection must outlive the over-long line, and the rest of that line must not be read
    // as further commands: a plain NOOP gets its normal answer.
    ASSERT_TRUE(client.SendLine("NOOP"));
    EXPECT_EQ(client.ReadReply(), Lines{"250 OK"});
}

TEST(Qnsmtpd, AnIdleServerGivesBackWhatBigMessagesTook) {
    if (test::kSanitizedBuild) GTEST_SKIP() << "sanitizer allocators keep freed memory in quarantine";
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(With({"--tls", "none", "--no-auth"}, Folders(dir)))) << daemon.Log();
    // The client is local, so its connection closes when the call returns. A failed connect gives
    // an empty list, which does not count as stored below.
    auto session = [&](std::size_t ABytes) {
        LineClient client;
        if (!client.Connect(daemon.Port())) return Lines{};
        client.ReadReply();
        client.SendLine("HELO client.test");
        client.ReadReply();
        return SendMessage(client, ABytes);
    };
    // The baseline has served a small message on every worker it will use.
    std::vector<std::thread> warmUp;
    // As many sessions at once as in the big round, so that the baseline is measured under the
    // same number of connections.
    for (int i = 0; i < 4; ++i) warmUp.emplace_back([&] { session(1000); });
    for (auto& thread : warmUp) thread.join();
    std::this_thread::sleep_for(200ms);
    const long baseline = ResidentKb(daemon.Pid());

    std::vector<std::thread> big;
    std::atomic<int> stored{0};
    // The comparison binds tighter than +=, so each thread adds 1 for an accepted message and 0
    // otherwise. The counter is atomic because four threads add to it.
    for (int i = 0; i < 4; ++i)
        big.emplace_back([&] { stored += session(20u << 20) == Lines{"250 Ok"}; });
    for (auto& thread : big) thread.join();
    // Messages that were refused would leave little memory to give back, and the check below would
    // then prove nothing.
    ASSERT_EQ(stored.load(), 4);
    // Freed at the end of each message; a moment for the last connection to close.
    long after = 0;
    // Looks up to 20 times, 100 ms apart, and stops as soon as the memory is within twice the
    // baseline, so a quick server does not cost the full two seconds.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        after = ResidentKb(daemon.Pid());
        if (after <= 2 * baseline) break;
    }
    EXPECT_LE(after, 2 * baseline) << "baseline " << baseline << " kB, after four 20 MiB messages " << after << " kB";
}

// A client streams messages; the server is killed with SIGKILL in the middle. Every message
// that got "250 Ok" must be on disk complete, and no message file may be partial.
TEST(Qnsmtpd, HardKillLosesNoAcceptedMailAndLeavesNoPartialFile) {
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(With({"--tls", "none", "--no-auth"}, Folders(dir)))) << daemon.Log();
    // A marker is written and synced only after sendmail has returned, so acked.txt names accepted
    // messages only. Each body has the marker in its subject and again in its last line, with 300
    // lines of 1002 bytes between them, so that a cut file can be told. The loop has no end of its
    // own: the script stops when the killed server breaks its connection.
    WriteFile(dir / "stream.py", R"(
import os, smtplib, sys
port, acked = int(sys.argv[1]), sys.argv[2]
filler = ('x' * 1000 + '\r\n') * 300
with open(acked, 'a') as log, smtplib.SMTP('127.0.0.1', port, local_hostname='client.test', timeout=30) as s:
    n = 0
    while True:
        n += 1
        marker = 'message-%d' % n
        body = 'Subject: %s\r\n\r\n%sEND %s\r\n' % (marker, filler, marker)
        s.sendmail('bob@far.example', ['quarntester@example.com'], body.encode())
        log.write(marker + '\n')
        log.flush()
        os.fsync(log.fileno())
)");
    const std::string acked = dir / "acked.txt";
    // RunCommand returns when the script ends, so it needs a thread of its own while the test
    // watches the progress. Its status is dropped, because the script is expected to end with an
    // error.
    std::thread client([&] {
        std::string output;
        RunCommand("python3 " + ShellQuote(dir / "stream.py") + " " + std::to_string(daemon.Port()) + " " +
                       ShellQuote(acked),
                   output, 120);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto ackedCount = [&] {
        std::istringstream lines(ReadFile(acked));
        int count = 0;
        for (std::string line; std::getline(lines, line);) ++count;
        return count;
    };
    // The kill waits for eight accepted messages, so there is something to check, and then falls
    // at whatever point the client has reached.
    while (ackedCount() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(daemon.SignalAndWait(SIGKILL), 128 + SIGKILL);
    // Joined only after the kill, which is what ends the script; from here on acked.txt no longer
    // changes.
    client.join();

    std::istringstream ackedLines(ReadFile(acked));
    std::vector<std::string> markers;
    for (std::string line; std::getline(ackedLines, line);) markers.push_back(line);
    ASSERT_GE(markers.size(), 8u);

    // Must match the filler in stream.py byte for byte, as the end of each stored file is compared
    // with it.
    const std::string filler = [] {
        std::string text;
        for (int i = 0; i < 300; ++i) text += std::string(1000, 'x') + "\r\n";
        return text;
    }();
    std::vector<std::string> stored;
    for (const auto& file : FilesWithExtension(dir.Path() / "mailbox" / "QuarnTester", ".MSG")) {
        const std::string text = ReadFile(file);
        const auto subject = text.find("Subject: ");
        ASSERT_NE(subject, std::string::npos) << file << " is partial";
        // "Subject: " has 9 characters. For "Subject: message-12" the line end lies 19 behind the
        // start, and 19 - 9 = 10 is the length of the marker.
        const std::string marker = text.substr(subject + 9, text.find("\r\n", subject) - subject - 9);
        EXPECT_TRUE(text.ends_with("\r\n\r\n" + filler + "END " + marker + "\r\n")) << file << " is partial";
        stored.push_back(marker);
    }
    // Checked in this direction only: a message may have been stored although the kill came before
    // its reply was noted by the client.
    for (const auto& marker : markers)
        EXPECT_NE(std::find(stored.begin(), stored.end(), marker), stored.end()) << marker << " was acknowledged but lost";

    // The next start removes what the killed writer left and numbers past every stored file,
    // although the saved counter is that of the last clean stop (none here: 1).
    const auto folder = dir.Path() / "mailbox" / "QuarnTester";
    // The numbers in the names are padded with zeros to eight digits, so comparing the names as
    // text gives their numeric order: MAIL00000010 comes after MAIL00000009.
    std::string highest;
    for (const auto& file : FilesWithExtension(folder, ".MSG")) highest = std::max(highest, file.filename().string());
    DaemonProcess again(dir);
    ASSERT_TRUE(again.Start(With({"--tls", "none", "--no-auth"}, Folders(dir)))) << again.Log();
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".qn-")) << entry.path() << " left behind";
    // Listed after the restart and its clean-up, so the difference in size below is the new
    // message alone.
    const auto before = FilesWithExtension(folder, ".MSG");
    LineClient client2;
    ASSERT_TRUE(client2.Connect(again.Port()));
    client2.ReadReply();
    ASSERT_EQ(SendToQuarnTester(client2, "after the crash"), Lines{"250 Ok"});
    const auto after = FilesWithExtension(folder, ".MSG");
    ASSERT_EQ(after.size(), before.size() + 1);
    // Counts on the list being in name order, which puts the message with the highest number last.
    const std::string newest = after.back().filename().string();
    EXPECT_EQ(newest.size(), std::string("MAIL00000000.MSG").size()) << newest << ": took a suffix, the counter fell behind";
    EXPECT_GT(newest, highest);
    EXPECT_TRUE(ReadFile(after.back()).ends_with("\r\nafter the crash\r\n"));
}

// A message that cannot be stored is refused with 451, and the log says why.
TEST(Qnsmtpd, StoreFailureIsRefusedAndItsCauseLogged) {
    TempDir dir;
    // An ordinary file where a folder is needed stops root too, which missing permissions would
    // not, so the test works under either kind of user.
    std::filesystem::create_directories(dir.Path() / "mailbox");
    WriteFile(dir.Path() / "mailbox" / "QuarnTester", "a file where the account's folder belongs");
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(With({"--tls", "none", "--no-auth"}, Folders(dir)))) << daemon.Log();
    LineClient client;
    ASSERT_TRUE(client.Connect(daemon.Port()));
    client.ReadReply();
    EXPECT_EQ(SendToQuarnTester(client, "hello"), Lines{"451 Requested action aborted: error in processing"});
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0);
    const std::string log = daemon.Log();
    const auto line = log.find("Store error (127.0.0.1): ");
    ASSERT_NE(line, std::string::npos) << log;
    // Cuts out the one log line, so that the account's folder and the system's reason must both
    // stand in it. Were there no line end, the length would be huge and substr would stop at the
    // end of the log.
    const std::string text = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(text.find("QuarnTester"), std::string::npos) << text;
    // The text comes from strerror and so follows the wording of the platform the test runs on.
    EXPECT_NE(text.find(std::strerror(ENOTDIR)), std::string::npos) << text;
}

}  // namespace
}  // namespace qn::smtptest
