// SIGHUP: qnsmtpd rereads its accounts file while clients keep sending.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "ScriptRun.h"
#include "SmtpTestSupport.h"

namespace qn::apptest {
namespace {

using smtptest::DaemonProcess;
using smtptest::FilesWithExtension;
using smtptest::RunCommand;
using smtptest::ShellQuote;
using smtptest::TempDir;
using smtptest::WriteFile;

// Tests the condition before the clock, then every 10 ms for up to 30 seconds; false means it
// never held in that time.
bool WaitUntil(const std::function<bool()>& ACondition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ACondition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Each search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa", at 0 and at 1.
std::size_t Count(const std::string& AText, const std::string& APart) {
    std::size_t n = 0;
    for (auto at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++n;
    return n;
}

// RCPT replies for the addresses, one code per line, on a new connection.
std::string RcptCodes(int APort, const std::string& AAddresses) {
    std::string output;
    // AAddresses goes to the shell unquoted, so that its spaces split it into one argument per
    // address; it must hold no characters special to the shell. The codes come back in the order
    // of the addresses.
    RunCommand("python3 -c \"import smtplib, sys\n"
               "s = smtplib.SMTP('127.0.0.1', " + std::to_string(APort) + ", timeout=30)\n"
               "s.ehlo('client.test'); s.mail('x@far.example')\n"
               "for a in sys.argv[1:]: print(s.rcpt(a)[0])\n"
               "s.quit()\" " + AAddresses,
               output);
    return output;
}

TEST(ReloadAccounts, SighupDuringAStreamLosesNothingAndTakesTheNewAccounts) {
    TempDir dir;
    const std::string accounts = dir / "accounts.ini";
    WriteFile(accounts, "[ann]\nPassword=a\nEmail=ann@example.com\n[carol]\nPassword=c\nEmail=carol@example.com\n");
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start({"--tls", "none", "--accounts", accounts, "--mailbox", dir / "mailbox", "--relay",
                              dir / "mailbox/RelayQueue"}))
        << daemon.Log();

    const std::string stopFile = dir / "stop";
    ScriptRun client("python3 " + ShellQuote(TestScript("stream_client.py")) + " " + std::to_string(daemon.Port()) +
                     " " + ShellQuote(stopFile));
    ASSERT_TRUE(WaitUntil([&] { return client.Printed("READY") || client.Finished(); })) << client.Output();

    // carol goes, bob comes; several reloads while the messages flow.
    WriteFile(accounts, "[ann]\nPassword=a\nEmail=ann@example.com\n[bob]\nPassword=b\nEmail=bob@example.com\n");
    // Each reload must show in the log before the next signal is sent, because SIGHUPs that are
    // still pending merge into one and the count would fall short. The 2 in the log text is ann
    // and bob, which the file already holds at the first signal.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kill(daemon.Pid(), SIGHUP), 0);
        ASSERT_TRUE(WaitUntil([&] { return Count(daemon.Log(), "Accounts reloaded: 2 from ") == std::size_t(i + 1); }))
            << daemon.Log();
    }
    WriteFile(stopFile, "");
    ASSERT_EQ(client.Wait(), 0) << client.Output();

    // Every message the clients were told was accepted is in ann's mailbox.
    const auto sent = client.Output().substr(client.Output().find("SENT ") + 5);
    // Compares the client's own count with the files on disk, so a message lost during a reload
    // and one stored twice both fail here.
    EXPECT_EQ(FilesWithExtension(dir.Path() / "mailbox" / "ann", ".MSG").size(), std::stoul(sent)) << client.Output();
    EXPECT_EQ(RcptCodes(daemon.Port(), "ann@example.com bob@example.com carol@example.com"), "250\n250\n550\n");

    // A file that cannot be read leaves the accounts as they were.
    std::filesystem::remove(accounts);
    ASSERT_EQ(kill(daemon.Pid(), SIGHUP), 0);
    // Waiting for this line makes sure the failed reload is over before the addresses are tried
    // again.
    ASSERT_TRUE(WaitUntil([&] { return daemon.Log().find("the accounts stay as they were") != std::string::npos; }))
        << daemon.Log();
    // bob accepted and carol refused is the second set of accounts: falling back to the first
    // would give 550 and 250, and an empty set would refuse bob.
    EXPECT_EQ(RcptCodes(daemon.Port(), "bob@example.com carol@example.com"), "250\n550\n");
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
}

}  // namespace
}  // namespace qn::apptest
