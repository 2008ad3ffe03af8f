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

// What `openssl s_client` prints for a handshake with the server's implicit TLS port.
std::string SClient(int APort, const std::string& AOptions) {
    std::string output;
    RunCommand("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(APort) + " " + AOptions +
                   " 2>&1",
               output);
    return output;
}

bool Has(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

TEST(QnsmtpdEsmtp, OffersTls13And12OnlyAndTheKeyTypeAsked) {
    struct Case {
        std::vector<std::string> Args;
        bool Tls12;
        const char* PublicKey;
    };
    const Case cases[] = {
        {{}, true, "Server public key is 2048 bit"},
        {{"--tls-min", "1.3", "--key-type", "ec"}, false, "Server public key is 256 bit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.PublicKey);
        TempDir dir;
        DaemonProcess daemon(dir);
        std::vector<std::string> args = Folders(dir, {"--tls", "implicit"});
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        ASSERT_TRUE(daemon.Start(args)) << daemon.Log();

        const std::string tls13 = SClient(daemon.Port(), "-tls1_3");
        EXPECT_TRUE(Has(tls13, "New, TLSv1.3")) << tls13;
        EXPECT_TRUE(Has(tls13, c.PublicKey)) << tls13;
        const std::string tls12 = SClient(daemon.Port(), "-tls1_2");
        EXPECT_EQ(Has(tls12, "New, TLSv1.2"), c.Tls12) << tls12;
        // The client is made willing to speak the old versions: the server must refuse them.
        for (const char* old : {"-tls1_1", "-tls1"}) {
            const std::string output = SClient(daemon.Port(), std::string(old) + " -cipher DEFAULT@SECLEVEL=0");
            EXPECT_TRUE(Has(output, "Cipher is (NONE)") || Has(output, "alert")) << old << "\n" << output;
            EXPECT_FALSE(Has(output, "220 mx.test")) << old << "\n" << output;
        }

        std::string python;
        RunCommand("python3 -c \"import ssl, socket\n"
                   "c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE\n"
                   "s = c.wrap_socket(socket.create_connection(('127.0.0.1', " + std::to_string(daemon.Port()) +
                       ")))\n"
                   "print(s.version(), s.recv(100).decode().strip())\" 2>&1",
                   python);
        EXPECT_TRUE(Has(python, "TLSv1.3 220 mx.test")) << python;
    }
}

}  // namespace
}  // namespace qn::smtptest
