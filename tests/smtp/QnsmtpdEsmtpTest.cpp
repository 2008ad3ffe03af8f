// qnsmtpd's service extensions and TLS as a client meets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SmtpTestSupport.h"

namespace qn::smtptest {
namespace {

using Lines = std::vector<std::string>;

std::vector<std::string> Folders(const TempDir& ADir, std::vector<std::string> AMore) {
    std::vector<std::string> args{"--mailbox", ADir / "mailbox", "--relay", ADir / "mailbox/RelayQueue",
                                  "--hostname", "mx.test", "--no-auth"};
    args.insert(args.end(), AMore.begin(), AMore.end());
    return args;
}

bool Contains(const Lines& ALines, const std::string& ALine) {
    return std::find(ALines.begin(), ALines.end(), ALine) != ALines.end();
}

TEST(QnsmtpdEsmtp, ExtensionsAreOfferedAndHonouredUnlessTurnedOff) {
    struct Case {
        std::vector<std::string> Args;
        bool Extensions;
    };
    for (const Case& c : {Case{{}, true}, Case{{"--no-extensions"}, false}}) {
        TempDir dir;
        DaemonProcess daemon(dir);
        std::vector<std::string> args = Folders(dir, {"--tls", "none", "--max-data-size", "5000"});
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        ASSERT_TRUE(daemon.Start(args)) << daemon.Log();
        LineClient client;
        ASSERT_TRUE(client.Connect(daemon.Port()));
        client.ReadReply();
        ASSERT_TRUE(client.SendLine("EHLO client.test"));
        const Lines ehlo = client.ReadReply();
        EXPECT_EQ(Contains(ehlo, "250-PIPELINING"), c.Extensions);
        EXPECT_EQ(Contains(ehlo, "250-8BITMIME"), c.Extensions);
        EXPECT_EQ(ehlo.back(), "250 SIZE 5000");

        ASSERT_TRUE(client.SendLine("MAIL FROM:<a@b.c> SIZE=5001"));
        EXPECT_EQ(client.ReadReply(), Lines{"552 Message size exceeds fixed maximum message size"});
        ASSERT_TRUE(client.SendLine("MAIL FROM:<a@b.c> XFOO=1"));
        EXPECT_EQ(client.ReadReply(), Lines{c.Extensions ? "555 MAIL FROM/RCPT TO parameters not recognized or not implemented"
                                                         : "250 <a@b.c> Sender ok"});
    }
}

}  // namespace
}  // namespace qn::smtptest
