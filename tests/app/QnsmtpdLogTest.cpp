// What qnsmtpd's log tells an operator: which session a line belongs to, where each message
// went, the whole EHLO reply and the end of a message's data.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>

#include "ScriptRun.h"
#include "SessionLog.h"
#include "SmtpTestSupport.h"

namespace qn::apptest {
namespace {

using smtptest::DaemonProcess;
using smtptest::RunCommand;
using smtptest::ShellQuote;
using smtptest::TempDir;
using smtptest::WriteFile;

std::vector<std::string> Folders(const TempDir& ADir, std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.end(), {"--tls", "none", "--mailbox", ADir / "mailbox", "--relay", ADir / "mailbox/RelayQueue"});
    return AArgs;
}

// Two sessions at once, their commands interleaved: each line of the JSON log names its session.
TEST(QnsmtpdLog, JsonLinesTellInterleavedSessionsApartAndWhereMailWent) {
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(Folders(dir, {"--log-format", "json"}))) << daemon.Log();
    std::string output;
    ASSERT_EQ(RunCommand("python3 " + ShellQuote(TestScript("interleaved_sessions.py")) + " " +
                             std::to_string(daemon.Port()),
                         output),
              0)
        << output;
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0);
    WriteFile(dir / "log.json", daemon.Log());
    ASSERT_EQ(RunCommand("python3 " + ShellQuote(TestScript("interleaved_sessions.py")) + " --check " +
                             ShellQuote(dir / "log.json"),
                         output),
              0)
        << output << "\n" << daemon.Log();
}

// The text log keeps its lines and adds one per stored file; a message's DATA shows once.
TEST(QnsmtpdLog, TextLinesNameEachStoredFile) {
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(Folders(dir, {}))) << daemon.Log();
    std::string output;
    ASSERT_EQ(RunCommand("python3 " + ShellQuote(TestScript("send_messages.py")) + " " + std::to_string(daemon.Port()) +
                             " 2",
                         output),
              0)
        << output;
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0);
    const auto lines = SplitLines(daemon.Log());
    const std::regex stored(R"(Stored (.+/QuarnTester/MAIL\d{8}\.MSG) for quarntester@example\.com, (\d+) bytes)");
    int storedLines = 0;
    for (const auto& line : lines) {
        std::smatch match;
        if (!std::regex_match(line, match, stored)) continue;
        ++storedLines;
        EXPECT_EQ(std::filesystem::file_size(match[1].str()), std::stoull(match[2].str())) << line;
    }
    EXPECT_EQ(storedLines, 2) << daemon.Log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Command: DATA "), 2) << daemon.Log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "End of data"), 2) << daemon.Log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Command: EHLO client.test"), lines.end());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& ALine) {
        return ALine.starts_with("Reply: 250-") && ALine.find("Hello client.test") != std::string::npos;
    })) << daemon.Log();
}

}  // namespace
}  // namespace qn::apptest
