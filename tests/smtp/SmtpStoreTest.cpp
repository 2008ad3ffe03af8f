// Messages sent over SMTP to an in-process server whose mail goes through TqnSmtpFileHandler:
// what lands in the folders, and under which names, when many connections deliver at once.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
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

    // The same; the server's last reply.
    static std::string SendMessageReply(LineClient& AClient, const std::string& AFrom, const Lines& ARecipients,
                                        const std::string& ABlock) {
        if (!AClient.SendLine("MAIL FROM:<" + AFrom + ">") || AClient.ReadReply().empty()) return "no MAIL reply";
        for (const auto& recipient : ARecipients)
            if (!AClient.SendLine("RCPT TO:<" + recipient + ">") || AClient.ReadReply().empty()) return "no RCPT reply";
        if (!AClient.SendLine("DATA") || AClient.ReadReply().empty()) return "no DATA reply";
        const Lines reply = AClient.Send(ABlock) ? AClient.ReadReply() : Lines{};
        return reply.empty() ? "no reply" : reply.back();
    }

    std::vector<std::filesystem::path> StoredFiles() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(FDir.Path()))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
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

// Larger than a block's memory part, with every kind of line end, dot-stuffing, NULs and one
// line longer than the memory part: every copy holds the lines as the client sent them, each
// ended by CR LF, byte for byte.
TEST_F(StoreFixture, LargeMessageOfAnyShapeIsStoredLineForLine) {
    struct Stored {
        std::string Path;
        std::string Recipient;
        std::int64_t Size;
    };
    std::vector<Stored> stored;
    FHandler.OnMessageStored = [&](auto*, auto*, const std::string& APath, const std::string& ARecipient,
                                   std::int64_t ASize) { stored.push_back({APath, ARecipient, ASize}); };

    std::string block = "Subject: large\r\n\r\n";
    std::string body = "Subject: large\r\n\r\n";
    for (int i = 0; block.size() < 3 * TqnDataBlock::cDefaultMemoryLimit; ++i) {
        const std::string text = "line " + std::to_string(i);
        const char* ends[] = {"\r\n", "\n", "\r"};
        block += (i % 7 == 0 ? ".." : "") + text + (i % 11 == 0 ? std::string(1, '\0') : "") + ends[i % 3];
        body += (i % 7 == 0 ? "." : "") + text + (i % 11 == 0 ? " " : "") + "\r\n";
        if (i == 5000) {
            block += std::string(TqnDataBlock::cDefaultMemoryLimit + 1000, 'L') + "\r\n";
            body += std::string(TqnDataBlock::cDefaultMemoryLimit + 1000, 'L') + "\r\n";
        }
    }
    block += "\r\n.\r\n";
    body += "\r\n";

    LineClient client;
    ASSERT_TRUE(Greet(client, FServer.Port()));
    ASSERT_EQ(SendMessageReply(client, "sender@far.example", {"alice@mx.test", "r1@remote.example", "bob@mx.test"},
                               block),
              "250 Ok");
    const auto relay = FDir.Path() / "mailbox/RelayQueue/MAIL00000002.MSG";
    const auto alice = FDir.Path() / "mailbox/alice/MAIL00000003.MSG";
    const auto bob = FDir.Path() / "mailbox/bob/MAIL00000004.MSG";
    // The lines the server put in front, then the body (compared apart: too long for a pattern).
    const std::string file = ReadFile(alice);
    ASSERT_GT(file.size(), body.size());
    EXPECT_TRUE(file.substr(file.size() - body.size()) == body);
    std::string why;
    EXPECT_TRUE(MatchesStoredMessage(file.substr(0, file.size() - body.size()), "sender@far.example", "client.test",
                                     "mx.test", "", true, why))
        << why;
    EXPECT_TRUE(ReadFile(bob) == file);
    EXPECT_TRUE("Return-path: <sender@far.example>\r\n" + ReadFile(relay) == ReadFile(alice));

    // One report per recipient, once every copy was named, with the file it got.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].Recipient, "r1@remote.example");
    EXPECT_EQ(stored[0].Path, relay.string());
    EXPECT_EQ(stored[1].Recipient, "alice@mx.test");
    EXPECT_EQ(stored[1].Path, alice.string());
    EXPECT_EQ(stored[2].Path, bob.string());
    for (const auto& s : stored) EXPECT_EQ(s.Size, static_cast<std::int64_t>(std::filesystem::file_size(s.Path)));
}

// A text past the memory part goes to an unnamed file of its first local recipient's folder,
// behind the head it is expected to get, and that file becomes the stored copy: the text is
// written once. Where the head cannot be told in time, or an event changes it, the copies are
// written as before. Every copy holds the head and the text, byte for byte.
TEST_F(StoreFixture, LargeTextIsWrittenOnceIntoItsFirstLocalOrItsRelayCopy) {
    struct Case {
        const char* Name;
        Lines Recipients;
        std::string Header;       // the text's own header lines
        bool AddHeadLine;         // an OnMessageReceived handler adds one
        const char* WrittenOnce;  // the folder whose copy is the file the text went to, or none
    };
    const std::string longHeader = "X-Long: " + std::string(TqnDataBlock::cDefaultMemoryLimit + 10, 'h') + "\r\n";
    const std::vector<Case> cases = {
        {"one local recipient", {"alice@mx.test"}, "Subject: one\r\n", false, "alice"},
        {"its own Message-ID", {"alice@mx.test"}, "Message-ID: <own@client.test>\r\n", false, "alice"},
        {"relayed first, then two local", {"r1@remote.example", "bob@mx.test", "alice@mx.test"}, "", false, "bob"},
        {"relayed only", {"r1@remote.example", "r2@remote.example"}, "Subject: out\r\n", false, "RelayQueue"},
        {"a header longer than memory", {"alice@mx.test"}, longHeader, false, nullptr},
        {"an event adds a head line", {"alice@mx.test", "bob@mx.test"}, "", true, nullptr},
    };
    std::atomic<ino_t> spilled{0};
    const TqnSmtpSpillFileEvent open = FServer.Server().OnOpenSpillFile;
    ASSERT_TRUE(open);
    FServer.Server().OnOpenSpillFile = [&](auto* ASender, auto* AConnection, const std::string& ARecipient,
                                           auto* AAccount, int& AFd, std::string& APlace) {
        open(ASender, AConnection, ARecipient, AAccount, AFd, APlace);
        struct stat st{};
        if (AFd >= 0 && ::fstat(AFd, &st) == 0) spilled = st.st_ino;
    };
    std::atomic<bool> addHeadLine{false};
    FServer.Server().OnMessageReceived = [&](auto*, auto*, auto&&, auto&&, TqnSmtpMessage& AMessage, auto&&) {
        if (addHeadLine) AMessage.HeadLines.push_back("X-Checked: yes");
    };

    for (const auto& c : cases) {
        std::filesystem::remove_all(FDir.Path() / "mailbox");
        spilled = 0;
        addHeadLine = c.AddHeadLine;
        std::string block = c.Header + "\r\n";
        for (int i = 0; block.size() < 2 * TqnDataBlock::cDefaultMemoryLimit; ++i)
            block += (i % 9 == 0 ? ".." : "") + std::string(70, static_cast<char>('a' + i % 26)) + "\r\n";
        std::string body;  // as stored: dot-stuffing removed
        for (std::size_t at = 0; at < block.size();) {
            const std::size_t end = block.find("\r\n", at) + 2;
            body += block.compare(at, 2, "..") == 0 ? block.substr(at + 1, end - at - 1) : block.substr(at, end - at);
            at = end;
        }
        block += ".\r\n";

        LineClient client;
        ASSERT_TRUE(Greet(client, FServer.Port())) << c.Name;
        ASSERT_EQ(SendMessageReply(client, "sender@far.example", c.Recipients, block), "250 Ok") << c.Name;
        std::string local;  // the first local copy, all others compared with it
        std::string envelope = "sender@far.example\r\n";
        for (const auto& recipient : c.Recipients)
            if (recipient.find("remote") != std::string::npos) envelope += recipient + "\r\n";
        bool relayChecked = false;  // one relay copy for all remote recipients
        for (const auto& recipient : c.Recipients) {
            const bool relayed = recipient.find("remote") != std::string::npos;
            if (relayed && std::exchange(relayChecked, true)) continue;
            const std::string folder = relayed ? "RelayQueue" : recipient.substr(0, recipient.find('@'));
            const auto files = FilesWithExtension(FDir.Path() / "mailbox" / folder, ".MSG");
            ASSERT_EQ(files.size(), 1u) << c.Name << " " << folder;
            const std::string file = ReadFile(files[0]);
            ASSERT_GT(file.size(), body.size()) << c.Name;
            EXPECT_TRUE(file.compare(file.size() - body.size(), body.size(), body) == 0) << c.Name << " " << folder;
            std::string head = file.substr(0, file.size() - body.size());
            if (relayed) head = "Return-path: <sender@far.example>\r\n" + head;
            if (local.empty()) local = head;
            EXPECT_EQ(head, local) << c.Name << " " << folder;

            struct stat st{};
            ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
            EXPECT_EQ(spilled == st.st_ino, c.WrittenOnce && folder == c.WrittenOnce) << c.Name << " " << folder;
            if (relayed) {
                auto named = files[0];
                EXPECT_EQ(ReadFile(named.replace_extension(".ENV")), envelope) << c.Name;
            }
        }
        if (c.AddHeadLine) {
            const std::string line = "X-Checked: yes\r\n";
            ASSERT_GE(local.size(), line.size());
            EXPECT_EQ(local.substr(local.size() - line.size()), line) << c.Name;
            local.resize(local.size() - line.size());
        }
        std::string why;
        EXPECT_TRUE(MatchesStoredMessage(local, "sender@far.example", "client.test", "mx.test", "",
                                         c.Header.find("Message-ID") == std::string::npos, why))
            << c.Name << ": " << why;
        client.SendLine("QUIT");
    }
}

// A text that went to its file and then outgrows the size limit, or whose client goes away,
// leaves nothing in the folder; the next message is stored as usual.
TEST_F(StoreFixture, LargeTextRefusedOrAbandonedLeavesNothingInItsFolder) {
    FServer.Server().SetMaxDataSize(3 * TqnDataBlock::cDefaultMemoryLimit);
    std::string big = "Subject: big\r\n\r\n";
    while (big.size() < 4 * TqnDataBlock::cDefaultMemoryLimit) big += std::string(78, 'b') + "\r\n";
    const auto alice = FDir.Path() / "mailbox/alice";
    {
        LineClient client;
        ASSERT_TRUE(Greet(client, FServer.Port()));
        EXPECT_EQ(SendMessageReply(client, "sender@far.example", {"alice@mx.test"}, big + ".\r\n"),
                  "552 Requested action aborted: exceeded storage allocation");
    }
    {
        LineClient client;
        ASSERT_TRUE(Greet(client, FServer.Port()));
        ASSERT_TRUE(client.SendLine("MAIL FROM:<sender@far.example>") && !client.ReadReply().empty());
        ASSERT_TRUE(client.SendLine("RCPT TO:<alice@mx.test>") && !client.ReadReply().empty());
        ASSERT_TRUE(client.SendLine("DATA") && !client.ReadReply().empty());
        ASSERT_TRUE(client.Send(big.substr(0, 2 * TqnDataBlock::cDefaultMemoryLimit)));
    }  // gone in the middle of the text
    LineClient client;
    ASSERT_TRUE(Greet(client, FServer.Port()));
    ASSERT_EQ(SendMessageReply(client, "sender@far.example", {"alice@mx.test"}, "Subject: small\r\n\r\nx\r\n.\r\n"),
              "250 Ok");
    const auto files = FilesWithExtension(alice, ".MSG");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(ReadFile(files[0]).find("Subject: small\r\n"), std::string::npos);
}

// The folder is replaced while the text comes in: recreated on the same file system, the file
// the text went to is named in the new one; moved to another file system (here a link to
// /dev/shm), where that file cannot be named, the copy is written there as usual.
TEST_F(StoreFixture, FolderReplacedWhileTheTextComesInStillGetsTheWholeCopy) {
    std::atomic<bool> spilled{false};
    const TqnSmtpSpillFileEvent open = FServer.Server().OnOpenSpillFile;
    FServer.Server().OnOpenSpillFile = [&](auto* ASender, auto* AConnection, const std::string& ARecipient,
                                           auto* AAccount, int& AFd, std::string& APlace) {
        open(ASender, AConnection, ARecipient, AAccount, AFd, APlace);
        spilled = AFd >= 0;
    };
    std::unique_ptr<TempDir> other;
    if (std::filesystem::is_directory("/dev/shm")) other = std::make_unique<TempDir>("/dev/shm");
    for (const bool elsewhere : {false, true}) {
        if (elsewhere && !other) GTEST_SKIP() << "no /dev/shm for another file system";
        const auto folder = FDir.Path() / "mailbox/alice";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        spilled = false;
        const std::string first = "Subject: moving\r\n\r\n" + std::string(2 * TqnDataBlock::cDefaultMemoryLimit, 'm') + "\r\n";
        const std::string rest = std::string(1000, 'r') + "\r\n";

        LineClient client;
        ASSERT_TRUE(Greet(client, FServer.Port()));
        ASSERT_TRUE(client.SendLine("MAIL FROM:<sender@far.example>") && !client.ReadReply().empty());
        ASSERT_TRUE(client.SendLine("RCPT TO:<alice@mx.test>") && !client.ReadReply().empty());
        ASSERT_TRUE(client.SendLine("DATA") && !client.ReadReply().empty());
        ASSERT_TRUE(client.Send(first));
        for (int i = 0; i < 500 && !spilled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(spilled) << elsewhere;
        std::filesystem::rename(folder, FDir.Path() / "mailbox/alice.old");
        if (elsewhere)
            std::filesystem::create_directory_symlink(other->Path(), folder);
        else
            std::filesystem::create_directory(folder);
        ASSERT_TRUE(client.Send(rest + ".\r\n"));
        ASSERT_EQ(client.ReadReply(), Lines{"250 Ok"}) << elsewhere;

        const auto files = FilesWithExtension(folder, ".MSG");
        ASSERT_EQ(files.size(), 1u) << elsewhere;
        const std::string file = ReadFile(files[0]);
        ASSERT_GT(file.size(), first.size() + rest.size());
        EXPECT_TRUE(file.compare(file.size() - first.size() - rest.size(), std::string::npos, first + rest) == 0)
            << elsewhere;
        EXPECT_TRUE(FilesWithExtension(FDir.Path() / "mailbox/alice.old", ".MSG").empty()) << elsewhere;
        client.SendLine("QUIT");
        std::filesystem::remove_all(folder);  // the link only, for the other file system
        std::filesystem::remove_all(FDir.Path() / "mailbox/alice.old");
    }
}

// One copy that cannot be written (its folder cannot be made) fails the whole message: no copy
// stays, whichever place the recipient has, and the client's retry delivers each copy once.
TEST_F(StoreFixture, ACopyThatCannotBeStoredLeavesNoOtherAndGives451) {
    const std::vector<Lines> orders = {
        {"alice@mx.test", "r1@remote.example", "bob@mx.test"},
        {"bob@mx.test", "alice@mx.test"},
        {"r1@remote.example", "bob@mx.test"},
    };
    const auto blocker = FDir.Path() / "mailbox/bob";
    for (const auto& order : orders) {
        std::filesystem::create_directories(blocker.parent_path());
        WriteFile(blocker, "a file where bob's folder should be");
        LineClient client;
        ASSERT_TRUE(Greet(client, FServer.Port()));
        EXPECT_EQ(SendMessageReply(client, "sender@far.example", order, "Subject: all or nothing\r\n.\r\n"),
                  "451 Requested action aborted: error in processing");
        EXPECT_EQ(StoredFiles(), std::vector{blocker}) << order.front();

        std::filesystem::remove(blocker);
        EXPECT_EQ(SendMessageReply(client, "sender@far.example", order, "Subject: all or nothing\r\n.\r\n"),
                  "250 Ok");
        // Each recipient's copy once (a relayed one also has its envelope).
        const bool relayed = std::any_of(order.begin(), order.end(),
                                         [](const std::string& r) { return r.find("remote") != std::string::npos; });
        EXPECT_EQ(StoredFiles().size(), order.size() + (relayed ? 1 : 0)) << order.front();
        std::filesystem::remove_all(FDir.Path() / "mailbox");
    }
}

}  // namespace
}  // namespace qn::smtptest
