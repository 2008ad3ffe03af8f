/*
 * Checks the mail account list, its items and the wrapper that hands an account on, using
 * in-memory objects alone. The tests build lists through AddAccount and compare the pointers it
 * returned with what lookups and indexing give back, so identity is tested and not just equal
 * text. The case rule is a flag on the list that steers name and address lookups but leaves
 * passwords alone. Copying and ownership are covered last, with a counting account that shows when
 * a destructor ran.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "smtp/UserAccounts.h"

namespace qn {
namespace {

// Adds an item through the list and fills it in place. Callers keep the returned pointer to
// compare with later and do not free it. The display name is derived from the user name, so "bob"
// gives "bob display", which the Assign test relies on.
TqnMailUserAccountItem* AddAccount(TqnMailUserAccountList& AList, const std::string& AUser, const std::string& AEmail,
                                   const std::string& APassword = "secret") {
    TqnMailUserAccountItem* item = AList.Add();
    item->SetUserName(AUser);
    item->SetEmail(AEmail);
    item->SetPassword(APassword);
    item->SetDisplayName(AUser + " display");
    return item;
}

// Alice and bob share one address on purpose: a lookup must give the earlier entry, so every
// shared match expects alice's item.
TEST(UserAccounts, LookupsFollowListOrderAndTheCaseRule) {
    TqnMailUserAccountList list;
    TqnMailUserAccountItem* first = AddAccount(list, "alice", "shared@example.com");
    TqnMailUserAccountItem* second = AddAccount(list, "bob", "shared@example.com");
    TqnMailUserAccountItem* carol = AddAccount(list, "Carol", "Carol@Example.com");
    TqnMailUserAccountItem* noMail = AddAccount(list, "", "");

    // Each row sets the list's flag and then runs one address lookup and one name lookup; nullptr
    // means that no account may match.
    const struct {
        bool CaseInsensitive;
        const char* Email;
        TqnMailUserAccountItem* ByEmail;
        const char* User;
        TqnMailUserAccountItem* ByUser;
    } cases[] = {
        {false, "shared@example.com", first, "bob", second},
        {true, "SHARED@example.com", first, "BOB", second},
        {false, "SHARED@example.com", nullptr, "BOB", nullptr},
        {false, "Carol@Example.com", carol, "Carol", carol},
        {true, "carol@example.COM", carol, "cAROL", carol},
        {false, "carol@example.com", nullptr, "carol", nullptr},
        {true, "", noMail, "", noMail},  // an empty text matches an empty field
        {true, "nobody@example.com", nullptr, "nobody", nullptr},
        // Only ASCII letters fold: other bytes must be equal.
        {true, "shared@example.com\xE9", nullptr, "ALICE\xC9", nullptr},
    };
    for (const auto& c : cases) {
        list.SetCaseInsensitive(c.CaseInsensitive);
        EXPECT_EQ(list.FindByEmail(c.Email), c.ByEmail) << c.Email << " " << c.CaseInsensitive;
        EXPECT_EQ(list.FindByUserName(c.User), c.ByUser) << c.User << " " << c.CaseInsensitive;
    }
    // The lookups must have added nothing. With four items the valid indexes are 0 to 3, and an
    // index just outside either end gives null.
    EXPECT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Items(2), carol);
    EXPECT_EQ(list.Items(4), nullptr);
    EXPECT_EQ(list.Items(-1), nullptr);
}

// Runs the same rows under both settings of the list's flag, because folding names must not loosen
// the password check. An account with an empty stored password refuses everything, the empty text
// included.
TEST(UserAccounts, CheckPasswordIsExactWhateverTheCaseRuleAndNeverMatchesAnEmptyPassword) {
    struct Case {
        const char* Stored;
        const char* Given;
        bool Matches;
    };
    const Case cases[] = {
        {"HarborLights", "HarborLights", true},  {"HarborLights", "harborlights", false},
        {"HarborLights", "HARBORLIGHTS", false}, {"HarborLights", "HarborLight", false},
        {"HarborLights", "HarborLights ", false}, {"", "", false},
        {"", "anything", false},
    };
    for (bool caseInsensitive : {true, false}) {
        TqnMailUserAccountList list;
        list.SetCaseInsensitive(caseInsensitive);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Stored) + " / " + c.Given + (caseInsensitive ? " (names folded)" : ""));
            // Each row adds one more "alice" to the same list, so the check goes through the
            // returned item; a lookup by name would give the first row's account.
            TqnMailUserAccountItem* item = AddAccount(list, "alice", "alice@example.com", c.Stored);
            EXPECT_EQ(item->CheckPassword(c.Given), c.Matches);
            // An account made on the fly belongs to no list and follows the same rule.
            TqnMailUserAccountItem loose;
            loose.SetPassword(c.Stored);
            EXPECT_EQ(loose.CheckPassword(c.Given), c.Matches);
        }
    }
}

TEST(UserAccounts, AssignCopiesFieldsItemsAndFlag) {
    TqnMailUserAccountList source;
    source.SetCaseInsensitive(true);
    AddAccount(source, "alice", "alice@example.com", "pw1");
    AddAccount(source, "bob", "bob@example.com", "pw2");

    TqnMailUserAccountList copy;
    // An entry that is there beforehand shows that Assign replaces the content: the count must be
    // 2 afterwards, not 3, and "old" must no longer be found.
    AddAccount(copy, "old", "old@example.com");
    copy.Assign(source);
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_TRUE(copy.CaseInsensitive());
    EXPECT_EQ(copy.Items(1)->UserName(), "bob");
    EXPECT_EQ(copy.Items(1)->Email(), "bob@example.com");
    EXPECT_EQ(copy.Items(1)->Password(), "pw2");
    EXPECT_EQ(copy.Items(1)->DisplayName(), "bob display");
    // The copied item must belong to the new list and be an object of its own, not a pointer
    // shared with the source.
    EXPECT_EQ(copy.Items(1)->Collection(), &copy);
    EXPECT_NE(copy.Items(1), source.Items(1));
    EXPECT_EQ(copy.FindByUserName("old"), nullptr);

    // A plain account copies into a mail account without touching its address.
    TqnUserAccountItem plain;
    plain.SetUserName("carol");
    TqnMailUserAccountItem target;
    target.SetEmail("keep@example.com");
    target.Assign(plain);
    EXPECT_EQ(target.UserName(), "carol");
    EXPECT_EQ(target.Email(), "keep@example.com");

    // Deleting alice at index 0 moves bob from index 1 to index 0.
    copy.Delete(0);
    EXPECT_EQ(copy.Count(), 1);
    EXPECT_EQ(copy.Items(0)->UserName(), "bob");
}

// Raises a counter owned by the test on construction and lowers it on destruction, so the counter
// tells how many such accounts are alive.
class CountedAccount : public TqnMailUserAccountItem {
public:
    explicit CountedAccount(int& ALive) : FLive(ALive) { ++FLive; }
    ~CountedAccount() override { --FLive; }

private:
    // A reference, so the counter must outlive each account that holds it.
    int& FLive;
};

// An owning wrapper must destroy its account exactly once, also after a move, while a borrowing
// one must leave the list's item alone.
TEST(UserAccounts, WrapperFreesOnlyWhatItOwns) {
    int live = 0;
    {
        TqnMailUserAccountWrapper owning(std::make_unique<CountedAccount>(live));
        EXPECT_TRUE(owning.OwnsAccount());
        EXPECT_NE(owning.Account(), nullptr);
        EXPECT_EQ(live, 1);
        // After the move two wrappers go out of scope but one account exists: the counter stays at
        // 1 here and must be 0, not -1, after the block.
        TqnMailUserAccountWrapper moved(std::move(owning));
        EXPECT_EQ(live, 1);
    }
    EXPECT_EQ(live, 0);

    TqnMailUserAccountList list;
    TqnMailUserAccountItem* item = AddAccount(list, "alice", "alice@example.com");
    {
        TqnMailUserAccountWrapper borrowed(item, false);
        EXPECT_FALSE(borrowed.OwnsAccount());
        EXPECT_EQ(borrowed.Account(), item);
    }
    // The borrowing wrapper is gone by now, and the list must still hold a readable item.
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0)->UserName(), "alice");

    TqnMailUserAccountWrapper empty(nullptr, false);
    EXPECT_EQ(empty.Account(), nullptr);
}

}  // namespace
}  // namespace qn
