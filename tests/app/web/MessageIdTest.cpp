// Message ids: every mailbox name has exactly one id form, and nothing else parses.
#include <gtest/gtest.h>

#include <string>

#include "app/web/MessageId.h"

namespace qn::web {
namespace {

// Each row is checked in both directions, so formatting and parsing have to stay exact inverses. A
// plain name is written as it is and followed by a dot and the digits; since names may hold dots
// themselves, the last dot is the one that splits. A name with a space, a non-ASCII byte, a
// leading dot or a leading tilde becomes "~x" and the lower-case hex of its bytes, so
// "J\xC3\xBCrgen" gives 4a c3 bc 72 67 65 6e.
TEST(MessageId, EveryMailboxNameRoundTripsInOneForm) {
    const struct {
        TqnMessageKey Key;
        const char* Id;
    } cases[] = {
        {{false, "QuarnTester", "00000002"}, "QuarnTester.00000002"},
        {{false, "ann@example.org", "123456789"}, "ann@example.org.123456789"},
        {{false, "a.b_c+d-e", "00000010"}, "a.b_c+d-e.00000010"},
        {{true, "", "00000007"}, "~relay.00000007"},
        {{false, "~relay", "00000007"}, "~x7e72656c6179.00000007"},  // an account of that name
        {{false, "J\xC3\xBCrgen", "00000003"}, "~x4ac3bc7267656e.00000003"},
        {{false, "two words", "00000004"}, "~x74776f20776f726473.00000004"},
        {{false, ".hidden", "00000005"}, "~x2e68696464656e.00000005"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatMessageId(c.Key), c.Id);
        const auto parsed = ParseMessageId(c.Id);
        // The next check dereferences the result, so a failed parse has to end the test here.
        ASSERT_TRUE(parsed) << c.Id;
        EXPECT_EQ(*parsed, c.Key) << c.Id;
    }
}

// One mailbox name must not be reachable under two ids, so hex for a name that has a plain form is
// refused just like malformed text.
TEST(MessageId, AnythingElseIsRefused) {
    const char* refused[] = {
        "",
        "QuarnTester",
        "QuarnTester.",
        ".00000002",
        "QuarnTester.0000002",              // fewer than eight digits
        "QuarnTester.000000021111111111111",  // more than twenty
        "QuarnTester.0000000x",
        "../QuarnTester.00000002",
        "Quarn/Tester.00000002",
        "Quarn Tester.00000002",
        "~x.00000002",
        "~x4.00000002",                     // half a byte
        "~x4G.00000002",
        "~x4A.00000002",                    // upper-case hex is not the form
        "~x51756172.00000002",              // "Quar" has the plain form
        "~relayed.00000002",
        "~other.00000002",
    };
    for (const char* id : refused) EXPECT_FALSE(ParseMessageId(id)) << id;
}

// The digits come back as text with their leading zeros: MAIL000000020.MSG gives nine characters,
// not the number 20. The match is case-sensitive and covers the whole name, so a trailing "~"
// spoils it.
TEST(MessageId, MessageFileNames) {
    const struct {
        const char* Name;
        const char* Digits;  // nullptr: not a message file
    } cases[] = {
        {"MAIL00000002.MSG", "00000002"}, {"MAIL100000000.MSG", "100000000"}, {"MAIL000000020.MSG", "000000020"},
        {"MAIL0000002.MSG", nullptr},     {"MAIL00000002.ENV", nullptr},      {"mail00000002.msg", nullptr},
        {".qn-1-2-3.MSG", nullptr},       {"MAIL0000000a.MSG", nullptr},      {"MAIL00000002.MSG~", nullptr},
    };
    for (const auto& c : cases) {
        std::string digits;
        EXPECT_EQ(IsMessageFileName(c.Name, digits), c.Digits != nullptr) << c.Name;
        if (c.Digits) {
            EXPECT_EQ(digits, c.Digits);
        }
    }
}

}  // namespace
}  // namespace qn::web
