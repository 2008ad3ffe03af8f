/*
 * Checks how one line of text is split into a display name and an e-mail address, and how the two
 * are joined again. Tables of cases drive the parser and the formatter through parameterized
 * tests. The item tests then tie both directions together by parsing what was formatted. The last
 * tests cover the character checks that decide where an address begins and ends.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "mail/EmailAddress.h"
#include "mail/IdnTranslator.h"

namespace qn {
namespace {

struct ParseCase {
    const char* Source;
    const char* Email;
    const char* Name;  // Name as GetEmailAddressParts gives it
    // The expected return value. In these cases it is true exactly where Name and Email differ; a
    // lone address is given as its own name and counts as having none.
    bool HasName;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '[' << c.Source << ']'; }

class EmailAddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EmailAddressParse, SplitsNameAndAddress) {
    const ParseCase& c = GetParam();
    // Both outputs start with text, so a case that expects "" proves that they are overwritten
    // even when no address is found.
    std::string name = "stale";
    std::string email = "stale";
    EXPECT_EQ(GetEmailAddressParts(c.Source, name, email), c.HasName);
    EXPECT_EQ(email, c.Email);
    EXPECT_EQ(name, c.Name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmailAddressParse,
    ::testing::Values(
        ParseCase{"John Smith <john@example.com>", "john@example.com", "John Smith", true},
        ParseCase{"\"Smith, John\" <john@example.com>", "john@example.com", "Smith, John", true},
        ParseCase{"john@example.com (John Smith)", "john@example.com", "John Smith", true},
        ParseCase{"'John' <j@x.org>", "j@x.org", "John", true},
        ParseCase{"\"Joe \\\"JJ\\\" Smith\" <j@x.org>", "j@x.org", "Joe \"JJ\" Smith", true},
        ParseCase{"<>", "<>", "<>", false},
        ParseCase{"john@example.com", "john@example.com", "john@example.com", false},
        ParseCase{"<john@example.com>", "john@example.com", "john@example.com", false},
        // The at sign needs an address character on both sides.
        ParseCase{"@example.com", "", "", false},
        ParseCase{"john@", "", "", false},
        ParseCase{"", "", "", false},
        ParseCase{"no address here", "", "", false},
        // Parameters after the bracket never replace it.
        ParseCase{"<john@example.com> SIZE=1000", "john@example.com", "SIZE=1000", true},
        // An unterminated bracket takes the rest of the text.
        ParseCase{"<john@example.com", "john@example.com", "<", true},
        // Of bare addresses the last terminated one wins; a final unterminated one only
        // when nothing was taken before.
        ParseCase{"a@b.org c@d.org", "a@b.org", "c@d.org", true},
        ParseCase{"a@b.org c@d.org ", "c@d.org", "a@b.org", true},
        // At signs inside quotes or comments do not make an address.
        ParseCase{"\"a@b\" <c@d.org>", "c@d.org", "a@b", true},
        ParseCase{"(x@y) a@b.org", "a@b.org", "x@y", true},
        // Outside 7-bit text spaces are address characters: the whole text is the address.
        ParseCase{"J\xFCrgen juergen@example.com", "J\xFCrgen juergen@example.com",
                  "J\xFCrgen juergen@example.com", false},
        ParseCase{"J\xFCrgen <juergen@example.com>", "juergen@example.com", "J\xFCrgen", true}));

struct FormatCase {
    const char* Name;
    const char* Email;
    const char* Delimiter;
    const char* Full;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << '[' << c.Name << "] [" << c.Email << ']'; }

class EmailAddressFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EmailAddressFormat, BuildsFullAddress) {
    const FormatCase& c = GetParam();
    TqnEmailAddressItem item;
    // The name is set raw; quotes and escapes are added when FullAddress builds the text.
    item.SetName(c.Name);
    item.SetEmail(c.Email);
    item.SetNameDelimiter(c.Delimiter);
    EXPECT_EQ(item.FullAddress(), c.Full);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmailAddressFormat,
    ::testing::Values(FormatCase{"", "a@b.org", " ", "a@b.org"},
                      FormatCase{"a@b.org", "a@b.org", " ", "a@b.org"},
                      FormatCase{"A@b.org", "a@b.org", " ", "A@b.org <a@b.org>"},
                      FormatCase{"John Smith", "a@b.org", " ", "\"John Smith\" <a@b.org>"},
                      FormatCase{"John Smith", "a@b.org", "", "\"John Smith\"<a@b.org>"},
                      FormatCase{"Smith,John", "a@b.org", " ", "Smith,John <a@b.org>"},
                      FormatCase{"back\\slash", "a@b.org", " ", "\"back\\\\slash\" <a@b.org>"},
                      FormatCase{"Joe \"JJ\" Smith", "a@b.org", " ", "\"Joe \\\"JJ\\\" Smith\" <a@b.org>"},
                      FormatCase{"(x)", "a@b.org", " ", "\"\\(x\\)\" <a@b.org>"}));

TEST(EmailAddressItem, FullAddressRoundTripsAndItemBasics) {
    TqnEmailAddressItem item;
    EXPECT_EQ(item.NameDelimiter(), " ");
    item.SetFullAddress("Joe \"JJ\" Smith <joe@example.com>");
    // The quotes inside the name are now escaped, so the second item gets the same name back only
    // if parsing undoes exactly what formatting did.
    const std::string full = item.FullAddress();
    TqnEmailAddressItem copy;
    copy.SetFullAddress(full);
    EXPECT_EQ(copy.Email(), "joe@example.com");
    EXPECT_EQ(copy.Name(), item.Name());

    TqnEmailAddressItem target;
    // A delimiter unlike the default shows that Assign copies name and address but leaves the
    // target's own delimiter; Clear leaves it as well.
    target.SetNameDelimiter("\t");
    target.Assign(item);
    EXPECT_EQ(target.Name(), item.Name());
    EXPECT_EQ(target.Email(), "joe@example.com");
    EXPECT_EQ(target.NameDelimiter(), "\t");
    EXPECT_EQ(target.GetDisplayName(), item.Name());

    target.SetName("");
    // With no name set, the address is displayed instead.
    EXPECT_EQ(target.GetDisplayName(), "joe@example.com");
    target.Clear();
    EXPECT_EQ(target.Email(), "");
    EXPECT_EQ(target.NameDelimiter(), "\t");
}

TEST(IdnTranslator, IsAsciiLooksAtEveryByte) {
    EXPECT_TRUE(TqnIdnTranslator::IsAscii(""));
    EXPECT_TRUE(TqnIdnTranslator::IsAscii("plain text\x7F"));
    EXPECT_FALSE(TqnIdnTranslator::IsAscii("caf\xE9"));
    // 0x7F is the last ASCII value and 0x80 the first beyond it, placed here in the last byte so
    // that the check must reach the end.
    EXPECT_FALSE(TqnIdnTranslator::IsAscii(std::string("a\x80", 2)));
}

TEST(EmailAddressItem, AddressCharactersOfAsciiText) {
    int count = 0;
    for (int c = 0; c < 128; ++c) count += TqnEmailAddressItem::IsEmailChar(static_cast<char>(c), true) ? 1 : 0;
    // 84 is the 94 visible characters from 0x21 to 0x7E less the ten, besides the space, listed
    // below.
    EXPECT_EQ(count, 84);
    for (char c : std::string(" <>(),;:[]\\")) EXPECT_FALSE(TqnEmailAddressItem::IsEmailChar(c, true)) << c;
    // The second argument tells whether the whole text is ASCII. If not, a space belongs to the
    // address, but '<' still ends it, which is why the bracketed form with an umlaut above is
    // split.
    EXPECT_TRUE(TqnEmailAddressItem::IsEmailChar(' ', false));
    EXPECT_FALSE(TqnEmailAddressItem::IsEmailChar('<', false));
}

}  // namespace
}  // namespace qn
