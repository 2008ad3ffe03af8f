// Account names become mailbox folder names: those that would name something else are refused
// when the accounts are read, and the rest of the file still loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "SmtpTestSupport.h"
#include "app/AccountNames.h"
#include "app/SmtpApplication.h"

namespace qn::apptest {
namespace {

using smtptest::TempDir;
using smtptest::WriteFile;

// The mailbox and relay folders vary by row because the relay folder's name is taken only when
// that folder lies directly in the mailbox folder.
TEST(AccountNames, OnlyPlainNamesThatAreNoneOfTheServersOwnMayNameAMailbox) {
    struct Case {
        std::string Name;
        const char* Mailbox;
        const char* Relay;
        bool Refused;
    };
    // Rows 3 to 5 pin how paths are compared: "relayqueue" is refused against "RelayQueue" despite
    // case and trailing slashes, and "outbound" is refused although the relay path reaches it
    // through "/./".
    const Case cases[] = {
        {"QuarnTester", "/srv/mail", "/srv/mail/RelayQueue", false},
        {"ann.lee", "/srv/mail", "/srv/mail/RelayQueue", false},
        {"RelayQueue", "/srv/mail", "/srv/mail/RelayQueue", true},
        {"relayqueue", "/srv/mail/", "/srv/mail/RelayQueue/", true},
        {"outbound", "/srv/mail", "/srv/mail/./outbound", true},
        // A relay folder elsewhere leaves its name free.
        {"RelayQueue", "/srv/mail", "/srv/relay/RelayQueue", false},
        {"smtp.dat", "/srv/mail", "/srv/mail/RelayQueue", true},
        {"SMTP.DAT", "/srv/mail", "/srv/mail/RelayQueue", true},
        {".", "/srv/mail", "/srv/mail/RelayQueue", true},
        {"..", "/srv/mail", "/srv/mail/RelayQueue", true},
        {".hidden", "/srv/mail", "/srv/mail/RelayQueue", true},
        {"../etc", "/srv/mail", "/srv/mail/RelayQueue", true},
        {"a/b", "/srv/mail", "/srv/mail/RelayQueue", true},
        {"a\\b", "/srv/mail", "/srv/mail/RelayQueue", true},
        {"tab\there", "/srv/mail", "/srv/mail/RelayQueue", true},
        {"esc\x1b[2J", "/srv/mail", "/srv/mail/RelayQueue", true},
        {"del\x7f", "/srv/mail", "/srv/mail/RelayQueue", true},
        {"", "/srv/mail", "/srv/mail/RelayQueue", true},
    };
    for (const Case& c : cases) {
        // Names go through PrintableName since some rows hold raw control bytes, which would
        // otherwise land in the test output.
        SCOPED_TRACE(PrintableName(c.Name) + " in " + c.Mailbox + " with " + c.Relay);
        // The problem text is empty for an accepted name; its wording is not checked here.
        EXPECT_EQ(!AccountNameProblem(c.Name, c.Mailbox, c.Relay).empty(), c.Refused);
    }
    // The backslash is escaped as well, to \x5C, so a name that literally spells \x1B cannot be
    // confused with one holding the escape byte.
    EXPECT_EQ(PrintableName("esc\x1b[2J\\"), "esc\\x1B[2J\\x5C");
}

TEST(AccountNames, RefusedAccountsAreLoggedByNameAndTheOthersLoad) {
    TempDir dir;
    const std::string file = dir / "accounts.ini";
    // Three refused sections surround two good ones, so loading has to carry on after a refusal.
    // bob has no password and must still load.
    WriteFile(file,
              "[RelayQueue]\r\nPassword=a\r\nEmail=relay@example.com\r\n"
              "[alice]\r\nPassword=secret\r\nEmail=alice@example.com\r\n"
              "[smtp.dat]\r\nPassword=b\r\n"
              "[..]\r\nPassword=c\r\n"
              "[bob]\r\nEmail=bob@example.com\r\n");
    // Declared before the application, which is therefore destroyed first: its log callback refers
    // to both lock and lines.
    std::mutex lock;
    std::vector<std::string> lines;
    TqnSmtpApplication application([&](const std::string& ALine) {
        std::lock_guard guard(lock);
        lines.push_back(ALine);
    });
    // Both folders are set before loading because names are judged against them as the accounts
    // are read; RelayQueue is refused since the relay folder is inside the mailbox folder.
    application.FileHandler().SetMailBoxDir(dir / "mailbox");
    application.FileHandler().SetRelayDir(dir / "mailbox/RelayQueue");
    application.LoadAccounts(file);

    const TqnMailUserAccountList& accounts = application.Server().UserAccounts();
    // ASSERT rather than EXPECT: with fewer accounts, Items would return nullptr and the lines
    // below would dereference it.
    ASSERT_EQ(accounts.Count(), 2);
    EXPECT_EQ(accounts.Items(0)->UserName(), "alice");
    EXPECT_EQ(accounts.Items(1)->UserName(), "bob");
    // Taken after the application was declared, so it is released before the application's
    // destructor runs and a line logged there cannot deadlock.
    std::lock_guard guard(lock);
    for (const char* name : {"RelayQueue", "smtp.dat", ".."}) {
        // The " (" after the name makes the whole name match, not just its beginning.
        const std::string prefix = std::string("Account refused: ") + name + " (";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& ALine) { return ALine.starts_with(prefix); }),
                  1)
            << name << "\n" << ::testing::PrintToString(lines);
    }
    // One line per refusal and nothing more: loading alice and bob logs nothing.
    EXPECT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace qn::apptest
