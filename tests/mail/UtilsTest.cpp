/*
 * Pins down the small helpers for strings, hex, byte order, paths and time, mostly with tables of
 * input and expected result. The string searches count positions from 1 and use 0 for "not found".
 * Tests that touch the disk share a fixture with its own temporary directory, and time tests set
 * the zone explicitly so that results do not depend on the machine.
 */
#include "mail/Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "mail/ScopedTimeZone.h"
#include "platform/Exception.h"

namespace qn {
namespace {

using Strings = std::vector<std::string>;

// Quoting is skipped as soon as either end already carries its quote, so "<a@b" stays as it is and
// does not become "<a@b>". Extraction needs both ends, and leaves "<a@b" alone too.
TEST(UtilsTest, Quoting) {
    struct Case {
        const char* Text;
        const char* Quoted;     // GetQuotedString(Text, '<', '>')
        const char* Extracted;  // ExtractQuotedString(Text, '<', '>')
    } cases[] = {
        {"a@b", "<a@b>", "a@b"}, {"<a@b>", "<a@b>", "a@b"}, {"<a@b", "<a@b", "<a@b"}, {"a@b>", "a@b>", "a@b>"},
        {"", "<>", ""},          {"<>", "<>", ""},          {"<", "<", "<"},       {">", ">", ">"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetQuotedString(c.Text, '<', '>'), c.Quoted) << c.Text;
        EXPECT_EQ(ExtractQuotedString(c.Text, '<', '>'), c.Extracted) << c.Text;
    }
    EXPECT_EQ(GetQuotedString("John Doe"), "\"John Doe\"");
    EXPECT_EQ(GetQuotedString("\"John"), "\"John");
    EXPECT_EQ(ExtractQuotedString("\"x y\"", '"'), "x y");
    // With one character for both quotes, a lone quote is first and last at once. It must not
    // count as a pair, so at least two characters are needed before stripping.
    EXPECT_EQ(ExtractQuotedString("\"", '"'), "\"");
}

// Only spaces separate; a tab stays inside its item. Runs of spaces give no empty items, but a
// quoted "" does. A quote that is never closed takes the rest of the text.
TEST(UtilsTest, SplitText) {
    struct Case {
        const char* Text;
        Strings Expected;
    } cases[] = {
        {"LOGIN  dXNlcg==", {"LOGIN", "dXNlcg=="}},
        {"  lead and trail  ", {"lead", "and", "trail"}},
        {"PLAIN \"two words\" x", {"PLAIN", "two words", "x"}},
        {"a \"\" b", {"a", "", "b"}},
        {"\"open quote", {"open quote"}},
        {"", {}},
        {"   ", {}},
        {"tab\tkept", {"tab\tkept"}},
    };
    for (const auto& c : cases) {
        // The old entry must disappear even for empty input: SplitText replaces the list and does
        // not append to it.
        Strings list{"stale"};
        SplitText(c.Text, list);
        EXPECT_EQ(list, c.Expected) << c.Text;
    }
}

// Delimiters before, between and after words are skipped in runs. In "a,b;;c" the third word
// starts at position 6, since b is at 3 and two semicolons follow. Word numbers also start at 1,
// so 0 or a number past the last word gives position 0 and an empty word.
TEST(UtilsTest, Words) {
    struct Case {
        const char* Text;
        int Count;
        int N;
        int Position;
        const char* Word;
    } cases[] = {
        {"user 0123abcd", 2, 2, 6, "0123abcd"},
        {"  user   digest ", 2, 1, 3, "user"},
        {"  user   digest ", 2, 2, 10, "digest"},
        {"user digest", 2, 3, 0, ""},
        {"a,b;;c", 3, 3, 6, "c"},
        {"", 0, 1, 0, ""},
        {" ,; ", 0, 1, 0, ""},
        {"one", 1, 0, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WordCount(c.Text, " ,;"), c.Count) << c.Text;
        EXPECT_EQ(WordPosition(c.N, c.Text, " ,;"), c.Position) << c.Text << " #" << c.N;
        EXPECT_EQ(ExtractWord(c.N, c.Text, " ,;"), c.Word) << c.Text << " #" << c.N;
    }
}

// Searches backwards, ignoring case. Start is the last position where a match may begin, not where
// it must end: in "xxABxxab" a start of 6 rules out the match at 7 and finds 3, and a start of 3
// still finds 3. The value -1 means the whole text, a start past the end is cut back, and 0 or -5
// finds nothing.
TEST(UtilsTest, RTextPos) {
    struct Case {
        const char* Sub;
        const char* Text;
        int Start;
        int Expected;
    } cases[] = {
        {"ab", "xxABxxab", -1, 7}, {"ab", "xxABxxab", 6, 3}, {"ab", "xxABxxab", 7, 7}, {"ab", "xxABxxab", 2, 0},
        {"ab", "xxABxxab", 3, 3},  {"AB", "ab", 100, 1},      {"abc", "ab", -1, 0},     {"", "ab", -1, 0},
        {"a", "", -1, 0},          {"a", "aaa", 0, 0},        {"a", "aaa", -5, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(RTextPos(c.Sub, c.Text, c.Start), c.Expected) << c.Sub << " in " << c.Text << " @" << c.Start;
}

TEST(UtilsTest, CharSetMembership) {
    TqnCharSet set("\r\n\xFF");
    EXPECT_TRUE(IsCharInSet('\n', set));
    // FF is negative where char is signed, so membership has to go by the unsigned value.
    EXPECT_TRUE(IsCharInSet('\xFF', set));
    EXPECT_FALSE(IsCharInSet('a', set));
    // The NUL that ends the literal is not a member until Include adds it.
    EXPECT_FALSE(IsCharInSet('\0', set));
    set.Include(0);
    EXPECT_TRUE(IsCharInSet('\0', set));
}

TEST(UtilsTest, Hexadecimal) {
    const TqnByteArray bytes{0x00, 0x0A, 0xBC, 0xFF};
    EXPECT_EQ(BytesToHex(bytes), "000ABCFF");
    EXPECT_EQ(BytesToHex(bytes, ":"), "00:0A:BC:FF");
    EXPECT_EQ(BytesToHex({}, ":"), "");
    EXPECT_EQ(BufferToHex(bytes.data(), 3), "000ABC");
    EXPECT_EQ(BufferToHex(bytes.data(), 0), "");

    struct Case {
        const char* Hex;
        TqnByteArray Expected;
    } cases[] = {{"ABC", {0x0A, 0xBC}}, {"abcd", {0xAB, 0xCD}}, {"", {}}, {"7", {0x07}}, {"00ff10", {0x00, 0xFF, 0x10}}};
    for (const auto& c : cases) EXPECT_EQ(HexToBytes(c.Hex), c.Expected) << c.Hex;
    // No prefix, sign or blank is tolerated; such input raises an exception and is not skipped.
    for (const char* bad : {"GG", "0x12", "12 3", "-1"}) EXPECT_THROW(HexToBytes(bad), EqnException) << bad;

    EXPECT_EQ(ReverseBytes(bytes), (TqnByteArray{0xFF, 0xBC, 0x0A, 0x00}));
    EXPECT_EQ(ReverseBytes({}), TqnByteArray{});
}

TEST(UtilsTest, BigEndianStores) {
    TqnByteArray bytes(6);
    int index = 0;
    PutWordBigEndian(0x1234, bytes, index);
    PutIntegerBigEndian(0xA1B2C3D4u, bytes, index);
    // Each store moves the index on by its own width, 2 and then 4, so calls can be chained to
    // fill a buffer.
    EXPECT_EQ(index, 6);
    EXPECT_EQ(bytes, (TqnByteArray{0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4}));
    // No room left: refused, nothing written, index unchanged.
    EXPECT_THROW(PutWordBigEndian(1, bytes, index), EqnException);
    // One byte is still free here but a word needs two. The check must come before the first
    // store, or the high byte 00 would replace the D4 tested at the end.
    index = 5;
    EXPECT_THROW(PutWordBigEndian(1, bytes, index), EqnException);
    index = -1;
    EXPECT_THROW(PutIntegerBigEndian(1, bytes, index), EqnException);
    EXPECT_EQ(bytes[5], 0xD4);
}

TEST(UtilsTest, TrailingDelimiter) {
    // An empty path stays empty; adding the delimiter would turn it into the root directory.
    EXPECT_EQ(AddTrailingBackSlash(""), "");
    EXPECT_EQ(AddTrailingBackSlash("/var/mail"), "/var/mail/");
    EXPECT_EQ(AddTrailingBackSlash("/var/mail/"), "/var/mail/");
    EXPECT_EQ(AddTrailingBackSlash("/"), "/");
}

class ForceFileDirectoriesTest : public testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The process id and a random number keep parallel runs from sharing a directory.
        FDir = std::filesystem::temp_directory_path() / ("qn-utils-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(FDir);
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed clean-up here instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }
    std::filesystem::path FDir;
};

// The part after the last slash is taken as a file name and is not created. A path ending in a
// slash has no such part, so "x/y/" creates y as well.
TEST_F(ForceFileDirectoriesTest, CreatesParentsFirst) {
    auto file = FDir / "a" / "b" / "c" / "MAIL00000001.MSG";
    EXPECT_TRUE(ForceFileDirectories(file.string()));
    EXPECT_TRUE(std::filesystem::is_directory(FDir / "a" / "b" / "c"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(ForceFileDirectories(file.string()));  // already there
    EXPECT_TRUE(ForceFileDirectories((FDir / "x" / "y").string() + "/"));
    EXPECT_TRUE(std::filesystem::is_directory(FDir / "x" / "y"));
}

TEST_F(ForceFileDirectoriesTest, TrivialPathsSucceed) {
    // None of these has a parent directory left to create: it is either absent or the root.
    for (const char* path : {"", "file.txt", "/", "/file.txt"}) EXPECT_TRUE(ForceFileDirectories(path)) << path;
}

TEST_F(ForceFileDirectoriesTest, FileInTheWayFails) {
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the call that has to fail on it.
    std::ofstream(FDir / "plain") << "x";
    EXPECT_FALSE(ForceFileDirectories((FDir / "plain" / "sub" / "f").string()));
}

TEST(UtilsTest, TimeConversions) {
    {
        // POSIX zone strings count westwards, so CET-1 is one hour ahead of UTC, with summer time
        // from the last Sunday in March to the last Sunday in October.
        test::ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(LocalTimeToUniversal({2024, 3, 5, 9, 7, 3, 250}), (TqnDateTime{2024, 3, 5, 8, 7, 3, 250}));
        // Summer time is two hours ahead, so half past midnight on 1 July falls on the day before,
        // in another month.
        EXPECT_EQ(LocalTimeToUniversal({2024, 7, 1, 0, 30, 0}), (TqnDateTime{2024, 6, 30, 22, 30, 0}));
        EXPECT_EQ(FileTimeToLocalDateTime(0), (TqnDateTime{1970, 1, 1, 1, 0, 0}));
    }
    {
        test::ScopedTimeZone tz("UTC0");
        EXPECT_EQ(FileTimeToLocalDateTime(1709629623), (TqnDateTime{2024, 3, 5, 9, 7, 3}));
        // The year for this value does not fit the calendar structure; the result is a zero date
        // and not an exception.
        EXPECT_TRUE(FileTimeToLocalDateTime(INT64_MAX).IsZero());
    }
}

TEST(UtilsTest, PlatformFunctionsReachable) {
    // Name and error text differ between machines, so only their presence is checked; the last
    // error code must come back exactly as set.
    EXPECT_FALSE(GetCurrentUserName().empty());
    EXPECT_FALSE(GetSystemErrorText(2).empty());
    SetLastErrorCode(5);
    EXPECT_EQ(GetLastErrorCode(), 5);
}

}  // namespace
}  // namespace qn
