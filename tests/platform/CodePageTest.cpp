/*
 * Checks the conversion between code page bytes and UTF-16 in both directions, including what
 * happens to input that has no counterpart. Such input never raises an error but becomes a
 * question mark, one for each character. The variants without a code page argument follow the
 * system code page.
 */
#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mail/ScopedTimeZone.h"

namespace qn {
namespace {

TEST(CodePageTest, DefaultIsWindows1252) { EXPECT_EQ(GetSystemCodePage(), 1252); }

TEST(CodePageTest, ConvertsBothWays) {
    struct Case {
        int CodePage;
        std::string Text;
        std::u16string Wide;
    } cases[] = {
        {1252, "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
        {1251, "\xC0\xFF\xA8", u"\u0410\u044F\u0401"},
        {1250, "\x8A\xB9", u"\u0160\u0105"},
        {CP_UTF8, "\xD0\x90", u"\u0410"},
        {1252, "plain ascii", u"plain ascii"},
        {1252, "", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodePageToWide(c.Text, c.CodePage), c.Wide) << c.CodePage;
        EXPECT_EQ(WideToCodePage(c.Wide, c.CodePage), c.Text) << c.CodePage;
    }
}

TEST(CodePageTest, UnmappableBecomesQuestionMark) {
    EXPECT_EQ(WideToCodePage(u"a\u0410b", 1252), "a?b");
    EXPECT_EQ(WideToCodePage(u"\U0001F600x", 1251), "?x");     // a pair is one character
    // The escape ends before the x, which is not a hex digit.
    EXPECT_EQ(WideToCodePage(u"\xD83Dx", 1251), "?x");         // lone surrogate
    EXPECT_EQ(CodePageToWide("a\x98z", 1251), u"a?z");         // byte 98 is unassigned in 1251
    EXPECT_EQ(CodePageToWide("\xC3", CP_UTF8), u"?");          // cut-off sequence
    EXPECT_EQ(WideToCodePage(u"\u0410x", 999999), "?x");       // no such code page: ASCII only
    EXPECT_EQ(CodePageToWide("\xC0x", 999999), u"?x");
}

TEST(CodePageTest, SystemCodePageSelectsConversion) {
    test::ScopedCodePage cp(1251);
    EXPECT_EQ(AnsiToWide("\xC0"), u"\u0410");
    EXPECT_EQ(WideToAnsi(u"\u0410"), "\xC0");
}

TEST(CodePageTest, ConcurrentConversions) {
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the totals are read only
    // after all joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 500; ++i)
                if (WideToCodePage(CodePageToWide("\xC0\xE1\xFF", 1251), 1251) != "\xC0\xE1\xFF") ++failures[static_cast<size_t>(t)];
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace qn
