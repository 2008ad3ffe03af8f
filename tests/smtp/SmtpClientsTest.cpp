// Real SMTP clients (Python smtplib, swaks, curl) deliver a message through qnsmtpd; the test
// reads the stored file back byte for byte.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "SmtpTestSupport.h"

namespace qn::smtptest {
namespace {

// As the client submits it; the leading dots go out stuffed and must come back unstuffed.
const std::string kBody =
    "From: Bob <bob@far.example>\r\n"
    "To: quarntester@example.com\r\n"
    "Subject: client test\r\n"
    "\r\n"
    "Hello from a real client.\r\n"
    ".a line that starts with a dot\r\n"
    "..two dots\r\n"
    ".\r\n"
    "last line\r\n";

// One row is one client in one TLS mode. Name becomes the suffix of the generated test name, so it
// must be unique and hold only letters, digits or underscores.
struct ClientCase {
    const char* Name;
    // Passed to the daemon as the value of --tls, so it sets what the server offers; the client's
    // own TLS options are in Command or Script.
    const char* TlsMode;
    const char* Program;  // must be installed
    // Shell command; {port}, {body}, {body_noeol} (swaks adds the last line break itself) and
    // {script} are filled in.
    std::string Command;
    std::string Script;  // Python source written to {script}, when not empty
};

// A refused command makes smtplib raise, so the script ends with a non-zero status, which is how
// the test learns of it. The arguments are the port, then the body file, in the order Command
// gives them. Reading the file as bytes keeps smtplib from changing its line endings.
const char* const kPythonPlain = R"(
import smtplib, sys
port, body = int(sys.argv[1]), sys.argv[2]
with smtplib.SMTP('127.0.0.1', port, local_hostname='client.test', timeout=30) as s:
    s.sendmail('bob@far.example', ['quarntester@example.com'], open(body, 'rb').read())
)";

// mail() sends no greeting of its own, hence the explicit ehlo() before it. The handshake discards
// what the first ehlo() learned, so the client greets again. Certificate checks are off because
// the test is about delivery, not trust.
const char* const kPythonStartTls = R"(
import smtplib, ssl, sys
port, body = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
with smtplib.SMTP('127.0.0.1', port, local_hostname='client.test', timeout=30) as s:
    s.ehlo()
    code, _ = s.mail('bob@far.example')
    assert code == 530, code  # the server insists on TLS first
    s.starttls(context=context)
    s.ehlo()
    s.sendmail('bob@far.example', ['quarntester@example.com'], open(body, 'rb').read())
)";

// The TLS modes differ between rows so that none, allow, require and implicit are all covered. For
// curl the path of the URL is the name it greets with, which must be client.test because the
// stored message is checked against it.
const ClientCase kClients[] = {
    {"PythonPlain", "allow", "python3", "python3 {script} {port} {body}", kPythonPlain},
    {"PythonStartTls", "require", "python3", "python3 {script} {port} {body}", kPythonStartTls},
    {"SwaksPlain", "none", "swaks",
     "swaks --server 127.0.0.1 --port {port} --helo client.test --from bob@far.example "
     "--to quarntester@example.com --data @{body_noeol} --timeout 30",
     ""},
    {"SwaksStartTls", "require", "swaks",
     "swaks --server 127.0.0.1 --port {port} --helo client.test --from bob@far.example "
     "--to quarntester@example.com --data @{body_noeol} --tls --timeout 30",
     ""},
    {"CurlPlain", "allow", "curl",
     "curl -sS --max-time 30 smtp://127.0.0.1:{port}/client.test --mail-from bob@far.example "
     "--mail-rcpt quarntester@example.com -T {body}",
     ""},
    {"CurlStartTls", "require", "curl",
     "curl -sS --max-time 30 smtp://127.0.0.1:{port}/client.test --ssl-reqd -k --mail-from bob@far.example "
     "--mail-rcpt quarntester@example.com -T {body}",
     ""},
    {"CurlImplicitTls", "implicit", "curl",
     "curl -sS --max-time 30 smtps://127.0.0.1:{port}/client.test -k --mail-from bob@far.example "
     "--mail-rcpt quarntester@example.com -T {body}",
     ""},
};

// The search resumes behind the inserted value, so a value that contains the key is not expanded
// again. With "a {port} b {port}" and 25, the match at 2 is replaced, the search goes on at 4 and
// finds the second at 7. AKey must not be empty, or the loop would never end.
std::string Fill(std::string AText, const std::string& AKey, const std::string& AValue) {
    for (auto p = AText.find(AKey); p != std::string::npos; p = AText.find(AKey, p + AValue.size()))
        AText.replace(p, AKey.size(), AValue);
    return AText;
}

// Must stay in the namespace of ClientCase, where googletest finds it by argument lookup;
// otherwise failures show the raw bytes of the case.
void PrintTo(const ClientCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class RealClient : public ::testing::TestWithParam<ClientCase> {};

TEST_P(RealClient, DeliversMessageStoredByteForByte) {
    const ClientCase& client = GetParam();
    ASSERT_TRUE(HaveProgram(client.Program)) << client.Program << " is not installed";
    TempDir dir;
    WriteFile(dir / "body.eml", kBody);
    // Drops the final CRLF, two characters, so that the body is whole again once swaks has added
    // its own.
    WriteFile(dir / "body_noeol.eml", kBody.substr(0, kBody.size() - 2));
    WriteFile(dir / "client.py", client.Script);

    // Declared after dir, so it is destroyed first and the directory outlives the daemon object.
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start({"--tls", client.TlsMode, "--mailbox", dir / "mailbox", "--relay",
                              dir / "mailbox/RelayQueue", "--hostname", "mx.test"}))
        << daemon.Log();

    std::string command = Fill(client.Command, "{port}", std::to_string(daemon.Port()));
    // {body} cannot match inside {body_noeol} because the closing brace is part of the key, so the
    // order of these two calls is free.
    command = Fill(command, "{body}", ShellQuote(dir / "body.eml"));
    command = Fill(command, "{body_noeol}", ShellQuote(dir / "body_noeol.eml"));
    command = Fill(command, "{script}", ShellQuote(dir / "client.py"));
    std::string output;
    ASSERT_EQ(RunCommand(command, output), 0) << output << "\n--- server log ---\n" << daemon.Log();

    // The folder is spelled QuarnTester although the clients address quarntester, so this also
    // checks that the recipient is matched to the mailbox without regard to case.
    const auto files = FilesWithExtension(dir.Path() / "mailbox" / "QuarnTester", ".MSG");
    ASSERT_EQ(files.size(), 1u) << daemon.Log();
    // Pins the numbering: the first message in a fresh mailbox gets number 2.
    EXPECT_EQ(files[0].filename(), "MAIL00000002.MSG");
    std::string why;
    EXPECT_TRUE(MatchesStoredMessage(ReadFile(files[0]), "bob@far.example", "client.test", "mx.test", kBody, true, why))
        << why;
    // The recipient is local, so nothing may be queued for relay.
    EXPECT_TRUE(FilesWithExtension(dir.Path() / "mailbox" / "RelayQueue", ".MSG").empty());
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
}

INSTANTIATE_TEST_SUITE_P(Clients, RealClient, ::testing::ValuesIn(kClients),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
}  // namespace qn::smtptest
