// qnsmtpd's start: what it must find writable and free before it says "listening", and the
// line and exit status it stops with otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SmtpTestSupport.h"

namespace qn::apptest {
namespace {

using smtptest::DaemonProcess;
using smtptest::FindFreePort;
using smtptest::RunCommand;
using smtptest::ShellQuote;
using smtptest::TempDir;
using smtptest::WriteFile;

// Checks that qnsmtpd stops with status 1 and a clear line, without ever listening, when a folder
// or port it needs cannot be used. Most cases are a Refusal handed to ExpectRefused, which runs
// the daemon to its exit, picks the log line holding the first expected part and requires the
// other parts on that same line. It then deletes the log, so several cases can share one folder.
// The privileged port is tested by running the program directly and reading its output.
struct Refusal {
    std::string Name;
    std::vector<std::string> Args;
    // Must not be empty, because ExpectRefused calls front() on it. The first part picks the line,
    // so it should be text that no other log line contains.
    std::vector<std::string> Expected;  // each a part of the one error line
};

// Runs qnsmtpd to its exit: status 1, every expected part on one line, and no "listening".
void ExpectRefused(const TempDir& ADir, const Refusal& ACase) {
    DaemonProcess daemon(ADir);
    EXPECT_EQ(daemon.RunToExit(ACase.Args), 1) << ACase.Name << "\n" << daemon.Log();
    const std::string log = daemon.Log();
    std::string line;
    // Walks the log line by line; min() turns a missing final newline into the end of the text.
    // For "ab\ncd", end is 2 and then 5, start becomes 3 and then 6, and the loop stops. If
    // several lines match, the last one is kept.
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string candidate = log.substr(start, end - start);
        if (candidate.find(ACase.Expected.front()) != std::string::npos) line = candidate;
        start = end + 1;
    }
    // A fatal failure returns from this helper only, so the caller carries on with its next case.
    ASSERT_FALSE(line.empty()) << ACase.Name << "\n" << log;
    EXPECT_TRUE(line.starts_with("qnsmtpd: ")) << line;
    for (const auto& part : ACase.Expected) EXPECT_NE(line.find(part), std::string::npos) << ACase.Name << ": " << part << " in\n" << line;
    EXPECT_EQ(log.find("listening"), std::string::npos) << ACase.Name << "\n" << log;
    std::filesystem::remove(ADir / "qnsmtpd.log");
}

TEST(QnsmtpdStartup, AFolderThatCannotBeWrittenStopsTheStart) {
    TempDir dir;
    WriteFile(dir / "plain-file", "a file where a folder should be\n");
    // A free port leaves the folder as the only reason for the daemon to stop.
    const std::string port = std::to_string(FindFreePort());
    const std::string good = dir / "mailbox";
    // The path leads through a regular file, so creating it fails with "Not a directory" for every
    // user, root included.
    const std::string underFile = dir / "plain-file/mailbox";
    std::vector<Refusal> cases = {
        {"mailbox under a file", {"--port", port, "--tls", "none", "--mailbox", underFile, "--relay", good + "/relay"},
         {"Cannot write the mailbox folder " + underFile, "Not a directory"}},
        {"relay under a file", {"--port", port, "--tls", "none", "--mailbox", good, "--relay", underFile},
         {"Cannot write the relay folder " + underFile, "Not a directory"}},
    };
    if (geteuid() != 0) {
        // Root writes anywhere; a folder without write permission stops everyone else.
        const std::string locked = dir / "locked";
        std::filesystem::create_directories(locked);
        // Read and execute for the owner leave the folder open to listing and entering, so writing
        // is what fails.
        std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        cases.push_back({"mailbox without write permission",
                         {"--port", port, "--tls", "none", "--mailbox", locked, "--relay", good + "/relay"},
                         {"Cannot write the mailbox folder " + locked, "Permission denied"}});
    }
    for (const auto& c : cases) ExpectRefused(dir, c);
}

// The key folder is needed only where a self-signed certificate is: with TLS and no --cert.
TEST(QnsmtpdStartup, AKeyFolderThatCannotBeWrittenStopsTheStart) {
    TempDir dir;
    std::filesystem::create_directories(dir.Path() / "home");
    // A regular file in the place of .local blocks every path below it, the key folder included.
    WriteFile(dir / "home/.local", "a file where the data folder should be\n");
    const std::string port = std::to_string(FindFreePort());
    const std::vector<std::string> folders = {"--mailbox", dir / "mailbox", "--relay", dir / "relay"};
    auto with = [&](std::vector<std::string> AArgs) {
        AArgs.insert(AArgs.end(), folders.begin(), folders.end());
        return AArgs;
    };
    ExpectRefused(dir, {"key folder under a file",
                        with({"--port", port, "--tls", "allow"}),
                        {"Cannot write the key folder " + dir / "home/.local/share/quarnsmtp/keys/",
                         "Not a directory"}});
    // The same blocked home folder must not matter with --tls none, so this daemon has to start.
    DaemonProcess daemon(dir);
    EXPECT_TRUE(daemon.Start(with({"--tls", "none"}))) << daemon.Log();
}

TEST(QnsmtpdStartup, APortInUseIsNamedWithTheWayOut) {
    TempDir dir;
    // Lives until the end of the test, so the port stays taken while the daemon tries to bind it.
    const smtptest::PortBlocker blocker;
    // A port of 0 would mean that nothing is being held, and the case would test nothing.
    ASSERT_NE(blocker.Port(), 0);
    const std::string port = std::to_string(blocker.Port());
    ExpectRefused(dir, {"port in use",
                        {"--port", port, "--tls", "none", "--mailbox", dir / "mailbox", "--relay", dir / "relay"},
                        {"Port " + port + " is in use", "Address already in use", "choose another port"}});
}

// Port 1 without the right to bind it: as root, run without CAP_NET_BIND_SERVICE.
TEST(QnsmtpdStartup, APrivilegedPortWithoutTheRightIsNamedWithTheWayOut) {
    TempDir dir;
    std::filesystem::create_directories(dir.Path() / "home");
    // Root gets its capabilities back when a program is executed, limited by the bounding set, so
    // the capability has to leave that set too. Other users are expected to lack it and need no
    // wrapper.
    const std::string wrapper =
        geteuid() == 0 ? "setpriv --inh-caps=-net_bind_service --bounding-set=-net_bind_service " : "";
    std::string output;
    const int status = RunCommand("HOME=" + ShellQuote(dir / "home") + " " + wrapper +
                                      ShellQuote(DaemonProcess::BinaryPath()) + " --port 1 --tls none --mailbox " +
                                      ShellQuote(dir / "mailbox") + " --relay " + ShellQuote(dir / "relay"),
                                  output);
    EXPECT_EQ(status, 1) << output;
    // The parts are searched in the whole output, so unlike in ExpectRefused they need not share a
    // line.
    for (const char* part : {"qnsmtpd: Port 1 needs privileges (Permission denied)", "CAP_NET_BIND_SERVICE",
                             "choose a port from 1024 up"})
        EXPECT_NE(output.find(part), std::string::npos) << part << " in\n" << output;
    EXPECT_EQ(output.find("listening"), std::string::npos) << output;
}

}  // namespace
}  // namespace qn::apptest
