// Postfix's smtp client relaying a message to qnsmtpd: a real MTA that insists on STARTTLS here
// and pipelines MAIL, RCPT and DATA whenever PIPELINING is offered.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SmtpTestSupport.h"

namespace qn::smtptest {
namespace {

namespace fs = std::filesystem;

const char* const kPostfix = "/usr/sbin/postfix";
const char* const kSendmail = "/usr/sbin/sendmail";

// A Postfix instance of its own in AFolder (configuration, queue, data and log), with no
// listener: sendmail drops mail into its queue and its smtp client relays all of it to
// 127.0.0.1:ARelayPort, refusing to go on without TLS. The client's side of the conversation is
// logged, so that a test can see whether it waited for each reply. The destructor stops it, also
// when a test gives up half-way. Used from the test's thread only.
class PostfixInstance {
public:
    PostfixInstance(const fs::path& AFolder, int ARelayPort) : FFolder(AFolder) {
        fs::create_directories(FFolder / "etc");
        fs::create_directories(FFolder / "queue");
        // Only what local submission and relaying need; nothing chrooted.
        WriteFile(FFolder / "etc/master.cf",
                  "pickup    unix  n  -  n  60    1  pickup\n"
                  "cleanup   unix  n  -  n  -     0  cleanup\n"
                  "qmgr      unix  n  -  n  300   1  qmgr\n"
                  "tlsmgr    unix  -  -  n  1000? 1  tlsmgr\n"
                  "rewrite   unix  -  -  n  -     -  trivial-rewrite\n"
                  "bounce    unix  -  -  n  -     0  bounce\n"
                  "defer     unix  -  -  n  -     0  bounce\n"
                  "trace     unix  -  -  n  -     0  bounce\n"
                  "verify    unix  -  -  n  -     1  verify\n"
                  "proxymap  unix  -  -  n  -     -  proxymap\n"
                  "smtp      unix  -  -  n  -     -  smtp\n"
                  "relay     unix  -  -  n  -     -  smtp\n"
                  "error     unix  -  -  n  -     -  error\n"
                  "retry     unix  -  -  n  -     -  error\n"
                  "discard   unix  -  -  n  -     -  discard\n"
                  "anvil     unix  -  -  n  -     1  anvil\n"
                  "scache    unix  -  -  n  -     1  scache\n"
                  "postlog   unix-dgram n - n - 1 postlogd\n");
        const std::string folder = FFolder.string();
        WriteFile(FFolder / "etc/main.cf",
                  "compatibility_level = 2\n"
                  "queue_directory = " + folder + "/queue\n"
                  "data_directory = " + folder + "/data\n"
                  "maillog_file = " + folder + "/maillog\n"
                  "maillog_file_prefixes = " + folder + "\n"
                  "myhostname = postfix.test\n"
                  "mydestination =\n"
                  "alias_maps =\n"
                  "alias_database =\n"
                  "inet_interfaces = loopback-only\n"
                  "inet_protocols = ipv4\n"
                  "smtputf8_enable = no\n"
                  "relayhost = [127.0.0.1]:" + std::to_string(ARelayPort) + "\n"
                  "smtp_tls_security_level = encrypt\n"
                  "smtp_tls_loglevel = 1\n"
                  "debug_peer_list = 127.0.0.1\n");
        // Postfix waits until its main.cf is a few seconds old (it might still be being edited).
        fs::last_write_time(FFolder / "etc/main.cf", fs::file_time_type::clock::now() - std::chrono::seconds(10));
        // The daemons give up root and then still open files in these folders, whatever the
        // test's umask; AFolder's own parents must let them through.
        const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read;
        const auto searchable = readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        for (const char* name : {"", "etc", "queue"}) fs::permissions(FFolder / name, searchable);
        for (const char* name : {"etc/main.cf", "etc/master.cf"}) fs::permissions(FFolder / name, readable);
    }
    ~PostfixInstance() { Stop(); }
    PostfixInstance(const PostfixInstance&) = delete;
    PostfixInstance& operator=(const PostfixInstance&) = delete;

    bool Start(std::string& AOutput) {
        FRunning = true;
        return Postfix("start", AOutput);
    }
    // Returns once the master and its daemons are gone.
    void Stop() {
        std::string output;
        if (FRunning) Postfix("stop", output);
        FRunning = false;
    }
    bool Submit(const std::string& ASender, const std::string& ARecipient, const std::string& AMessage,
                std::string& AOutput) {
        const fs::path file = FFolder / "message.txt";
        WriteFile(file, AMessage);
        return RunCommand(std::string(kSendmail) + " -C " + ShellQuote(Config()) + " -f " + ASender + " " +
                              ARecipient + " < " + ShellQuote(file.string()),
                          AOutput) == 0;
    }
    // Waits until the message's fate is logged: sent, deferred or bounced.
    bool WaitForStatus(std::chrono::seconds ALimit) const {
        const auto deadline = std::chrono::steady_clock::now() + ALimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Log().find(" status=") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string Log() const { return ReadFile(FFolder / "maillog"); }

private:
    std::string Config() const { return (FFolder / "etc").string(); }
    bool Postfix(const std::string& ACommand, std::string& AOutput) {
        return RunCommand(std::string(kPostfix) + " -c " + ShellQuote(Config()) + " " + ACommand, AOutput) == 0;
    }

    fs::path FFolder;
    bool FRunning = false;
};

std::vector<std::string> Lines(const std::string& AText) {
    std::vector<std::string> lines;
    std::istringstream in(AText);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether the smtp client, in its logged conversation, sent DATA before the reply to its MAIL
// FROM had come back (it logs "> " for what it sends and "< " for each reply line).
bool SentDataBeforeMailReply(const std::string& ALog) {
    bool afterMail = false;
    for (const std::string& line : Lines(ALog)) {
        if (line.find("postfix/smtp[") == std::string::npos) continue;
        const bool sent = line.find("]: > ") != std::string::npos;
        if (!afterMail) {
            afterMail = sent && line.find(": MAIL FROM:<") != std::string::npos;
            continue;
        }
        if (line.find("]: < ") != std::string::npos) return false;
        if (sent && line.ends_with(": DATA")) return true;
    }
    return false;
}

bool Has(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

// The same message through qnsmtpd with its extensions and without: both arrive whole over
// STARTTLS, and only the first run is pipelined (which shows the pipelining check can fail).
TEST(QnsmtpdPostfix, RelaysOverStartTlsAndPipelinesWhenOffered) {
    if (geteuid() != 0) GTEST_SKIP() << "a private Postfix instance can only be started as root";
    if (access(kPostfix, X_OK) != 0 || access(kSendmail, X_OK) != 0) GTEST_SKIP() << "Postfix is not installed";
    // Dot-stuffing both ways, an empty line and trailing blanks.
    const std::string body = "First line.\r\n.A line that starts with a dot\r\n..two dots\r\n\r\n"
                             "trailing blanks   \r\nlast line\r\n";
    // sendmail takes LF lines; the smtp client sends them as CR LF.
    std::string message = "Subject: through Postfix\n\n" + body;
    message.erase(std::remove(message.begin(), message.end(), '\r'), message.end());
    struct Case {
        std::vector<std::string> Args;
        bool Pipelined;
    };
    for (const Case& c : {Case{{}, true}, Case{{"--no-extensions"}, false}}) {
        SCOPED_TRACE(c.Pipelined ? "extensions offered" : "--no-extensions");
        TempDir dir;
        DaemonProcess daemon(dir);
        std::vector<std::string> args{"--mailbox", dir / "mailbox", "--relay", dir / "mailbox/RelayQueue",
                                      "--hostname", "mx.test",      "--tls",   "require"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        ASSERT_TRUE(daemon.Start(args)) << daemon.Log();

        TempDir postfixDir;
        PostfixInstance postfix(postfixDir.Path(), daemon.Port());
        std::string output;
        ASSERT_TRUE(postfix.Start(output)) << output << postfix.Log();
        ASSERT_TRUE(postfix.Submit("sender@postfix.test", "quarntester@example.com", message, output)) << output;
        ASSERT_TRUE(postfix.WaitForStatus(std::chrono::seconds(30))) << postfix.Log() << daemon.Log();
        const std::string log = postfix.Log();
        postfix.Stop();
        EXPECT_TRUE(Has(log, "status=sent (250 Ok)")) << log << daemon.Log();
        EXPECT_TRUE(Has(log, "TLS connection established to 127.0.0.1")) << log;
        EXPECT_EQ(SentDataBeforeMailReply(log), c.Pipelined) << log;

        const auto stored = FilesWithExtension(dir.Path() / "mailbox" / "QuarnTester", ".MSG");
        ASSERT_EQ(stored.size(), 1u) << daemon.Log();
        const std::string file = ReadFile(stored[0]);
        EXPECT_TRUE(Has(file, "\r\nSubject: through Postfix\r\n")) << file;
        EXPECT_TRUE(file.ends_with("\r\n\r\n" + body)) << file;

        EXPECT_EQ(daemon.SignalAndWait(SIGTERM), 0) << daemon.Log();
        // One session, and its message came after STARTTLS.
        const std::string served = daemon.Log();
        const auto tls = served.find("Reply: 220 please start a TLS connection");
        ASSERT_NE(tls, std::string::npos) << served;
        EXPECT_NE(served.find("Command: MAIL FROM:<sender@postfix.test>", tls), std::string::npos) << served;
        EXPECT_EQ(served.find("Accept Connection", served.find("Accept Connection") + 1), std::string::npos)
            << served;
    }
}

}  // namespace
}  // namespace qn::smtptest
