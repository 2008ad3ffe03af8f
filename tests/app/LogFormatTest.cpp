// qnsmtpd's log lines on standard output: text as it is, or one JSON object per line.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "SmtpTestSupport.h"
#include "app/LogFormat.h"

namespace qn::apptest {
namespace {

using smtptest::DaemonProcess;
using smtptest::RunCommand;
using smtptest::ShellQuote;
using smtptest::TempDir;
using smtptest::WriteFile;

TEST(LogFormat, NamesAndTextLines) {
    // Starts as lfJson so that the first parse has to change it; a parser that returned true
    // without storing lfText would be caught.
    TqnLogFormat format = TqnLogFormat::lfJson;
    ASSERT_TRUE(ParseLogFormat("text", format));
    EXPECT_EQ(format, TqnLogFormat::lfText);
    ASSERT_TRUE(ParseLogFormat("json", format));
    EXPECT_EQ(format, TqnLogFormat::lfJson);
    // Names match by exact case, and an empty name is refused instead of standing for a default.
    EXPECT_FALSE(ParseLogFormat("JSON", format));
    EXPECT_FALSE(ParseLogFormat("", format));
    EXPECT_EQ(FormatLogLine(TqnLogFormat::lfText, "Reply: 250 Ok"), "Reply: 250 Ok");
}

// Log texts carry what clients send: whatever it holds, a JSON entry is one valid line.
TEST(LogFormat, JsonEscapesEverythingThatWouldBreakTheLine) {
    const struct {
        std::string Text;
        std::string Message;
    } cases[] = {
        {"Command: EHLO client.test", "Command: EHLO client.test"},
        {"quote \" and backslash \\", R"(quote \" and backslash \\)"},
        {"==================\r\nStart Server", R"(==================\r\nStart Server)"},
        {std::string("nul \0 tab \t del \x7f esc \x1b", 23), R"(nul \u0000 tab \t del \u007f esc \u001b)"},
        {"utf-8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7", "utf-8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7"},
        // Bytes of an 8-bit code page, a cut sequence, an overlong form and a surrogate.
        {"latin-1 \xe9t\xe9", R"(latin-1 \u00e9t\u00e9)"},
        {"cut \xe2\x82", R"(cut \u00e2\u0082)"},
        {"overlong \xc0\xaf \xe0\x80\xaf", R"(overlong \u00c0\u00af \u00e0\u0080\u00af)"},
        {"surrogate \xed\xa0\x80", R"(surrogate \u00ed\u00a0\u0080)"},
    };
    // The dot matches neither CR nor LF, so a raw line break in the message fails the match. The
    // greedy group runs to the last quote and brace, which keeps escaped quotes inside it. The
    // "re" delimiter is needed because the pattern itself contains a parenthesis followed by a
    // quote.
    const std::regex shape(R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","message":"(.*)"\})re");
    for (const auto& c : cases) {
        const std::string line = FormatLogLine(TqnLogFormat::lfJson, c.Text);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        EXPECT_EQ(match[1].str(), c.Message) << line;
    }
}

// Text lines go to terminals and log viewers: no control character of a client's reaches them
// as it is, whatever else the text holds.
TEST(LogFormat, TextEscapesEveryControlCharacterAndNothingElse) {
    const struct {
        std::string Text;
        std::string Line;
    } cases[] = {
        {"Command: EHLO client.test", "Command: EHLO client.test"},
        {"Command: EHLO \x1b[2J\x1b]0;owned\x07", R"(Command: EHLO \x1B[2J\x1B]0;owned\x07)"},
        {std::string("nul \0 tab \t vt \v ff \f del \x7f", 27), R"(nul \x00 tab \x09 vt \x0B ff \x0C del \x7F)"},
        {"lf \n cr \r", R"(lf \x0A cr \x0D)"},
        // C1 controls, raw and UTF-8 encoded (a CSI can move a terminal's cursor as ESC [ does).
        {"csi \x9b" "2J u+009b \xc2\x9b" "2J", R"(csi \x9B2J u+009b \xC2\x9B2J)"},
        // UTF-8 text and 8-bit code page text stay, backslashes too.
        {"utf-8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7 nbsp \xc2\xa0", "utf-8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa7 nbsp \xc2\xa0"},
        {"latin-1 \xe9t\xe9 \xff C:\\mail", "latin-1 \xe9t\xe9 \xff C:\\mail"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogTextIsPlain(c.Text), c.Text == c.Line) << c.Line;
        EXPECT_EQ(FormatLogLine(TqnLogFormat::lfText, c.Text), c.Line);
        EXPECT_TRUE(LogTextIsPlain(c.Line)) << c.Line;  // escaping twice changes nothing
    }
}

// An entry's fields: session and peer only for entries about a connection; the text twice, as
// "text" and as the older "message"; text format writes the text alone.
TEST(LogFormat, JsonEntriesCarryTheirFields) {
    const struct {
        TqnLogEntry Entry;
        std::string Fields;  // what follows "time"
    } cases[] = {
        {{"Command: EHLO a", "command", 7, "127.0.0.1"},
         R"(,"session":7,"peer":"127.0.0.1","event":"command","text":"Command: EHLO a","message":"Command: EHLO a"})"},
        {{"Reply: 250-AUTH \"x\"", "reply", 18446744073709551615u, "::1"},
         R"(,"session":18446744073709551615,"peer":"::1","event":"reply","text":"Reply: 250-AUTH \"x\"","message":"Reply: 250-AUTH \"x\""})"},
        {{"Stop Server", "stop", 0, ""}, R"(,"event":"stop","text":"Stop Server","message":"Stop Server"})"},
    };
    const std::regex shape(R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"(.*))re");
    for (const auto& c : cases) {
        const std::string line = FormatLogEntry(TqnLogFormat::lfJson, c.Entry);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        EXPECT_EQ(match[1].str(), c.Fields);
        EXPECT_EQ(FormatLogEntry(TqnLogFormat::lfText, c.Entry), c.Entry.Text);
    }
}

TEST(LogFormat, QnsmtpdWritesJsonLinesWhenAsked) {
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start({"--tls", "none", "--log-format", "json", "--mailbox", dir / "mailbox", "--relay",
                              dir / "mailbox/RelayQueue"}))
        << daemon.Log();
    std::string output;
    // local_hostname fixes the name sent in EHLO, which the check script later looks for in the
    // log.
    ASSERT_EQ(RunCommand("python3 -c \"import smtplib; s = smtplib.SMTP('127.0.0.1', " + std::to_string(daemon.Port()) +
                             ", local_hostname='client.test', timeout=30); "
                             "s.sendmail('bob@far.example', ['quarntester@example.com'], b'Subject: j\\r\\n\\r\\nHi.\\r\\n'); "
                             "s.quit()\"",
                         output),
              0)
        << output;
    // The daemon has exited before its log is saved, so no line is still being written when the
    // script parses it.
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0);
    WriteFile(dir / "log.txt", daemon.Log());
    WriteFile(dir / "check.py", R"(
import json, sys
messages = [json.loads(line)["message"] for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
assert "Command: EHLO client.test" in messages, messages
assert any(m.startswith("qnsmtpd: listening on port") for m in messages), messages
print(len(messages))
)");
    // json.loads raises on any non-blank line that is not JSON, so one stray plain text line makes
    // the script exit with a non-zero status.
    ASSERT_EQ(RunCommand("python3 " + ShellQuote(dir / "check.py") + " " + ShellQuote(dir / "log.txt"), output), 0)
        << output << daemon.Log();
}

}  // namespace
}  // namespace qn::apptest
