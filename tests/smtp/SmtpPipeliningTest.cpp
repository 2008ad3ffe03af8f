// Pipelined command groups: the replies of a group come back in order and together.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "InProcessServer.h"
#include "support/LoopbackSocket.h"

namespace qn::smtptest {
namespace {

// Everything the server has sent once it has sent something, in one read.
std::string ReadOnce(int AFd) {
    pollfd ready{AFd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return {};
    char buffer[8192];
    const auto n = ::recv(AFd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Reads until the text ends with AEnd.
std::string ReadUntil(int AFd, const std::string& AEnd) {
    std::string text;
    while (text.size() < AEnd.size() || text.compare(text.size() - AEnd.size(), AEnd.size(), AEnd) != 0) {
        const std::string more = ReadOnce(AFd);
        if (more.empty()) break;
        text += more;
    }
    return text;
}

bool SendAll(int AFd, const std::string& ABytes) {
    return ::send(AFd, ABytes.data(), ABytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ABytes.size());
}

TEST(SmtpPipelining, RepliesOfAGroupComeInOrderInOneWrite) {
    InProcessServer server;
    server.Server().SetUseAuth(false);
    server.Server().SetExtensions({"PIPELINING"});
    ASSERT_TRUE(server.Start());
    test::Fd client(test::ConnectLoopback(server.Port()));
    ASSERT_GE(client.Get(), 0);
    ASSERT_EQ(ReadUntil(client.Get(), "\r\n"), "220 mx.test Quarnkit SMTP service\r\n");
    ASSERT_TRUE(SendAll(client.Get(), "EHLO client.test\r\n"));
    ASSERT_NE(ReadUntil(client.Get(), "250 HELP\r\n").find("250-PIPELINING\r\n"), std::string::npos);

    ASSERT_TRUE(SendAll(client.Get(),
                        "MAIL FROM:<bob@far.example>\r\nRCPT TO:<carol@far.example>\r\n"
                        "RCPT TO:<>\r\nDATA\r\n"));
    EXPECT_EQ(ReadOnce(client.Get()),
              "250 <bob@far.example> Sender ok\r\n250 <carol@far.example> Recipient ok\r\n"
              "501 Syntax error in parameters or arguments\r\n354 Start mail input, end with <CRLF>.<CRLF>\r\n");

    // The message, the next transaction and QUIT in one write: all replies, then the close.
    ASSERT_TRUE(SendAll(client.Get(),
                        "Subject: one\r\n\r\nbody\r\n.\r\nRSET\r\nNOOP\r\nQUIT\r\n"));
    EXPECT_EQ(ReadOnce(client.Get()), "250 Ok\r\n250 Reset state\r\n250 OK\r\n221 mx.test closing connection\r\n");
    EXPECT_EQ(ReadOnce(client.Get()), "");
}

}  // namespace
}  // namespace qn::smtptest
