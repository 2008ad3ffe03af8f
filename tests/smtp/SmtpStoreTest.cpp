// Messages sent over SMTP to an in-process server whose mail goes through TqnSmtpFileHandler:
// what lands in the folders, and under which names, when many connections deliver at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "InProcessServer.h"
#include "SmtpTestSupport.h"
#include "smtp/SmtpFileHandler.h"

namespace qn::smtptest {
namespace {

using Lines = std::vector<std::string>;

// A server without AUTH (so remote recipients are relayed) storing into a temporary folder.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto* bob = FServer.Server().UserAccounts().Add();
        bob->SetUserName("bob");
        bob->SetEmail("bob@mx.test");
        FServer.Server().SetUseAuth(false);
        FHandler.SetServer(&FServer.Server());
        FHandler.SetMailBoxDir(FDir / "mailbox");
        FHandler.SetRelayDir(FDir / "mailbox/RelayQueue");
        ASSERT_TRUE(FServer.Start());
    }
    // Members are destroyed in reverse order, so the handler and then the folder go before
    // FServer. Stopping the server here comes ahead of both.
    void TearDown() override { FServer.Server().Stop(); }

    // Sends one message over an open session; true when the server answered "250 Ok".
    static bool SendMessage(LineClient& AClient, const std::string& AFrom, const Lines& ARecipients,
                            const std::string& ABlock) {
        // For MAIL and RCPT any non-empty reply lets the dialogue go on, so a refusal is not
        // noticed at this point. The exact comparisons after DATA and after the message decide the
        // result.
        if (!AClient.SendLine("MAIL FROM:<" + AFrom + ">") || AClient.ReadReply().empty()) return false;
        for (const auto& recipient : ARecipients)
            if (!AClient.SendLine("RCPT TO:<" + recipient + ">") || AClient.ReadReply().empty()) return false;
        if (!AClient.SendLine("DATA") || AClient.ReadReply() != Lines{"354 Start mail input, end with <CRLF>.<CRLF>"})
            return false;
        // ABlock goes out unchanged, so the caller must already have doubled leading dots and
        // ended it with the line holding a single dot. Without that line no "250 Ok" comes, and
        // ReadReply returns empty once the receive time-out expires.
        return AClient.Send(ABlock) && AClient.ReadReply() == Lines{"250 Ok"};
    }

    static bool Greet(LineClient& AClient, int APort) {
        return AClient.Connect(APort) && !AClient.ReadReply().empty() && AClient.SendLine("HELO client.test") &&
               !AClient.ReadReply().empty();
    }

    InProcessServer FServer;
    TempDir FDir;
    TqnSmtpFileHandler FHandler;
};

// One message with four recipients is expected to use three numbers: 2 for the relay pair, 3 for
// alice and 4 for bob. The .MSG and .ENV files of the relay share one number, and the counter ends
// on the last number given out.
TEST_F(StoreFixture, TwoLocalAndTwoRemoteRecipientsOverSmtp) {
    LineClient client;
    ASSERT_TRUE(Greet(client, FServer.Port()));
    // The body line "..dot" is sent in its dot-stuffed form. SMTP drops the first dot on receipt,
    // so the stored text checked below has ".dot", and the closing "." line is not stored.
    ASSERT_TRUE(SendMessage(client, "sender@far.example",
                            {"alice@mx.test", "r1@remote.example", "bob@mx.test", "r2@remote.example"},
                            "Subject: store\r\n\r\n..dot\r\nend\r\n.\r\n"));

    // The relay event comes first, then one delivery per local recipient in RCPT order.
    const auto relay = FDir.Path() / "mailbox/RelayQueue";
    ASSERT_EQ(FilesWithExtension(relay, ".MSG"), std::vector{relay / "MAIL00000002.MSG"});
    ASSERT_EQ(FilesWithExtension(relay, ".ENV"), std::vector{relay / "MAIL00000002.ENV"});
    EXPECT_EQ(ReadFile(relay / "MAIL00000002.ENV"), "sender@far.example\r\nr1@remote.example\r\nr2@remote.example\r\n");
    const auto alice = FDir.Path() / "mailbox/alice/MAIL00000003.MSG";
    const auto bob = FDir.Path() / "mailbox/bob/MAIL00000004.MSG";
    ASSERT_EQ(FilesWithExtension(alice.parent_path(), ".MSG"), std::vector{alice});
    ASSERT_EQ(FilesWithExtension(bob.parent_path(), ".MSG"), std::vector{bob});
    EXPECT_EQ(FHandler.Counter(), 4);

    std::string why;
    EXPECT_TRUE(MatchesStoredMessage(ReadFile(alice), "sender@far.example", "client.test", "mx.test",
                                     "Subject: store\r\n\r\n.dot\r\nend\r\n", true, why))
        << why;
    // Every copy is the same message; only the mailbox copies carry the Return-path line.
    EXPECT_EQ(ReadFile(bob), ReadFile(alice));
    EXPECT_EQ("Return-path: <sender@far.example>\r\n" + ReadFile(relay / "MAIL00000002.MSG"), ReadFile(alice));
}

// The sums for this run: 20 connections with 5 messages each give 100 mailbox files, and messages
// 1 and 3 of each connection are relayed too, which adds 40. So 140 .MSG files are expected, and
// the counter must go from 700 to 840.
TEST_F(StoreFixture, TwentyConnectionsAtOnceNeverShareANameAndCountExactly) {
    constexpr int kConnections = 20;
    constexpr int kMessages = 5;
    constexpr int kStart = 700;
    FHandler.SetCounter(kStart);
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.emplace_back([&, c] {
            LineClient client;
            // A client that cannot connect just leaves its thread. Its missing acknowledgements
            // then make the total check after the joins fail.
            if (!Greet(client, FServer.Port())) return;
            for (int m = 0; m < kMessages; ++m) {
                const std::string tag = std::to_string(c) + "-" + std::to_string(m);
                // Every other message is also relayed: two files and one counter value more.
                Lines recipients = {"alice@mx.test"};
                if (m % 2 == 1) recipients.push_back("t" + tag + "@remote.example");
                if (SendMessage(client, "s" + tag + "@far.example", recipients, "Subject: " + tag + "\r\n.\r\n"))
                    ++acknowledged;
            }
        });
    }
    // The joins must come before the folders and the counter are read, and before the locals that
    // the threads capture by reference go out of scope.
    for (auto& client : clients) client.join();
    ASSERT_EQ(acknowledged.load(), kConnections * kMessages);

    std::set<std::string> numbers;
    std::set<std::string> subjects;
    std::size_t files = 0;
    for (const char* folder : {"mailbox/alice", "mailbox/RelayQueue"}) {
        for (const auto& file : FilesWithExtension(FDir.Path() / folder, ".MSG")) {
            ++files;
            const std::string name = file.filename().string();
            // Cuts the number out of the name by dropping the four letters of "MAIL" and the four
            // characters of ".MSG": "MAIL00000701.MSG" has 16 characters, so 8 remain, "00000701".
            // One set serves both folders, so a number used once in each also fails.
            EXPECT_TRUE(numbers.insert(name.substr(4, name.size() - 8)).second) << "shared name " << name;
            const std::string text = ReadFile(file);
            const auto subject = text.find("Subject: ");
            ASSERT_NE(subject, std::string::npos) << file;
            // The folder is part of the key because a relayed message rightly has one copy in each
            // folder. The text from "Subject: " to the end of the file holds the tag, for example
            // "3-1" for message 1 of connection 3.
            subjects.insert(std::string(folder) + " " + text.substr(subject));
        }
    }
    const int relayed = kConnections * (kMessages / 2);
    EXPECT_EQ(files, static_cast<std::size_t>(kConnections * kMessages + relayed));
    EXPECT_EQ(subjects.size(), files);  // no message stored twice, none lost
    EXPECT_EQ(FilesWithExtension(FDir.Path() / "mailbox/RelayQueue", ".ENV").size(), static_cast<std::size_t>(relayed));
    EXPECT_EQ(FHandler.Counter(), kStart + static_cast<int>(files));
}

}  // namespace
}  // namespace qn::smtptest
