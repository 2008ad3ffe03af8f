// Real clients (curl, Python smtplib, swaks) log in to a running qnsmtpd over STARTTLS and relay; a
// wrong password gets 535; the log never shows what the exchange carried.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "SmtpTestSupport.h"

namespace qn::smtptest {
namespace {

// The relay check searches the queued file for the blank line followed by "After AUTH.", so both
// have to stay at the end of this text.
const std::string kBody = "From: Bob <bob@far.example>\r\nSubject: relayed\r\n\r\nAfter AUTH.\r\n";

// One row of the table is one run of the parameterized test. RightPassword chooses both the
// password that is filled into Command and the set of checks made afterwards.
struct AuthClientCase {
    const char* Name;
    // Looked up before the daemon starts; a missing client fails the case instead of skipping it.
    const char* Program;
    // Shell command; {port}, {body}, {script} and {password} are filled in.
    std::string Command;
    // The file is written even when this is empty; the command then simply does not name it.
    std::string Script;     // Python source written to {script}, when not empty
    bool RightPassword;     // false: the client must be refused with 535 and nothing relayed
    // Compared as a whole with the first AUTH line of the log, so a logged initial response makes
    // the case fail.
    const char* LoggedAuth;  // the AUTH command line as the log must show it
};

// Ends in a space so that rows can append options. --ssl-reqd makes curl give up rather than go on
// without TLS, -k accepts the server's certificate unverified, and the path after the port is the
// name curl sends in EHLO.
const char* const kCurl =
    "curl -sS --max-time 30 smtp://127.0.0.1:{port}/client.test --ssl-reqd -k --mail-from bob@far.example "
    "--mail-rcpt carol@elsewhere.example -T {body} --user QuarnTester:{password} ";

// The last argument picks the mechanism: "login" leaves the choice to smtplib, "plain" forces
// PLAIN, and other words force LOGIN with the user name sent along. starttls() discards the
// earlier EHLO and auth() does not send one itself, hence the explicit ehlo(). A refusal is
// printed as code and text and ends with status 3, because the test looks for both a non-zero
// status and the 535 text.
const char* const kPythonLogin = R"(
import smtplib, ssl, sys
port, body, password, how = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
with smtplib.SMTP('127.0.0.1', port, local_hostname='client.test', timeout=30) as s:
    s.starttls(context=context)
    s.ehlo()
    try:
        if how == 'login':
            s.login('QuarnTester', password)  # smtplib prefers CRAM-MD5
        elif how == 'plain':
            s.user, s.password = 'QuarnTester', password
            s.auth('PLAIN', s.auth_plain, initial_response_ok=True)
        else:
            s.user, s.password = 'QuarnTester', password
            s.auth('LOGIN', s.auth_login, initial_response_ok=True)
    except smtplib.SMTPAuthenticationError as e:
        print(e.smtp_code, e.smtp_error.decode())
        sys.exit(3)
    s.sendmail('bob@far.example', ['carol@elsewhere.example'], open(body, 'rb').read())
)";

// swaks answers the NTLM challenge with NTLMv1 responses, curl with NTLMv2 ones.
const char* const kSwaksNtlm =
    "swaks --server 127.0.0.1 --port {port} --helo client.test --from bob@far.example --to carol@elsewhere.example "
    "--data @{body} --tls --auth NTLM --auth-user QuarnTester --auth-password {password} --timeout 30";

// The @ makes swaks read the message from a file; the shell joins it with the quoted path into one
// word.
const char* const kSwaksPlain =
    "swaks --server 127.0.0.1 --port {port} --helo client.test --from bob@far.example --to carol@elsewhere.example "
    "--data @{body} --tls --auth PLAIN --auth-user QuarnTester --auth-password {password} --timeout 30";

// The curl rows with a wrong password add -v because curl's own error message does not quote the
// server's reply, and the test searches the output for the 535 text. swaks and the Python script
// print that reply anyway.
const AuthClientCase kCases[] = {
    {"CurlPlain", "curl", std::string(kCurl) + "--login-options AUTH=PLAIN", "", true, "Command: AUTH PLAIN"},
    {"PythonPlain", "python3", "python3 {script} {port} {body} {password} plain", kPythonLogin, true,
     "Command: AUTH PLAIN"},
    {"SwaksPlain", "swaks", kSwaksPlain, "", true, "Command: AUTH PLAIN"},
    {"CurlPlainWrongPassword", "curl", std::string(kCurl) + "-v --login-options AUTH=PLAIN", "", false,
     "Command: AUTH PLAIN"},
    {"SwaksPlainWrongPassword", "swaks", kSwaksPlain, "", false, "Command: AUTH PLAIN"},
    {"CurlLogin", "curl", std::string(kCurl) + "--login-options AUTH=LOGIN", "", true, "Command: AUTH LOGIN"},
    {"CurlCramMd5", "curl", std::string(kCurl) + "--login-options AUTH=CRAM-MD5", "", true,
     "Command: AUTH CRAM-MD5"},
    {"PythonLoginPrefersCramMd5", "python3", "python3 {script} {port} {body} {password} login", kPythonLogin, true,
     "Command: AUTH CRAM-MD5"},
    {"PythonLoginWithInitialResponse", "python3", "python3 {script} {port} {body} {password} initial", kPythonLogin,
     true, "Command: AUTH LOGIN"},
    {"CurlLoginWrongPassword", "curl", std::string(kCurl) + "-v --login-options AUTH=LOGIN", "", false,
     "Command: AUTH LOGIN"},
    {"CurlCramMd5WrongPassword", "curl", std::string(kCurl) + "-v --login-options AUTH=CRAM-MD5", "", false,
     "Command: AUTH CRAM-MD5"},
    {"PythonCramMd5WrongPassword", "python3", "python3 {script} {port} {body} {password} login", kPythonLogin, false,
     "Command: AUTH CRAM-MD5"},
    {"PythonLoginWrongPassword", "python3", "python3 {script} {port} {body} {password} initial", kPythonLogin, false,
     "Command: AUTH LOGIN"},
    {"CurlNtlm", "curl", std::string(kCurl) + "--login-options AUTH=NTLM", "", true, "Command: AUTH NTLM"},
    {"SwaksNtlm", "swaks", kSwaksNtlm, "", true, "Command: AUTH NTLM"},
    {"CurlNtlmWrongPassword", "curl", std::string(kCurl) + "-v --login-options AUTH=NTLM", "", false,
     "Command: AUTH NTLM"},
    {"SwaksNtlmWrongPassword", "swaks", kSwaksNtlm, "", false, "Command: AUTH NTLM"},
};

// The search goes on behind the inserted value, so a value that contains the key is not expanded
// again. With key {port} and value 25, "a {port} b {port}" becomes "a 25 b 25", the second search
// starting at index 4. AKey must not be empty: an empty key matches at each position and the loop
// would not end.
std::string Fill(std::string AText, const std::string& AKey, const std::string& AValue) {
    for (auto p = AText.find(AKey); p != std::string::npos; p = AText.find(AKey, p + AValue.size()))
        AText.replace(p, AKey.size(), AValue);
    return AText;
}

// rfind with position 0 matches at the start of a line only, so text in the middle of a line does
// not count. The order of the log is kept, which lets the caller take front() as the first
// attempt.
std::vector<std::string> LogLines(const std::string& ALog, const std::string& APrefix) {
    std::vector<std::string> lines;
    std::istringstream in(ALog);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(APrefix, 0) == 0) lines.push_back(line);
    return lines;
}

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const AuthClientCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

// Carries just the parameter. The plain TEST cases named AuthClient do not derive from it, and
// they do not collide with it because the instantiated suite is called Clients/AuthClient.
class AuthClient : public ::testing::TestWithParam<AuthClientCase> {};

TEST_P(AuthClient, LogsInAndRelaysOrIsRefused) {
    const AuthClientCase& client = GetParam();
    ASSERT_TRUE(HaveProgram(client.Program)) << client.Program << " is not installed";
    TempDir dir;
    WriteFile(dir / "body.eml", kBody);
    WriteFile(dir / "client.py", client.Script);
    // Declared after dir and therefore destroyed before it, also when an ASSERT leaves the test
    // early.
    DaemonProcess daemon(dir);
    // The relay folder given here is the one searched for .MSG and .ENV files below, so the two
    // paths must change together. No accounts file is passed: the daemon has to know QuarnTester
    // without one.
    ASSERT_TRUE(daemon.Start({"--tls", "require", "--mailbox", dir / "mailbox", "--relay", dir / "mailbox/RelayQueue",
                              "--hostname", "mx.test"}))
        << daemon.Log();

    // The two passwords differ in the last letter only, so the shared beginning can be searched
    // for in the log whichever was used.
    const std::string password = client.RightPassword ? "harborlights" : "harborlightz";
    // The port is asked for after Start has succeeded, since the command needs the one the running
    // daemon listens on.
    std::string command = Fill(client.Command, "{port}", std::to_string(daemon.Port()));
    command = Fill(command, "{body}", ShellQuote(dir / "body.eml"));
    command = Fill(command, "{script}", ShellQuote(dir / "client.py"));
    // Unlike the paths, the password goes in unquoted; that works as long as it holds no character
    // special to the shell.
    command = Fill(command, "{password}", password);
    std::string output;
    const int status = RunCommand(command, output);
    // Read while the daemon still runs: once a client has reported success, the message must
    // already be in the queue.
    const auto relayed = FilesWithExtension(dir.Path() / "mailbox" / "RelayQueue", ".MSG");
    const auto envelopes = FilesWithExtension(dir.Path() / "mailbox" / "RelayQueue", ".ENV");
    if (client.RightPassword) {
        ASSERT_EQ(status, 0) << output << "\n--- server log ---\n" << daemon.Log();
        // ASSERT rather than EXPECT, because the first elements of both lists are read next.
        ASSERT_EQ(relayed.size(), 1u) << daemon.Log();
        ASSERT_EQ(envelopes.size(), 1u);
        EXPECT_EQ(ReadFile(envelopes[0]), "bob@far.example\r\ncarol@elsewhere.example\r\n");
        // Only the end of the headers and the body are compared, so the header lines in front may
        // differ from kBody.
        EXPECT_NE(ReadFile(relayed[0]).find("\r\n\r\nAfter AUTH.\r\n"), std::string::npos);
    } else {
        EXPECT_NE(status, 0) << output;
        EXPECT_NE(output.find("535 Authentication failed"), std::string::npos) << output;
        EXPECT_TRUE(relayed.empty());
        EXPECT_TRUE(envelopes.empty());
    }
    // The daemon is stopped before the log is examined, so lines written during shutdown are
    // searched too.
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();

    // Of the exchange, the log holds the mechanism word and nothing else. (After a refusal
    // smtplib goes on to its next mechanism.)
    const std::string log = daemon.Log();
    const auto lines = LogLines(log, "Command: AUTH");
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_EQ(lines.front(), client.LoggedAuth) << log;
    // An exact comparison: "Command: AUTH PLAIN" followed by anything more matches none of the
    // alternatives and fails.
    for (const auto& line : lines)
        EXPECT_TRUE(line == "Command: AUTH" || line == "Command: AUTH LOGIN" || line == "Command: AUTH CRAM-MD5" ||
                    line == "Command: AUTH NTLM" || line == "Command: AUTH PLAIN")
            << line;
    // The first entry is the part that the right and the wrong password have in common, so one
    // list serves both outcomes.
    for (const char* secret : {"harborlight", "aGFyYm9ybGlnaHR", "UXVhcm5UZXN0ZXI"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

// GoogleTest needs unique names made of letters, digits and underscores, which Name therefore has
// to supply.
INSTANTIATE_TEST_SUITE_P(Clients, AuthClient, ::testing::ValuesIn(kCases),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A user that only the file named by NTLM_USER_FILE knows logs in by NTLM (and has no mailbox).
TEST(AuthClient, NtlmUserFileAccount) {
    ASSERT_TRUE(HaveProgram("curl"));
    TempDir dir;
    WriteFile(dir / "body.eml", kBody);
    // The fields are domain, user and password, separated by colons; the password may contain a
    // space, as the login below shows.
    WriteFile(dir / "ntlm-users", "OFFICE:filer:file pass\n");
    // Set before Start so that the daemon process inherits it; the 1 replaces a value that is
    // already there.
    setenv("NTLM_USER_FILE", (dir / "ntlm-users").c_str(), 1);
    DaemonProcess daemon(dir);
    // Kept in a variable so that unsetenv runs first. An ASSERT here would return on failure and
    // leave the variable set for later tests in this process.
    const bool started = daemon.Start({"--tls", "require", "--mailbox", dir / "mailbox", "--relay",
                                       dir / "mailbox/RelayQueue", "--hostname", "mx.test"});
    unsetenv("NTLM_USER_FILE");
    ASSERT_TRUE(started) << daemon.Log();
    const std::string curl = "curl -sS --max-time 30 smtp://127.0.0.1:" + std::to_string(daemon.Port()) +
                             "/client.test --ssl-reqd -k --mail-from bob@far.example --mail-rcpt "
                             "carol@elsewhere.example -T " + ShellQuote(dir / "body.eml") +
                             " --login-options AUTH=NTLM --user ";
    std::string output;
    // Without quoting, the shell would swallow the backslash and split the argument at the space.
    EXPECT_EQ(RunCommand(curl + ShellQuote("OFFICE\\filer:file pass"), output), 0) << output << daemon.Log();
    // User and password are right and only the domain differs, so the domain must be part of the
    // match.
    EXPECT_NE(RunCommand(curl + ShellQuote("OTHER\\filer:file pass"), output), 0) << output;
    // One message, from the first login; the refused one added nothing.
    EXPECT_EQ(FilesWithExtension(dir.Path() / "mailbox" / "RelayQueue", ".MSG").size(), 1u) << daemon.Log();
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
}

// An account without a Password line receives mail but logs in by no mechanism, not even
// with an empty password.
TEST(AuthClient, AccountWithoutPasswordReceivesButNeverLogsIn) {
    ASSERT_TRUE(HaveProgram("curl"));
    TempDir dir;
    WriteFile(dir / "body.eml", kBody);
    WriteFile(dir / "accounts.ini", "[keyless]\r\nEmail=keyless@mx.test\r\n");
    DaemonProcess daemon(dir);
    // No waits between the refusals: what is asked is that none of them logs in.
    ASSERT_TRUE(daemon.Start({"--tls", "require", "--mailbox", dir / "mailbox", "--relay", dir / "mailbox/RelayQueue",
                              "--hostname", "mx.test", "--accounts", dir / "accounts.ini", "--login-delay", "0"}))
        << daemon.Log();
    // Recipient and login are left out here because the runs below differ in them.
    const std::string curl = "curl -sS --max-time 30 smtp://127.0.0.1:" + std::to_string(daemon.Port()) +
                             "/client.test --ssl-reqd -k --mail-from bob@far.example -T " +
                             ShellQuote(dir / "body.eml") + " ";
    std::string output;
    for (const char* mechanism : {"PLAIN", "LOGIN", "CRAM-MD5", "NTLM"}) {
        SCOPED_TRACE(mechanism);
        // The colon with nothing after it gives curl an empty password; without the colon it would
        // prompt for one.
        EXPECT_NE(RunCommand(curl + "--mail-rcpt carol@elsewhere.example --user keyless: --login-options AUTH=" +
                                 mechanism,
                             output),
                  0)
            << output;
    }
    EXPECT_TRUE(FilesWithExtension(dir.Path() / "mailbox" / "RelayQueue", ".MSG").empty());
    // Without --user curl sends no AUTH. The delivery shows that the account exists, so the
    // refusals above do not come from an unknown user name.
    EXPECT_EQ(RunCommand(curl + "--mail-rcpt keyless@mx.test", output), 0) << output << daemon.Log();
    // Local mail lands in the folder named after the account, not in the relay queue.
    EXPECT_EQ(FilesWithExtension(dir.Path() / "mailbox" / "keyless", ".MSG").size(), 1u) << daemon.Log();
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
}

// Without AUTH the same client may not relay: the recipient without an account is refused.
TEST(AuthClient, RelayNeedsAuth) {
    ASSERT_TRUE(HaveProgram("curl"));
    TempDir dir;
    WriteFile(dir / "body.eml", kBody);
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start({"--tls", "require", "--mailbox", dir / "mailbox", "--relay", dir / "mailbox/RelayQueue",
                              "--hostname", "mx.test"}))
        << daemon.Log();
    std::string output;
    const std::string command = "curl -sS --max-time 30 smtp://127.0.0.1:" + std::to_string(daemon.Port()) +
                                "/client.test --ssl-reqd -k --mail-from bob@far.example --mail-rcpt "
                                "carol@elsewhere.example -T " + ShellQuote(dir / "body.eml");
    EXPECT_NE(RunCommand(command, output), 0) << output;
    // No -v is needed here, since curl's error message for a refused recipient names the reply
    // code.
    EXPECT_NE(output.find("550"), std::string::npos) << output;
    EXPECT_TRUE(FilesWithExtension(dir.Path() / "mailbox" / "RelayQueue", ".MSG").empty());
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
}

}  // namespace
}  // namespace qn::smtptest
