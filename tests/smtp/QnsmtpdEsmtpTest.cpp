// qnsmtpd's service extensions and TLS as a client meets them.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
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

// A real client that pipelines when PIPELINING is offered, over STARTTLS.
TEST(QnsmtpdEsmtp, SwaksPipelinesAMessageOverStartTls) {
    if (!HaveProgram("swaks")) GTEST_SKIP() << "swaks is not installed";
    TempDir dir;
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(Folders(dir, {"--tls", "require", "--max-data-size", "100000"}))) << daemon.Log();
    std::string output;
    EXPECT_EQ(RunCommand("swaks --pipeline -tls --server 127.0.0.1 --port " + std::to_string(daemon.Port()) +
                             " --helo client.test --from bob@far.example --to carol@far.example,dave@far.example"
                             " --body 'pipelined'",
                         output),
              0)
        << output;
    EXPECT_NE(output.find("250-PIPELINING"), std::string::npos) << output;
    EXPECT_EQ(FilesWithExtension(dir.Path() / "mailbox" / "RelayQueue", ".MSG").size(), 1u) << output;
}

// Python's smtplib sends to non-ASCII addresses only over SMTPUTF8: the local account is
// found by its UTF-8 address and the relayed recipient stays UTF-8 in the envelope file.
TEST(QnsmtpdEsmtp, SmtplibSendsToUtf8AddressesOverSmtpUtf8) {
    TempDir dir;
    WriteFile(dir / "accounts.ini", "[joerg]\nPassword=pw\nEmail=J\xc3\xb6rg@mx.test\n");
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(Folders(dir, {"--tls", "none", "--accounts", dir / "accounts.ini"}))) << daemon.Log();
    WriteFile(dir / "send.py", R"(
import smtplib, sys
from email.message import EmailMessage
m = EmailMessage()
m["From"] = "bob@far.example"
m["To"] = "j\u00f6rg@mx.test, \u00e5sa@b\u00fccher.example"
m["Subject"] = "Gr\u00fc\u00dfe"
m.set_content("Hej d\u00e5!")
with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), local_hostname="client.test", timeout=30) as s:
    s.set_debuglevel(1)
    s.send_message(m)
)");
    std::string output;
    ASSERT_EQ(RunCommand("python3 " + ShellQuote(dir / "send.py") + " " + std::to_string(daemon.Port()), output), 0)
        << output << daemon.Log();
    EXPECT_NE(output.find("SMTPUTF8"), std::string::npos) << output;

    const auto local = FilesWithExtension(dir.Path() / "mailbox" / "joerg", ".MSG");
    ASSERT_EQ(local.size(), 1u) << output << daemon.Log();
    EXPECT_NE(ReadFile(local.front()).find("Subject: Gr\xc3\xbc\xc3\x9f" "e"), std::string::npos);
    const auto envelopes = FilesWithExtension(dir.Path() / "mailbox" / "RelayQueue", ".ENV");
    ASSERT_EQ(envelopes.size(), 1u) << output << daemon.Log();
    EXPECT_EQ(ReadFile(envelopes.front()), "bob@far.example\r\n\xc3\xa5sa@b\xc3\xbc" "cher.example\r\n");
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

// A self-signed ECDSA certificate for AName in <AStem>.crt with its key in <AStem>.key.
bool MakeCertificate(const std::string& AStem, const std::string& AName) {
    std::string output;
    const int status = RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " +
                                      ShellQuote(AStem + ".key") + " -out " + ShellQuote(AStem + ".crt") + " -subj /CN=" +
                                      AName + " -addext subjectAltName=DNS:" + AName,
                                  output);
    EXPECT_EQ(status, 0) << output;
    return status == 0;
}

// The subject of the certificate the server shows for AServerName ("" asks for no name).
std::string ServedSubject(int APort, const std::string& AServerName) {
    const std::string output =
        SClient(APort, AServerName.empty() ? std::string("-noservername") : "-servername " + AServerName);
    const auto start = output.find("subject=");
    return start == std::string::npos ? output : output.substr(start, output.find('\n', start) - start);
}

TEST(QnsmtpdEsmtp, ServesThePairWhoseNamesTheClientAsksFor) {
    TempDir dir;
    ASSERT_TRUE(MakeCertificate(dir / "a", "a.test"));
    ASSERT_TRUE(MakeCertificate(dir / "b", "b.test"));
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(Folders(dir, {"--tls", "implicit", "--cert", dir / "a.crt", "--key", dir / "a.key",
                                           "--cert", dir / "b.crt", "--key", dir / "b.key"})))
        << daemon.Log();
    const std::pair<const char*, const char*> cases[] = {
        {"b.test", "subject=CN = b.test"},
        {"a.test", "subject=CN = a.test"},
        {"unknown.test", "subject=CN = a.test"},
        {"", "subject=CN = a.test"},
    };
    for (const auto& [name, subject] : cases) EXPECT_EQ(ServedSubject(daemon.Port(), name), subject) << name;
}

bool WaitForLog(DaemonProcess& ADaemon, const std::string& AText) {
    for (int i = 0; i < 500; ++i) {
        if (ADaemon.Log().find(AText) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(QnsmtpdEsmtp, SighupReloadsTheCertificateAndKeepsItWhenTheNewFilesAreBad) {
    TempDir dir;
    ASSERT_TRUE(MakeCertificate(dir / "old", "old.test"));
    ASSERT_TRUE(MakeCertificate(dir / "new", "new.test"));
    std::filesystem::copy_file(dir / "old.crt", dir / "server.crt");
    std::filesystem::copy_file(dir / "old.key", dir / "server.key");
    DaemonProcess daemon(dir);
    ASSERT_TRUE(daemon.Start(
        Folders(dir, {"--tls", "implicit", "--cert", dir / "server.crt", "--key", dir / "server.key"})))
        << daemon.Log();
    EXPECT_EQ(ServedSubject(daemon.Port(), ""), "subject=CN = old.test");

    // A connection open across the reload finishes its message.
    LineClient open;
    ASSERT_TRUE(open.Connect(daemon.Port()));
    ASSERT_TRUE(open.StartTls());
    EXPECT_EQ(open.ReadReply(), Lines{"220 mx.test Quarnkit SMTP service"});
    ASSERT_TRUE(open.Send("HELO client.test\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<x@far.example>\r\nDATA\r\n"));
    for (int i = 0; i < 4; ++i) open.ReadReply();

    std::filesystem::copy_file(dir / "new.crt", dir / "server.crt", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dir / "new.key", dir / "server.key", std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::kill(daemon.Pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitForLog(daemon, "Certificates reloaded")) << daemon.Log();
    EXPECT_EQ(ServedSubject(daemon.Port(), ""), "subject=CN = new.test");
    ASSERT_TRUE(open.Send("Subject: across the reload\r\n\r\nstill here\r\n.\r\n"));
    EXPECT_EQ(open.ReadReply(), Lines{"250 Ok"});

    WriteFile(dir / "server.key", "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
    ASSERT_EQ(::kill(daemon.Pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitForLog(daemon, "the certificates stay as they were")) << daemon.Log();
    EXPECT_NE(daemon.Log().find("No usable private key in " + (dir / "server.key")), std::string::npos) << daemon.Log();
    EXPECT_EQ(ServedSubject(daemon.Port(), ""), "subject=CN = new.test");
    EXPECT_EQ(FilesWithExtension(dir.Path() / "mailbox" / "RelayQueue", ".MSG").size(), 1u);
}

}  // namespace
}  // namespace qn::smtptest
