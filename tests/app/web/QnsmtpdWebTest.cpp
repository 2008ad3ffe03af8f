// qnsmtpd serving the viewer: mail sent over SMTP shows up in the API and its event stream, and
// the metrics count what the server did.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "WebTestSupport.h"

namespace qn::webtest {
namespace {

using nlohmann::json;
using smtptest::DaemonProcess;
using smtptest::LineClient;
using smtptest::TempDir;

// The port of "qnsmtpd: web viewer on http://127.0.0.1:PORT/" in the log; 0 when absent.
int WebPort(const std::string& ALog) {
    std::smatch match;
    // The pattern takes http and https but only the loopback address; a viewer bound to another
    // address yields 0 here.
    if (!std::regex_search(ALog, match, std::regex("web viewer on https?://127\\.0\\.0\\.1:([0-9]+)/"))) return 0;
    return std::stoi(match[1]);
}

// Port 0 lets the system pick a free port, which is why the tests read the real one from the log.
// The viewer's address has to stay the last argument, because a test below replaces it through
// args.back().
std::vector<std::string> With(const TempDir& ADir, std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.end(), {"--mailbox", ADir / "mailbox", "--relay", ADir / "mailbox/RelayQueue", "--hostname",
                               "mx.test", "--http", "127.0.0.1:0"});
    return AArgs;
}

// Sends one command and returns the last line of its reply, the one that closes a multi-line
// answer. A failed send or a missing reply gives an empty string, on which the callers' substr(0,
// 3) is still valid, so the comparison fails instead of throwing.
std::string Reply(LineClient& AClient, const std::string& ALine) {
    if (!AClient.SendLine(ALine)) return "";
    const auto lines = AClient.ReadReply();
    return lines.empty() ? "" : lines.back();
}

// name -> value of the unlabelled samples of a metrics page, and "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& AText) {
    std::map<std::string, double> samples;
    std::size_t start = 0;
    while (start < AText.size()) {
        const std::size_t end = AText.find('\n', start);
        const std::string line = AText.substr(start, end - start);
        // On a last line without a newline, end is npos: substr above has already clamped its
        // length to the rest of the text, and start moves to the end so that the loop stops.
        start = end == std::string::npos ? AText.size() : end + 1;
        if (line.empty() || line.front() == '#') continue;
        // The value follows the last space, so a label value may hold spaces of its own.
        const auto space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

TEST(QnsmtpdWeb, MailSentOverSmtpListsAnnouncesAndCounts) {
    TempDir dir;
    DaemonProcess daemon(dir);
    // The limit of two connections is for the end of the test, where a third client has to be
    // turned away.
    ASSERT_TRUE(daemon.Start(With(dir, {"--tls", "allow", "--key-type", "ec", "--max-connections", "2"}))) << daemon.Log();
    const int web = WebPort(daemon.Log());
    ASSERT_NE(web, 0) << daemon.Log();
    // The stream is opened, and its first line awaited, before any mail is sent; otherwise the
    // announcement could go out with nobody listening.
    EventStream events(web);
    ASSERT_TRUE(events.WaitFor("retry:"));

    {
        // This client lives in a block of its own, so that its connection is gone before the
        // connection limit is tried and the open connections are counted.
        LineClient client;
        ASSERT_TRUE(client.Connect(daemon.Port()));
        ASSERT_FALSE(client.ReadReply().empty());
        Reply(client, "EHLO client.test");
        ASSERT_EQ(Reply(client, "STARTTLS").substr(0, 3), "220");
        ASSERT_TRUE(client.StartTls());
        // STARTTLS puts the SMTP session back to its start, so the client has to greet again
        // before it may log in.
        Reply(client, "EHLO client.test");
        // One refused login, one good one (the sample account of qnsmtpd.ini).
        ASSERT_EQ(Reply(client, "AUTH LOGIN").substr(0, 3), "334");
        ASSERT_EQ(Reply(client, "UXVhcm5UZXN0ZXI=").substr(0, 3), "334");
        ASSERT_EQ(Reply(client, "d3Jvbmc=").substr(0, 3), "535");
        ASSERT_EQ(Reply(client, "AUTH LOGIN").substr(0, 3), "334");
        ASSERT_EQ(Reply(client, "UXVhcm5UZXN0ZXI=").substr(0, 3), "334");
        ASSERT_EQ(Reply(client, "aGFyYm9ybGlnaHRz").substr(0, 3), "235");
        ASSERT_EQ(Reply(client, "MAIL FROM:<ann@example.org>").substr(0, 3), "250");
        ASSERT_EQ(Reply(client, "RCPT TO:<quarntester@example.com>").substr(0, 3), "250");
        ASSERT_EQ(Reply(client, "DATA").substr(0, 3), "354");
        // The line with a single dot ends the message. The subject is sent as an encoded word, and
        // the event and the API have to show it decoded.
        ASSERT_TRUE(client.Send("From: Ann <ann@example.org>\r\nSubject: =?UTF-8?Q?Hall=C3=B6chen?=\r\n\r\n"
                                "Seen in the browser.\r\n.\r\n"));
        ASSERT_EQ(client.ReadReply().back().substr(0, 3), "250");
        Reply(client, "QUIT");
    }
    // Waiting for the event first means that the message is stored and known to the viewer when
    // the list is fetched.
    ASSERT_TRUE(events.WaitFor("\"subject\":\"Hall\u00f6chen\"")) << events.Received();
    const json list = json::parse(Get(web, "/api/v1/messages").Body);
    // Element 0 is read below, so an empty list has to end the test here.
    ASSERT_EQ(list["total"], 1);
    const std::string id = list["messages"][0]["id"];
    EXPECT_EQ(id, "QuarnTester.00000002");
    EXPECT_EQ(json::parse(Get(web, "/api/v1/messages/" + id).Body)["text"], "Seen in the browser.\n");

    // A TLS handshake that fails, and a client over the connection limit.
    {
        LineClient broken;
        ASSERT_TRUE(broken.Connect(daemon.Port()));
        broken.ReadReply();
        ASSERT_EQ(Reply(broken, "STARTTLS").substr(0, 3), "220");
        // The bytes include a zero, so the length is taken from the array less its terminator; a
        // string built from the pointer alone would end after three bytes.
        constexpr char kNoHello[] = "\x16\x03\x01\x00\x05garbage-instead-of-a-hello";
        broken.Send(std::string(kNoHello, sizeof kNoHello - 1));
        // An alert may come first; then the server closes.
        bool closed = false;
        // A single wait may return with the connection still open, so up to fifty are made before
        // the test gives up.
        for (int i = 0; i < 50 && !closed; ++i) closed = broken.WaitForClose(200);
        EXPECT_TRUE(closed);
    }
    // All three clients live until the end of the test. Reading the greetings of the first two
    // shows that the server has taken them in before the third one connects, so the third is
    // surely the one over the limit.
    LineClient first, second, third;
    ASSERT_TRUE(first.Connect(daemon.Port()));
    ASSERT_FALSE(first.ReadReply().empty());
    ASSERT_TRUE(second.Connect(daemon.Port()));
    ASSERT_FALSE(second.ReadReply().empty());
    ASSERT_TRUE(third.Connect(daemon.Port()));
    const auto refusal = third.ReadReply();
    ASSERT_FALSE(refusal.empty());
    EXPECT_EQ(refusal.back().substr(0, 3), "421");
    EXPECT_TRUE(third.WaitForClose());

    const HttpReply metrics = Get(web, "/metrics");
    EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const auto samples = Samples(metrics.Body);
    // The figures are exact because the daemon is fresh and served only this test. The two open
    // connections are first and second, the refused one is third; the one good handshake belongs
    // to the mail client and the failed one to broken.
    const std::map<std::string, double> expected = {
        {"qnsmtpd_messages_stored_total", 1},
        {"qnsmtpd_mailbox_messages_stored_total{mailbox=\"QuarnTester\"}", 1},
        {"qnsmtpd_store_messages{mailbox=\"QuarnTester\"}", 1},
        {"qnsmtpd_store_errors_total", 0},
        {"qnsmtpd_connections_open", 2},
        {"qnsmtpd_connections_refused_total", 1},
        {"qnsmtpd_auth_successes_total", 1},
        {"qnsmtpd_auth_failures_total", 1},
        {"qnsmtpd_tls_handshakes_total", 1},
        {"qnsmtpd_tls_failures_total", 1},
    };
    for (const auto& [name, value] : expected) {
        // samples.at() throws on an unknown name, so presence is asserted first, with the whole
        // page as the message.
        ASSERT_TRUE(samples.count(name)) << name << "\n" << metrics.Body;
        EXPECT_EQ(samples.at(name), value) << name;
    }
    EXPECT_GT(samples.at("qnsmtpd_message_bytes_stored_total"), 100);
    EXPECT_EQ(Get(web, "/healthz").Status, 200);
    // Two clients are still connected here, and the daemon has to end with status 0 all the same.
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
}

// On every address and without a password, the viewer still answers this machine only (its
// loopback clients under local names) and says so.
TEST(QnsmtpdWeb, AnOpenViewerOnEveryAddressServesThisMachineOnly) {
    TempDir dir;
    DaemonProcess daemon(dir);
    auto args = With(dir, {"--tls", "none"});
    // With() puts the viewer's address last, so this swaps the loopback address for every address.
    args.back() = "0.0.0.0:0";
    ASSERT_TRUE(daemon.Start(args)) << daemon.Log();
    std::smatch match;
    // The match keeps iterators into the searched string, so the log needs a variable that
    // outlives the match.
    const std::string log = daemon.Log();
    ASSERT_TRUE(std::regex_search(log, match, std::regex("web viewer on http://0\\.0\\.0\\.0:([0-9]+)/"))) << log;
    const int web = std::stoi(match[1]);
    EXPECT_NE(log.find("answers clients on this machine only"), std::string::npos) << log;
    EXPECT_EQ(Get(web, "/api/v1/messages").Status, 200);
    // The connection comes from this machine as before; the foreign Host name alone turns 200 into
    // 403.
    EXPECT_EQ(Get(web, "/api/v1/messages", {{"Host", "mail.example.org"}}).Status, 403);
    EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
}

}  // namespace
}  // namespace qn::webtest
