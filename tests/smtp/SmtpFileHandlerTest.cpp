/*
 * Checks how a mail handler stores accepted messages as numbered files: one file per local
 * recipient in a mailbox folder, and a message plus envelope pair in the relay folder. The fixture
 * drives the handler's events directly with null server and connection, commits the prepared
 * copies when the action is mdOk, and then compares names and bytes on disk. The handler's counter
 * is the shared state behind those names, so the expected numbers in a test depend on the order of
 * its earlier deliveries. Other tests break things on purpose, with taken names, unusable folders,
 * failing writes and killed writers, and check what is left and what recovery does with it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "smtp/SmtpFileHandler.h"
#include "smtp/SmtpServer.h"
#include "smtp/UserAccounts.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using Action = TqnSmtpMailDataAction;

// Stores AMessage for "alice" in a child process and kills it after ADelayMs, in the middle of
// writing when the message is big enough.
void KillWriterMidWay(TqnSmtpFileHandler& AHandler, const TqnStringList& AMessage, int ADelayMs) {
    // The child works on its own copy of the handler, so the parent's counter does not move.
    // Repeated calls therefore start from the same number and may meet names that an earlier child
    // has already published.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AHandler.StoreMailBoxMessage("alice", AMessage);
        ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ADelayMs));
    ::kill(child, SIGKILL);
    // Waiting makes sure the child is gone before the caller lists the folder. The exit status is
    // ignored, because a child that finished before the signal is a valid outcome too. An ASSERT
    // here leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

// Gives each test its own temporary root with a new handler and account list, so counters start
// afresh and a listing of the root shows everything the test left there.
class SmtpFileHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the same
        // string then holds the real path.
        std::string pattern = (fs::temp_directory_path() / "qn-filehandler-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FRoot = pattern;
        // One folder is set without a trailing slash and the other with one, so the tests cover
        // both forms.
        FHandler.SetMailBoxDir(FRoot + "/mailbox");
        FHandler.SetRelayDir(FRoot + "/relay/");
    }
    void TearDown() override {
        std::error_code ec;
        // This touches the root itself, not the folders below it. An empty read-only subfolder can
        // still be removed, since that needs write permission on its parent. The error_code
        // overloads keep a failed cleanup from throwing.
        fs::permissions(FRoot, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(FRoot, ec);
    }

    // Finds the account or adds it on first use, so repeated deliveries to one name share an item.
    // Because it may change the list, it must not be called while other threads read the list.
    TqnMailUserAccountItem* Account(const std::string& AUserName) {
        TqnMailUserAccountItem* item = FAccounts.FindByUserName(AUserName);
        if (item == nullptr) {
            item = FAccounts.Add();
            item->SetUserName(AUserName);
            item->SetEmail(AUserName + "@example.com");
        }
        return item;
    }

    Action Deliver(const std::string& AUserName, TqnStringList ALines, const std::string& AFrom = "sender@x.org") {
        auto message = TqnSmtpMessage::FromLines(std::move(ALines));
        // Starting from a failure value means that mdOk can only come from the handler; an event
        // that left the argument untouched would fail the test.
        Action action = Action::mdTransactionFailed;
        FHandler.HandleMessageDelivered(nullptr, nullptr, AFrom, AUserName + "@example.com", Account(AUserName),
                                        message, action);
        return Commit(message, action);
    }

    Action Relay(const TqnStringList& ARecipients, TqnStringList ALines, const std::string& AFrom = "sender@x.org") {
        auto message = TqnSmtpMessage::FromLines(std::move(ALines));
        Action action = Action::mdTransactionFailed;
        FHandler.HandleMessageRelayed(nullptr, nullptr, AFrom, ARecipients, message, action);
        return Commit(message, action);
    }

    // The events only prepare the copies; the server names them once all are written.
    static Action Commit(TqnSmtpMessage& AMessage, Action AAction) {
        // For any other action the message is dropped uncommitted, so no file may appear under a
        // final name. The action returned is the event's own; whether the commit worked is seen
        // from the folders.
        if (AAction == Action::mdOk) AMessage.CommitDeliveries();
        return AAction;
    }

    std::string Path(const std::string& ARelative) const { return FRoot + "/" + ARelative; }

    // A missing file reads as an empty string, so comparing with non-empty text also proves that
    // the file exists. For an empty file, existence must be checked separately.
    static std::string ReadFile(const std::string& APath) {
        std::ifstream in(APath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Every entry (hidden ones too) of a folder, sorted; empty when it does not exist.
    std::set<std::string> Entries(const std::string& ARelative) const {
        std::set<std::string> names;
        std::error_code ec;
        // With the error_code overload a folder that cannot be opened yields an end iterator, so
        // the loop body does not run. An empty result therefore does not tell a missing folder
        // from an empty one.
        for (const auto& entry : fs::directory_iterator(Path(ARelative), ec)) names.insert(entry.path().filename());
        return names;
    }

    std::string FRoot;
    TqnSmtpFileHandler FHandler;
    TqnMailUserAccountList FAccounts;
};

// The store tests that run both ways of writing a file: unnamed until complete, and under a
// temporary name (file systems without unnamed files).
class SmtpFileHandlerStoreTest : public SmtpFileHandlerTest, public ::testing::WithParamInterface<bool> {
protected:
    // The base must run first because it sets up the folders. The parameter is true for unnamed
    // files and false for temporary names.
    void SetUp() override {
        SmtpFileHandlerTest::SetUp();
        FHandler.SetUseUnnamedFiles(GetParam());
    }
};
INSTANTIATE_TEST_SUITE_P(WriteModes, SmtpFileHandlerStoreTest, ::testing::Bool(),
                         [](const auto& AInfo) { return AInfo.param ? "Unnamed" : "TemporaryName"; });

// Holds the lines most easily altered on the way to disk: tab continuations, a byte outside ASCII,
// a leading dot, and empty lines in the middle and at the end.
const TqnStringList kMessage = {"Received: from client [127.0.0.1]", "\tby host [127.0.0.1];",
                                "\tTue, 5 Mar 2024 09:07:03 +0100", "Subject: caf\xE9", "", ".dot kept", ""};
// Each of the seven lines gets its own CRLF, the empty last one included, which is why the text
// ends in two of them. The leading dot is not doubled.
const std::string kMessageBytes =
    "Received: from client [127.0.0.1]\r\n\tby host [127.0.0.1];\r\n\tTue, 5 Mar 2024 09:07:03 +0100\r\n"
    "Subject: caf\xE9\r\n\r\n.dot kept\r\n\r\n";

TEST_P(SmtpFileHandlerStoreTest, FirstMessageGetsTheNextCounterAndTheExactBytes) {
    // The counter holds the last number given out and is advanced before use, so a new handler at
    // 1 names its first file 2.
    EXPECT_EQ(FHandler.Counter(), 1);
    EXPECT_EQ(Deliver("alice", kMessage), Action::mdOk);
    EXPECT_EQ(FHandler.Counter(), 2);
    EXPECT_EQ(Entries("mailbox/alice"), (std::set<std::string>{"MAIL00000002.MSG"}));
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL00000002.MSG")), kMessageBytes);

    // No truncation to eight digits.
    FHandler.SetCounter(99999999);
    // 99999999 + 1 needs nine digits. Eight is the padding width, not a maximum, so the name
    // simply grows longer.
    EXPECT_EQ(Deliver("alice", {"x"}), Action::mdOk);
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL100000000.MSG")), "x\r\n");

    // An empty message is an empty file.
    EXPECT_EQ(Deliver("bob", {}), Action::mdOk);
    // Reading alone would not do here, as a missing file gives the same empty text.
    EXPECT_TRUE(fs::exists(Path("mailbox/bob/MAIL100000001.MSG")));
    EXPECT_EQ(fs::file_size(Path("mailbox/bob/MAIL100000001.MSG")), 0u);
}

TEST_F(SmtpFileHandlerTest, FolderNames) {
    const struct {
        const char* MailBoxDir;
        const char* UserName;
        const char* Folder;
    } cases[] = {
        {"/m", "bob", "/m/bob/"}, {"/m/", "bob", "/m/bob/"}, {"", "bob", "bob/"}, {"/m", "", "/m/"}, {"", "", ""},
    };
    // A slash is added after a part that is not empty and does not already end in one. So "" with
    // "bob" gives "bob/", not "/bob/", which would point at the file system root.
    for (const auto& c : cases) {
        FHandler.SetMailBoxDir(c.MailBoxDir);
        EXPECT_EQ(FHandler.GetMailBoxFolder(c.UserName), c.Folder) << c.MailBoxDir << " + " << c.UserName;
    }
    EXPECT_EQ(FHandler.RelayDir(), FRoot + "/relay/");
}

TEST_F(SmtpFileHandlerTest, TwoLocalRecipientsGetTwoFilesWithDifferentCounters) {
    EXPECT_EQ(Deliver("alice", kMessage), Action::mdOk);
    EXPECT_EQ(Deliver("bob", kMessage), Action::mdOk);
    EXPECT_EQ(Entries("mailbox/alice"), (std::set<std::string>{"MAIL00000002.MSG"}));
    // All folders share one counter: bob's first file is number 3 although his folder was empty,
    // because alice's took number 2.
    EXPECT_EQ(Entries("mailbox/bob"), (std::set<std::string>{"MAIL00000003.MSG"}));
    EXPECT_EQ(ReadFile(Path("mailbox/bob/MAIL00000003.MSG")), kMessageBytes);
    EXPECT_EQ(FHandler.Counter(), 3);
}

TEST_P(SmtpFileHandlerStoreTest, OneLocalAndTwoRemoteRecipients) {
    // The order of the server: the relay event first, then Return-path and local delivery.
    TqnStringList message = kMessage;
    EXPECT_EQ(Relay({"r1@remote.org", "r2@remote.org"}, message), Action::mdOk);
    // The relay copy was made from the message before this line went in, so its bytes must not
    // show the Return-path, while the local copy must begin with it.
    message.insert(message.begin(), "Return-path: <sender@x.org>");
    EXPECT_EQ(Deliver("alice", message), Action::mdOk);

    // The pair shares one number, so the two remote recipients together use up a single counter
    // value and the local copy gets 3.
    EXPECT_EQ(Entries("relay"), (std::set<std::string>{"MAIL00000002.ENV", "MAIL00000002.MSG"}));
    EXPECT_EQ(ReadFile(Path("relay/MAIL00000002.MSG")), kMessageBytes);
    // The envelope holds the sender on its first line and then one recipient per line, each ended
    // by CRLF.
    EXPECT_EQ(ReadFile(Path("relay/MAIL00000002.ENV")), "sender@x.org\r\nr1@remote.org\r\nr2@remote.org\r\n");
    EXPECT_EQ(Entries("mailbox/alice"), (std::set<std::string>{"MAIL00000003.MSG"}));
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL00000003.MSG")), "Return-path: <sender@x.org>\r\n" + kMessageBytes);

    // An empty sender makes the envelope begin with an empty line.
    EXPECT_EQ(Relay({"r3@remote.org"}, {"m"}, ""), Action::mdOk);
    // A reader takes the first line as the sender, so an empty sender must keep its line; without
    // it the first recipient would move into that place.
    EXPECT_EQ(ReadFile(Path("relay/MAIL00000004.ENV")), "\r\nr3@remote.org\r\n");
}

// Each stored file is reported once per recipient it serves, with its path and size; a message
// that could not be stored is not.
TEST_P(SmtpFileHandlerStoreTest, StoredEventNamesTheFileItsRecipientAndSize) {
    struct Stored {
        std::string Path;
        std::string Recipient;
        std::int64_t Size;
    };
    std::vector<Stored> stored;
    FHandler.OnMessageStored = [&](TqnSmtpFileHandler* Sender, TqnSmtpCommandConnection*, const std::string& APath,
                                   const std::string& ARecipient, std::int64_t ASize) {
        EXPECT_EQ(Sender, &FHandler);
        stored.push_back({APath, ARecipient, ASize});
    };
    EXPECT_EQ(Deliver("alice", kMessage), Action::mdOk);
    EXPECT_EQ(Relay({"r1@remote.org", "r2@remote.org"}, {"m"}), Action::mdOk);
    // One local delivery gives one report and the relayed message gives two, one for each
    // recipient.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].Path, Path("mailbox/alice/MAIL00000002.MSG"));
    EXPECT_EQ(stored[0].Recipient, "alice@example.com");
    EXPECT_EQ(stored[0].Size, static_cast<std::int64_t>(kMessageBytes.size()));
    // Both reports name the same message file, as the recipients share it. Its size is 3 for "m"
    // plus CRLF; the envelope is neither named nor counted.
    for (int i : {1, 2}) {
        EXPECT_EQ(stored[i].Path, FRoot + "/relay/MAIL00000003.MSG");
        EXPECT_EQ(stored[i].Size, 3);
    }
    EXPECT_EQ(stored[1].Recipient, "r1@remote.org");
    EXPECT_EQ(stored[2].Recipient, "r2@remote.org");
    for (const auto& s : stored) EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(s.Path)), s.Size) << s.Path;

    // Folders cannot be created below /proc, even by root, so this failure does not depend on who
    // runs the test.
    FHandler.SetMailBoxDir("/proc/no-such-folder");
    EXPECT_EQ(Deliver("alice", kMessage), Action::mdProcessingError);
    EXPECT_EQ(stored.size(), 3u);
}

TEST_P(SmtpFileHandlerStoreTest, ExistingFilesAreNeverOverwritten) {
    fs::create_directories(Path("mailbox/alice"));
    std::ofstream(Path("mailbox/alice/MAIL00000002.MSG")) << "old";
    EXPECT_EQ(Deliver("alice", {"new"}), Action::mdOk);
    // Getting round a taken name costs no further number: the counter goes from 1 to 2 and stays
    // there while a suffix is tried.
    EXPECT_EQ(FHandler.Counter(), 2);
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL00000002.MSG")), "old");
    // The suffix follows the eight digits directly, so "00000002" and suffix "0" give
    // MAIL000000020, which does not mean number 20.
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL000000020.MSG")), "new\r\n");

    // The counter was lost again: the suffix goes on to 1.
    FHandler.SetCounter(1);
    EXPECT_EQ(Deliver("alice", {"newer"}), Action::mdOk);
    EXPECT_EQ(FHandler.Counter(), 2);
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL000000020.MSG")), "new\r\n");
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL000000021.MSG")), "newer\r\n");
    // This call also advances the counter, from 2 to 3, and returns the path without an extension.
    // That is why the relayed message below starts at 4.
    EXPECT_EQ(FHandler.GenerateFileName(Path("mailbox/alice/")), Path("mailbox/alice/MAIL00000003"));

    // Relay folder: a taken message name and a stray envelope without message both hold their name.
    fs::create_directories(Path("relay"));
    std::ofstream(Path("relay/MAIL00000004.MSG")) << "old msg";
    std::ofstream(Path("relay/MAIL000000040.ENV")) << "stray env";
    // A name is usable when both .MSG and .ENV are free. 00000004 is held by a message and suffix
    // 0 by an envelope alone, so the pair lands on suffix 1; otherwise the new message would be
    // joined to a stray envelope.
    EXPECT_EQ(Relay({"r@remote.org"}, {"relayed"}), Action::mdOk);
    EXPECT_EQ(FHandler.Counter(), 4);
    EXPECT_EQ(Entries("relay"), (std::set<std::string>{"MAIL00000004.MSG", "MAIL000000040.ENV", "MAIL000000041.ENV",
                                                       "MAIL000000041.MSG"}));
    EXPECT_EQ(ReadFile(Path("relay/MAIL00000004.MSG")), "old msg");
    EXPECT_EQ(ReadFile(Path("relay/MAIL000000040.ENV")), "stray env");
    EXPECT_EQ(ReadFile(Path("relay/MAIL000000041.MSG")), "relayed\r\n");
    EXPECT_EQ(ReadFile(Path("relay/MAIL000000041.ENV")), "sender@x.org\r\nr@remote.org\r\n");
}

TEST_P(SmtpFileHandlerStoreTest, NamesTakenByAnyKindOfEntryAreSkipped) {
    fs::create_directories(Path("mailbox/alice/MAIL00000002.MSG"));
    // A check that follows links would report this dangling one as absent, and writing through it
    // would create "nowhere". The name must count as taken all the same.
    fs::create_symlink(Path("nowhere"), Path("mailbox/alice/MAIL000000020.MSG"));
    fs::create_symlink(Path("mailbox/alice/MAIL00000002.MSG"), Path("mailbox/alice/MAIL000000021.MSG"));
    EXPECT_EQ(Deliver("alice", {"new"}), Action::mdOk);
    // The plain name is a directory and suffixes 0 and 1 are links, so 2 is the first free one.
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL000000022.MSG")), "new\r\n");
    EXPECT_FALSE(fs::exists(Path("nowhere")));
    EXPECT_TRUE(fs::is_directory(Path("mailbox/alice/MAIL00000002.MSG")));
    // The message must not have been put inside the directory, either directly or through the link
    // that points to it.
    EXPECT_TRUE(fs::is_empty(Path("mailbox/alice/MAIL00000002.MSG")));
}

TEST_P(SmtpFileHandlerStoreTest, AFolderRemovedBetweenMessagesIsMadeAgain) {
    EXPECT_EQ(Deliver("alice", {"one"}), Action::mdOk);
    // Removes the mailbox root as well, so a handler that remembered having made the folders would
    // fail on the next message. The counter is unaffected and moves on to 3.
    fs::remove_all(Path("mailbox"));
    EXPECT_EQ(Deliver("alice", {"two"}), Action::mdOk);
    EXPECT_EQ(Entries("mailbox/alice"), (std::set<std::string>{"MAIL00000003.MSG"}));
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL00000003.MSG")), "two\r\n");
}

TEST_P(SmtpFileHandlerStoreTest, ConcurrentDeliveriesNeverShareANameAndCountExactly) {
    constexpr int kThreads = 20;
    constexpr int kPerThread = 10;
    FHandler.SetCounter(500);
    // Accounts exist before the threads read the list.
    Account("alice");
    // Account adds missing entries to the list. Doing that inside the threads would be a data
    // race.
    Account("bob");
    Account("carol");
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string tag = "T" + std::to_string(t) + "-" + std::to_string(i);
                auto message = TqnSmtpMessage::FromLines({"Subject: " + tag});
                TqnStringList recipients = {tag + "@remote.org"};
                Action action = Action::mdTransactionFailed;
                // Of the ten messages of each thread, the five with even i go to a mailbox and the
                // five with odd i to the relay folder, which makes 100 of each kind competing for
                // the same counter.
                if (i % 2 == 0) {
                    FHandler.HandleMessageDelivered(nullptr, nullptr, "s@x.org", "", FAccounts.Items(t % 3), message,
                                                    action);
                } else {
                    FHandler.HandleMessageRelayed(nullptr, nullptr, "s@x.org", recipients, message, action);
                }
                Commit(message, action);
                // Each thread writes its own element, so no lock is needed, and the results are
                // checked after the join.
                if (action != Action::mdOk) ++failures[static_cast<size_t>(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    EXPECT_EQ(FHandler.Counter(), 500 + kThreads * kPerThread);

    std::set<std::string> counters;
    std::set<std::string> tags;
    size_t files = 0;
    for (const std::string folder : {"mailbox/alice", "mailbox/bob", "mailbox/carol", "relay"}) {
        for (const std::string& name : Entries(folder)) {
            ASSERT_EQ(name.substr(0, 4), "MAIL") << name;  // no temporary file left
            ++files;
            if (name.ends_with(".ENV")) continue;
            // For MAIL00000501.MSG, 16 characters less the 4 of "MAIL" and the 4 of ".MSG" leave
            // the eight digits. The set spans all folders, so a number used twice fails here even
            // when the files lie in different folders.
            EXPECT_TRUE(counters.insert(name.substr(4, name.size() - 8)).second) << name;
            const std::string text = ReadFile(Path(folder + "/" + name));
            tags.insert(text);
            if (folder == "relay") {
                // The envelope beside it belongs to the same message.
                const std::string tag = text.substr(9, text.size() - 11);
                // The text is "Subject: " (9 characters), the tag and CRLF (2), so taking off 11
                // leaves the tag, from which the expected recipient is rebuilt.
                EXPECT_EQ(ReadFile(Path(folder + "/" + name.substr(0, name.size() - 4) + ".ENV")),
                          "s@x.org\r\n" + tag + "@remote.org\r\n");
            }
        }
    }
    EXPECT_EQ(counters.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(tags.size(), static_cast<size_t>(kThreads * kPerThread));
    // 200 message files plus one envelope for each of the 100 relayed messages make 300.
    EXPECT_EQ(files, static_cast<size_t>(kThreads * kPerThread + kThreads * kPerThread / 2));
    // All numbers have eight digits, so text order is numeric order. 200 distinct values running
    // from 501 to 700 leave no gap.
    EXPECT_EQ(*counters.begin(), "00000501");
    EXPECT_EQ(*counters.rbegin(), "00000700");
}

TEST_F(SmtpFileHandlerTest, UnusableFoldersAndNamesAnswerProcessingError) {
    std::ofstream(Path("plainfile")) << "x";
    const struct {
        const char* MailBoxDir;
        const char* UserName;
    } cases[] = {
        {"plainfile", "alice"},        // the mailbox root is a file
        {"plainfile/sub", "alice"},    // below a file
        {"mailbox", ".."},             // would leave the mailbox root
        {"mailbox", "."},              // would be the mailbox root itself
        {"mailbox", ""},
        {"mailbox", "../../escape"},
        {"mailbox", "a/b"},
    };
    for (const auto& c : cases) {
        FHandler.SetMailBoxDir(Path(c.MailBoxDir));
        EXPECT_EQ(Deliver(c.UserName, {"m"}), Action::mdProcessingError) << c.MailBoxDir << " " << c.UserName;
    }
    // Not even the mailbox root may be left by the rejected user names, so a bad name must leave
    // no trace on disk.
    EXPECT_EQ(Entries(""), (std::set<std::string>{"plainfile"}));

    FHandler.SetRelayDir(Path("plainfile"));
    EXPECT_EQ(Relay({"r@remote.org"}, {"m"}), Action::mdProcessingError);

    // Starts at mdOk, unlike the helpers, so the handler itself has to turn the action into an
    // error when the account is null.
    Action action = Action::mdOk;
    auto message = TqnSmtpMessage::FromLines({"m"});
    FHandler.HandleMessageDelivered(nullptr, nullptr, "s@x.org", "r@x.org", nullptr, message, action);
    EXPECT_EQ(action, Action::mdProcessingError);
    EXPECT_EQ(Entries(""), (std::set<std::string>{"plainfile"}));
}

TEST_F(SmtpFileHandlerTest, ReadOnlyFolderAnswersProcessingErrorAndLeavesNoFile) {
    fs::create_directories(Path("mailbox/alice"));
    fs::create_directories(Path("relay"));
    // Without write permission the folder can still be listed, which the checks at the end need,
    // but no entry can be created in it.
    fs::permissions(Path("mailbox/alice"), fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(Path("relay"), fs::perms::owner_read | fs::perms::owner_exec);
    // Root passes permission checks regardless of these bits, so the deliveries would succeed; the
    // test is skipped instead of failing.
    if (::access(Path("relay").c_str(), W_OK) == 0) GTEST_SKIP() << "permission bits do not bind this user";
    EXPECT_EQ(Deliver("alice", kMessage), Action::mdProcessingError);
    EXPECT_EQ(Relay({"r@remote.org"}, kMessage), Action::mdProcessingError);
    EXPECT_TRUE(Entries("mailbox/alice").empty());
    EXPECT_TRUE(Entries("relay").empty());
}

// Makes every write past ABytes fail (EFBIG) for as long as it lives, as a full disk would.
class FileSizeLimit {
public:
    // SIGXFSZ would end the process by default. Ignoring it makes the oversized write return EFBIG
    // instead, which the handler can report. The limit covers the whole process, so keep the
    // object's scope small.
    explicit FileSizeLimit(rlim_t ABytes) {
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &FOld);
        rlimit limit = FOld;
        // Lowers the soft limit and leaves the hard one alone, so the destructor may raise it back
        // without privileges.
        limit.rlim_cur = ABytes;
        FActive = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        std::signal(SIGXFSZ, FOldHandler);
    }
    bool Active() const { return FActive; }

private:
    rlimit FOld{};
    void (*FOldHandler)(int) = nullptr;
    bool FActive = false;
};

TEST_F(SmtpFileHandlerTest, FailedWriteAnswersProcessingErrorReportsTheCauseAndLeavesNoFile) {
    std::vector<std::string> errors;
    FHandler.OnStoreError = [&](TqnSmtpFileHandler* Sender, TqnSmtpCommandConnection* AConnection,
                                const std::exception& E) {
        EXPECT_EQ(Sender, &FHandler);
        // The helpers pass a null connection, and the event must hand on that same value.
        EXPECT_EQ(AConnection, nullptr);
        errors.push_back(E.what());
    };
    // 100 lines of 100 characters plus CRLF are 10200 bytes, well past the 4096 allowed below, so
    // the write fails after part of the data has gone out.
    const TqnStringList big(100, std::string(100, 'x'));  // about 10 kB
    {
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Active());
        EXPECT_EQ(Deliver("alice", big), Action::mdProcessingError);
        EXPECT_EQ(Relay({"r@remote.org"}, big), Action::mdProcessingError);
    }
    EXPECT_TRUE(Entries("mailbox/alice").empty());
    EXPECT_TRUE(Entries("relay").empty());
    // The system's own text of the cause, and the file concerned.
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& error : errors) {
        // Expects the text of the errno value, so the cause must survive the cleanup of the
        // partial file.
        EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
        EXPECT_NE(error.find(FRoot), std::string::npos) << error;
    }

    // A message that fits after the failure is stored normally; the counter may have moved on.
    EXPECT_EQ(Deliver("alice", {"small"}), Action::mdOk);
    // The number used is left open, so the name is taken from the listing, which must hold exactly
    // one file.
    ASSERT_EQ(Entries("mailbox/alice").size(), 1u);
    EXPECT_EQ(ReadFile(Path("mailbox/alice/" + *Entries("mailbox/alice").begin())), "small\r\n");
}

TEST_P(SmtpFileHandlerStoreTest, AWriterKilledMidWayNeverLeavesAPartialMessageFile) {
    // Each line is 98 characters plus CRLF, or 100 bytes, which gives 200000 * 100 bytes in all.
    const TqnStringList big(200000, std::string(98, 'x'));  // 20 MB
    const std::uintmax_t fullSize = 200000u * 100u;
    // The spread of delays lets the kill fall before, during or after the write, depending on the
    // machine.
    for (int delayMs : {0, 1, 3, 10, 30}) {
        ASSERT_NO_FATAL_FAILURE(KillWriterMidWay(FHandler, big, delayMs));
        for (const std::string& name : Entries("mailbox/alice")) {
            // A killed writer may leave a temporary file, which is allowed here. A file under a
            // final name must be whole.
            if (name.starts_with("MAIL")) {
                EXPECT_EQ(fs::file_size(Path("mailbox/alice/" + name)), fullSize) << name;
            }
        }
    }
}

// After a crash: the saved counter is behind the files and killed writers left temporary files.
TEST_F(SmtpFileHandlerTest, RecoveryRemovesStaleTemporaryFilesOnlyAndMovesTheCounterPastStoredFiles) {
    fs::create_directories(Path("mailbox/alice"));
    fs::create_directories(Path("mailbox/.qn-1-2.MSG.tmp"));  // a folder is not a file of ours
    fs::create_directories(Path("relay"));
    const std::vector<std::string> stale = {"mailbox/alice/.qn-4242-0011aabb-7.MSG.tmp", "relay/.qn-17-3.ENV.tmp",
                                            "relay/.qn-17-4.MSG.tmp"};
    // Near misses of both name patterns: another extension, a trailing tilde, a space, no leading
    // dot, and a letter among the digits. Recovery must leave each one alone.
    const std::vector<std::string> foreign = {"mailbox/alice/.qn-notes.txt", "mailbox/alice/.qn-x.MSG.tmp~",
                                              "relay/.qn-a b.MSG.tmp", "relay/qn-1-1.MSG.tmp", "relay/MAIL0000009X.MSG"};
    for (const auto& name : stale) std::ofstream(Path(name)) << "partial";
    for (const auto& name : foreign) std::ofstream(Path(name)) << "not ours";
    // A writer of another process still holds this one.
    const std::string live = Path("relay/.qn-99-5.MSG.tmp");
    std::ofstream(live) << "being written";
    const int liveFd = ::open(live.c_str(), O_RDONLY);
    ASSERT_GE(liveFd, 0);
    // The lock belongs to this open file description, so a second open of the file conflicts with
    // it even within one process. That lets the test play the other writer; the name has the same
    // form as the stale ones.
    ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);
    std::ofstream(Path("mailbox/alice/MAIL00000040.MSG")) << "stored";
    std::ofstream(Path("relay/MAIL000000070.MSG")) << "stored with suffix";

    std::vector<std::string> errors;
    FHandler.OnStoreError = [&](auto*, auto*, const std::exception& E) { errors.push_back(E.what()); };
    FHandler.RecoverFolders();
    ::close(liveFd);
    // The streamed part is evaluated only if the check fails, and then the vector has a first
    // element.
    EXPECT_TRUE(errors.empty()) << errors.front();
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(Path(name))) << name;
    for (const auto& name : foreign) EXPECT_EQ(ReadFile(Path(name)), "not ours") << name;
    EXPECT_EQ(ReadFile(live), "being written");
    EXPECT_TRUE(fs::is_directory(Path("mailbox/.qn-1-2.MSG.tmp")));
    // The highest stored number is 40, since MAIL000000070 is number 7 with suffix 0, not 70.
    EXPECT_EQ(FHandler.Counter(), 40);
    EXPECT_EQ(Deliver("alice", {"next"}), Action::mdOk);
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL00000041.MSG")), "next\r\n");

    // A counter already ahead of the files stays; missing folders are no error.
    FHandler.SetCounter(500);
    FHandler.RecoverFolders();
    // Recovery raises the counter but does not lower it; going back to 40 would give out numbers a
    // second time.
    EXPECT_EQ(FHandler.Counter(), 500);
    TqnSmtpFileHandler fresh;
    fresh.SetMailBoxDir(Path("nowhere"));
    fresh.SetRelayDir(Path("nowhere/relay"));
    fresh.OnStoreError = FHandler.OnStoreError;
    fresh.RecoverFolders();
    EXPECT_EQ(fresh.Counter(), 1);
    EXPECT_TRUE(errors.empty());
}

TEST_F(SmtpFileHandlerTest, RecoveryReadsTheCounterOfEveryStoredName) {
    // Eight digits are the counter. With more, a leading zero means padding, so the rest is
    // suffix: 0000000712 is 7 with suffix 12. Without a leading zero the whole is the counter if
    // it fits in 32 signed bits, as 2147483647 just does; otherwise the first eight digits count,
    // so 9999999999 gives 99999999. Names of another form leave the counter at 1.
    const struct {
        const char* Name;
        std::int32_t Counter;  // after recovery from 1
    } cases[] = {
        {"MAIL00000040.MSG", 40},       {"MAIL00000040.ENV", 40},   {"MAIL000000070.MSG", 7},  // suffix 0
        {"MAIL0000000712.MSG", 7},      {"MAIL123456789.MSG", 123456789},                       // nine digits
        {"MAIL2147483647.MSG", 2147483647}, {"MAIL9999999999.MSG", 99999999},                 // does not fit
        {"MAIL1234567890123.MSG", 12345678},                                                   // counter + suffix
        {"MAIL0000040.MSG", 1},         {"MAIL00000040.TXT", 1},    {"mail00000040.MSG", 1},
        {"MAIL0000004x.MSG", 1},        {"MAIL-0000040.MSG", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs its own folder and handler, because the highest number wins: the 40 of
        // the first case would hide the 7 of a later one.
        const std::string relay = "relay" + std::to_string(n++);
        fs::create_directories(Path(relay));
        std::ofstream(Path(relay + "/" + c.Name)) << "x";
        TqnSmtpFileHandler handler;
        handler.SetMailBoxDir(Path("mailbox"));
        handler.SetRelayDir(Path(relay));
        handler.RecoverFolders();
        EXPECT_EQ(handler.Counter(), c.Counter) << c.Name;
    }
}

// The killed writer's temporary file goes at the next start; the files it published stay.
TEST_F(SmtpFileHandlerTest, RecoveryAfterKilledWritersLeavesOnlyWholeMessages) {
    const TqnStringList big(100000, std::string(98, 'x'));  // 10 MB
    for (int delayMs : {2, 5, 10}) {
        ASSERT_NO_FATAL_FAILURE(KillWriterMidWay(FHandler, big, delayMs));
    }
    // The children have been waited for, so any lock they held is gone and what they left counts
    // as stale.
    FHandler.RecoverFolders();
    for (const std::string& name : Entries("mailbox/alice")) {
        ASSERT_TRUE(name.starts_with("MAIL")) << name << " left behind";
        EXPECT_EQ(fs::file_size(Path("mailbox/alice/" + name)), 100000u * 100u) << name;
    }
}

TEST_F(SmtpFileHandlerTest, TakesOverAndGivesUpTheServerEvents) {
    auto first = std::make_unique<TqnSmtpServer>();
    auto second = std::make_unique<TqnSmtpServer>();
    bool otherCalled = false;
    // A callback set earlier is replaced, not chained, as the check of otherCalled below shows.
    first->OnMessageDelivered = [&](auto&&...) { otherCalled = true; };

    FHandler.SetServer(first.get());
    EXPECT_EQ(FHandler.Server(), first.get());
    ASSERT_TRUE(first->OnMessageDelivered);
    ASSERT_TRUE(first->OnMessageRelayed);
    auto message = TqnSmtpMessage::FromLines({"via event"});
    Action action = Action::mdTransactionFailed;
    first->OnMessageDelivered(first.get(), nullptr, "s@x.org", "alice@example.com", Account("alice"), message, action);
    EXPECT_EQ(Commit(message, action), Action::mdOk);
    EXPECT_FALSE(otherCalled);
    EXPECT_EQ(ReadFile(Path("mailbox/alice/MAIL00000002.MSG")), "via event\r\n");
    action = Action::mdTransactionFailed;
    // Reuses the message whose local delivery is already committed, so a second commit on the same
    // object must publish the new pair as number 3.
    first->OnMessageRelayed(first.get(), nullptr, "s@x.org", {"r@remote.org"}, message, action);
    EXPECT_EQ(Commit(message, action), Action::mdOk);
    EXPECT_TRUE(fs::exists(Path("relay/MAIL00000003.ENV")));

    FHandler.SetServer(second.get());
    EXPECT_FALSE(first->OnMessageDelivered);
    EXPECT_FALSE(first->OnMessageRelayed);
    EXPECT_TRUE(second->OnMessageDelivered);
    EXPECT_TRUE(second->OnMessageRelayed);

    // The server goes away first: the handler forgets it.
    second.reset();
    // Without this the handler would keep a pointer to a destroyed server.
    EXPECT_EQ(FHandler.Server(), nullptr);

    // The handler goes away first: the server's events are given up.
    {
        TqnSmtpFileHandler handler;
        handler.SetServer(first.get());
        EXPECT_TRUE(first->OnMessageDelivered);
        // Called by hand while the server still lives, so the test can see that its events are
        // cleared as well as the handler's pointer.
        handler.Notification(first.get());
        EXPECT_EQ(handler.Server(), nullptr);
        EXPECT_FALSE(first->OnMessageDelivered);
        // Attaches again so that the destructor at the end of this scope has events to give up;
        // callbacks left behind would call into a dead handler.
        handler.SetServer(first.get());
    }
    EXPECT_FALSE(first->OnMessageDelivered);
    EXPECT_FALSE(first->OnMessageRelayed);
}

}  // namespace
}  // namespace qn
