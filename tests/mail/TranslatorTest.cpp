/*
 * Checks conversion between text in a one-byte system code page and the bytes of a named character
 * set, in both directions. Written and Read wrap the two directions as string in, string out, and
 * most expectations are built on them. Table-driven sets are checked by single entries, by round
 * trips and against the system converter. UTF-8 depends on the current code page, so those tests
 * that convert non-ASCII text through it fix the page first. The rest covers ranges, buffers, NUL
 * bytes and malformed input.
 */
#include "mail/Translator.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/ScopedTimeZone.h"
#include "platform/CodePage.h"

namespace qn {
namespace {

// The count constructor gives a one-byte string even for 0. Values above 0x7F keep their bit
// pattern through the cast, so 0xE1 stays byte E1 whether or not char is signed.
std::string Byte(int AValue) { return std::string(1, static_cast<char>(AValue)); }

// The counter is an int because an unsigned char could never reach 256 and the loop would not end.
// Byte 0 comes first, so the result must travel with its length and not as a C string.
std::string AllBytes() {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    return all;
}

// Copying by iterators keeps NUL bytes in the result, so comparisons cover its whole length.
std::string Written(std::string_view AText, std::string_view ACharSet) {
    auto bytes = TqnTranslator::GetBytes(AText, ACharSet);
    return std::string(bytes.begin(), bytes.end());
}

// Passes the full range, start 0 and count equal to the size; partial and invalid ranges are tried
// directly on GetString further down.
std::string Read(std::string_view ABytes, std::string_view ACharSet) {
    TqnByteArray bytes(ABytes.begin(), ABytes.end());
    return TqnTranslator::GetString(bytes, 0, static_cast<int>(bytes.size()), ACharSet);
}

// Both suites share this field order. {"koi8-r", 0xC0, 0xE1} means that text byte C0 is written as
// E1 in one suite and that charset byte E1 is read as C0 in the other.
struct MappingCase {
    const char* CharSet;
    int Text;   // byte of the text (system code page)
    int Bytes;  // byte in the character set
};

// Text -> charset through the write table.
class WriteTableTest : public testing::TestWithParam<MappingCase> {};

TEST_P(WriteTableTest, MapsTextByte) {
    const auto& c = GetParam();
    // Text is an int, so std::hex prints its code in a failure message; a char would be printed as
    // a raw character.
    EXPECT_EQ(Written(Byte(c.Text), c.CharSet), Byte(c.Bytes)) << c.CharSet << " " << std::hex << c.Text;
}

// The write direction need not be one to one: for ibm866 both A8 and B3 become F0, while the read
// suite expects F0 to come back as A8. Text B3 therefore does not survive a round trip. The
// repeated koi8-r and ibm866 rows in capitals check that the set name is matched without regard to
// case.
INSTANTIATE_TEST_SUITE_P(
    CharSets, WriteTableTest,
    testing::Values(MappingCase{"koi8-r", 0xC0, 0xE1}, MappingCase{"koi8-r", 0xFF, 0xD1}, MappingCase{"koi8-r", 0xA8, 0xB3},
                    MappingCase{"koi8-r", 0xDA, 0xFF}, MappingCase{"koi8-r", 0x41, 0x41},
                    MappingCase{"ibm866", 0xC0, 0x80}, MappingCase{"ibm866", 0xEF, 0xAF}, MappingCase{"ibm866", 0xF0, 0xE0},
                    MappingCase{"ibm866", 0xFF, 0xEF}, MappingCase{"ibm866", 0xA8, 0xF0}, MappingCase{"ibm866", 0xB3, 0xF0},
                    MappingCase{"ibm866", 0xA3, 0xF1},
                    MappingCase{"ISO-8859-2", 0x8A, 0xA9}, MappingCase{"ISO-8859-2", 0x9F, 0xBC},
                    MappingCase{"ISO-8859-2", 0xA1, 0xB7}, MappingCase{"ISO-8859-2", 0xA6, 0xA6},
                    MappingCase{"x-mac-cyrillic", 0xC0, 0x80}, MappingCase{"x-mac-cyrillic", 0xDF, 0x9F},
                    MappingCase{"x-mac-cyrillic", 0xFF, 0xDF}, MappingCase{"x-mac-cyrillic", 0xA8, 0xDD},
                    MappingCase{"x-mac-cyrillic", 0xB8, 0xDE}, MappingCase{"x-mac-cyrillic", 0xE0, 0xE0},
                    MappingCase{"ISO-8859-5", 0xA0, 0x90}, MappingCase{"ISO-8859-5", 0xFF, 0xEF},
                    MappingCase{"koi8-u", 0xA5, 0xBD}, MappingCase{"koi8-u", 0xBF, 0xA7}, MappingCase{"koi8-u", 0xC0, 0xE1},
                    MappingCase{"koi8-u", 0xFF, 0xD1},
                    MappingCase{"KOI8-WIN", 0xDA, 0x9A}, MappingCase{"KOI8-WIN", 0xE7, 0xA1},
                    MappingCase{"KOI8-WIN", 0xCE, 0xD0}, MappingCase{"KOI8-WIN", 0xFF, 0xF3},
                    MappingCase{"WIN-KOI8", 0xFF, 0xE7}, MappingCase{"WIN-KOI8", 0xC0, 0xFE}, MappingCase{"WIN-KOI8", 0xD0, 0xEF},
                    MappingCase{"KOI8-R", 0xC0, 0xE1}, MappingCase{"IBM866", 0xC0, 0x80}));

// Charset -> text through the read table.
class ReadTableTest : public testing::TestWithParam<MappingCase> {};

TEST_P(ReadTableTest, MapsCharSetByte) {
    const auto& c = GetParam();
    EXPECT_EQ(Read(Byte(c.Bytes), c.CharSet), Byte(c.Text)) << c.CharSet << " " << std::hex << c.Bytes;
}

// A read entry cannot always be derived from the write entry. For ISO-8859-2 both B7 and A1 read
// as A1, yet A1 is written as B7. For WIN-KOI8 both 95 and D1 read as FF, yet FF is written as E7.
// Change the two tables separately and check each direction.
INSTANTIATE_TEST_SUITE_P(
    CharSets, ReadTableTest,
    testing::Values(MappingCase{"koi8-r", 0xC0, 0xE1}, MappingCase{"koi8-r", 0xFE, 0xC0}, MappingCase{"koi8-r", 0xDA, 0xFF},
                    MappingCase{"koi8-r", 0xA8, 0xB3}, MappingCase{"koi8-r", 0xB8, 0xA3},
                    MappingCase{"ibm866", 0xC0, 0x80}, MappingCase{"ibm866", 0xEF, 0xAF}, MappingCase{"ibm866", 0xF0, 0xE0},
                    MappingCase{"ibm866", 0xA8, 0xF0}, MappingCase{"ibm866", 0xA3, 0xF1}, MappingCase{"ibm866", 0xB0, 0xB0},
                    MappingCase{"ISO-8859-2", 0x8C, 0xA6}, MappingCase{"ISO-8859-2", 0xA1, 0xB7},
                    MappingCase{"ISO-8859-2", 0x9E, 0xBE}, MappingCase{"ISO-8859-2", 0xA1, 0xA1},
                    MappingCase{"x-mac-cyrillic", 0xC0, 0x80}, MappingCase{"x-mac-cyrillic", 0xDF, 0x9F},
                    MappingCase{"x-mac-cyrillic", 0xA8, 0xDD}, MappingCase{"x-mac-cyrillic", 0xB8, 0xDE},
                    MappingCase{"x-mac-cyrillic", 0xFF, 0xDF},
                    MappingCase{"ISO-8859-5", 0xA0, 0x90}, MappingCase{"ISO-8859-5", 0xFF, 0xEF},
                    MappingCase{"koi8-u", 0xBA, 0xA4}, MappingCase{"koi8-u", 0xA5, 0xBD}, MappingCase{"koi8-u", 0xC0, 0xE1},
                    MappingCase{"KOI8-WIN", 0xD7, 0xC0}, MappingCase{"KOI8-WIN", 0xE7, 0xA1}, MappingCase{"KOI8-WIN", 0xE2, 0xFE},
                    MappingCase{"WIN-KOI8", 0xFF, 0x95}, MappingCase{"WIN-KOI8", 0xE1, 0xC0}, MappingCase{"WIN-KOI8", 0xD1, 0xFF}));

// Where both tables of a set are meant to be inverse over its letters, a full round trip
// checks every entry of both tables.
TEST(TranslatorTest, CyrillicLetterRangesRoundTrip) {
    // The ranges leave out bytes that are not covered by the inverse rule; ibm866 is therefore
    // split in two, skipping B0 to DF.
    struct RangeCase {
        const char* CharSet;
        int First, Last;  // charset bytes
    } cases[] = {{"koi8-r", 0xC0, 0xFF}, {"koi8-u", 0xC0, 0xFF}, {"ibm866", 0x80, 0xAF},
                 {"ibm866", 0xE0, 0xEF}, {"ISO-8859-5", 0xB0, 0xEF}, {"x-mac-cyrillic", 0x80, 0x9F}};
    for (const auto& c : cases) {
        std::string bytes;
        for (int b = c.First; b <= c.Last; ++b) bytes += static_cast<char>(b);
        auto text = Read(bytes, c.CharSet);
        // Starting from charset bytes, this fails if two of them read as the same text byte, since
        // writing can return only one. For koi8-r, E1 reads as C0 and C0 is written back as E1.
        EXPECT_EQ(Written(text, c.CharSet), bytes) << c.CharSet;
    }
    // All 32 capital and 32 small Windows-1251 letters survive koi8-r both ways.
    std::string letters;
    for (int b = 0xC0; b <= 0xFF; ++b) letters += static_cast<char>(b);
    EXPECT_EQ(Read(Written(letters, "koi8-r"), "koi8-r"), letters);
}

// Where a set's table follows the real character set, the system's own converter must agree
// with it byte for byte, both ways: a slip in one entry of a long run shows up here.
TEST(TranslatorTest, LettersAgreeWithTheSystemConverter) {
    // Both ends are included, so range(0xC0, 0xFF) gives 64 bytes.
    auto range = [](int AFirst, int ALast) {
        std::string bytes;
        for (int b = AFirst; b <= ALast; ++b) bytes += static_cast<char>(b);
        return bytes;
    };
    struct Case {
        const char* CharSet;
        int CodePage;      // the same set as a code page of the system converter
        int TextCodePage;  // the Windows code page the tables assume
        std::string Bytes;
    } cases[] = {
        {"koi8-r", 20866, 1251, "\xA3\xB3" + range(0xC0, 0xFF)},
        {"koi8-u", 21866, 1251, "\xA3\xA4\xA6\xA7\xAD\xB3\xB4\xB6\xB7\xBD" + range(0xC0, 0xFF)},
        {"ibm866", 866, 1251, range(0x80, 0xAF) + range(0xE0, 0xF0)},
        {"ISO-8859-5", 28595, 1251, range(0xB0, 0xEF)},
        {"x-mac-cyrillic", 10007, 1251, range(0x80, 0x9F) + "\xDD\xDE\xDF" + range(0xE0, 0xFE)},
        {"ISO-8859-2", 28592, 1250, "\xA6\xA9\xAC\xAE\xB6\xB7\xB9\xBC\xBE" + range(0xC0, 0xFF)},
    };
    for (const auto& c : cases) {
        for (char b : c.Bytes) {
            const std::string byte(1, b);
            // Builds the expected text without the translator's tables: charset byte to UTF-16,
            // then to the Windows page. For koi8-r, E1 becomes U+0410 and then C0 in page 1251.
            // ISO-8859-2 goes through 1250 because its letters are Central European.
            const std::string text = WideToCodePage(CodePageToWide(byte, c.CodePage), c.TextCodePage);
            // An assertion, because text[0] is used below and stands for the whole result. A
            // failure ends the test, including the sets not yet reached.
            ASSERT_EQ(text.size(), 1u) << c.CharSet;
            // The mask undoes sign extension; without it a signed char E1 would print as ffffffe1.
            EXPECT_EQ(Read(byte, c.CharSet), text) << c.CharSet << " read " << std::hex << (b & 0xFF);
            EXPECT_EQ(Written(text, c.CharSet), byte) << c.CharSet << " write " << std::hex << (text[0] & 0xFF);
        }
    }
}

// A name that is not recognised passes bytes through instead of raising an error. "koi8" shows
// that a partial name is not taken for koi8-r, which would have changed the letters.
TEST(TranslatorTest, IdentityAndUnknownSetsPassEveryByte) {
    const auto all = AllBytes();
    for (const char* name : {"", "us-ascii", "ISO-8859-1", "Windows-1250", "Windows-1251", "Latin1", "latin1", "koi8"}) {
        EXPECT_EQ(Written(all, name), all) << name;
        EXPECT_EQ(Read(all, name), all) << name;
    }
    // Leaving out the character set gives the same bytes as naming an identity set.
    EXPECT_EQ(TqnTranslator::GetBytes(all), TqnByteArray(all.begin(), all.end()));
}

// The lookup result is compared by address, so CharSets must return a reference to the very table
// FindCharSet searches. The size assertion also guards the index 10. UTF-8 is not in the table
// although GetBytes and GetString convert it, so a null lookup result alone does not mean that
// bytes pass unchanged.
TEST(TranslatorTest, TableOrderAndLookup) {
    const auto& sets = TqnTranslator::CharSets();
    ASSERT_EQ(sets.size(), 12u);
    EXPECT_EQ(sets.front().Name, "ISO-8859-1");
    EXPECT_EQ(sets.back().Name, "Latin1");
    EXPECT_EQ(TqnTranslator::FindCharSet("x-MAC-cyrillic"), &sets[10]);
    EXPECT_EQ(TqnTranslator::FindCharSet(""), nullptr);
    EXPECT_EQ(TqnTranslator::FindCharSet("utf-8"), nullptr);
}

TEST(TranslatorTest, Utf8WithCyrillicCodePage) {
    test::ScopedCodePage codePage(1251);
    // C0 in page 1251 is U+0410, whose bits split into 10000 and 010000, giving D0 and 90.
    EXPECT_EQ(Written("\xC0", "UTF-8"), "\xD0\x90");
    EXPECT_EQ(Read("\xD0\x90", "utf-8"), "\xC0");
    EXPECT_EQ(Written("Hi \xC0\xE1", "utf-8"), "Hi \xD0\x90\xD0\xB1");
    // The count is of encoded bytes, not of text characters: one for 'a' and two for the Cyrillic
    // letter.
    EXPECT_EQ(TqnTranslator::GetByteCount("a\xC0", "utf-8"), 3);
    // Characters the code page lacks become '?'.
    EXPECT_EQ(Read("x\xC3\xA9y", "utf-8"), "x?y");
}

// Byte 80 tells page 1252 from Latin-1: it stands for U+20AC here and needs three bytes, whereas
// E9 has the same code in both and needs two.
TEST(TranslatorTest, Utf8WithDefaultCodePage) {
    test::ScopedCodePage codePage(1252);
    EXPECT_EQ(Written("caf\xE9 \x80", "utf-8"), "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(Read("caf\xC3\xA9 \xE2\x82\xAC", "utf-8"), "caf\xE9 \x80");
}

// The explicit length 5 puts the NUL and "cd" into the argument; from the bare literal the string
// would already end at "ab". UTF-8 output stops at the NUL, unlike the table and identity sets,
// which carry it through.
TEST(TranslatorTest, Utf8TextEndsAtFirstNul) {
    EXPECT_EQ(Written(std::string("ab\0cd", 5), "utf-8"), "ab");
    EXPECT_EQ(TqnTranslator::GetByteCount(std::string("ab\0cd", 5), "utf-8"), 2);
}

// A broken sequence yields a single U+0080 and decoding goes on after the byte that broke it. In
// E2 41 42 the 41 is swallowed and the 42 comes out as 'B'. F0 9F 98 80 takes three bytes as 0, 1F
// and 18, giving 1F * 40h + 18h = 7D8h, and the last 80 is then a lead with nothing after it.
TEST(TranslatorTest, FromUtf8MalformedSequences) {
    struct Case {
        std::string Bytes;
        // Some values are built in pieces because of literal rules: u"\x80B" would be read as the
        // single unit 80B, and a literal holding just NUL would make an empty string.
        std::u16string Expected;
    } cases[] = {
        {"\xC3\x41", u"\x80"},                // the 'A' goes with the broken sequence
        {"\xC3\x20", u" "},                   // an offending space stays a space
        {"\xE2\x41\x42", std::u16string(u"\x80") + u"B"},
        {"\xE2\x82\x41", u"\x80"},
        {"A\xC3", u"A\x80"},                  // lead cut off by the end
        {"\xE2\x82", u"\x80"},
        {"\xE2", u"\x80"},
        {"\xC3\xA9", u"\xE9"},
        {"\xE2\x82\xAC", u"\x20AC"},
        {"\xF0\x9F\x98\x80", u"\x07D8\x80"},  // four-byte leads are read as three-byte ones
        {"\x80\x80", std::u16string(1, u'\0')},                 // a continuation byte as lead: its six bits, then one more
    };
    for (const auto& c : cases) EXPECT_EQ(TqnTranslator::FromUtf8(c.Bytes), c.Expected) << testing::PrintToString(c.Bytes);
}

TEST(TranslatorTest, MalformedUtf8ThroughGetString) {
    test::ScopedCodePage codePage(1251);
    // U+0080 has no place in page 1251, so only the length is pinned and not the byte that
    // replaces it.
    EXPECT_EQ(Read("\xC3\x41", "utf-8").size(), 1u);
    EXPECT_EQ(Read("\xC3\x20", "utf-8"), " ");
}

TEST(TranslatorTest, ToUtf8EncodesEachUnit) {
    EXPECT_EQ(TqnTranslator::ToUtf8(u"A"), "A");
    // 7FF is the last value that fits two bytes and 800 the first that needs three, so these two
    // lines pin the boundary from both sides.
    EXPECT_EQ(TqnTranslator::ToUtf8(u"\x7FF"), "\xDF\xBF");
    EXPECT_EQ(TqnTranslator::ToUtf8(u"\x800"), "\xE0\xA0\x80");
    // A surrogate pair becomes two three-byte sequences.
    EXPECT_EQ(TqnTranslator::ToUtf8(u"\xD83D\xDE00"), "\xED\xA0\xBD\xED\xB8\x80");
}

TEST(TranslatorTest, GetStringKeepsNulAndRespectsRange) {
    const std::string raw("a\0b\xE1", 4);
    TqnByteArray bytes(raw.begin(), raw.end());
    EXPECT_EQ(TqnTranslator::GetString(bytes, 0, 4, ""), raw);
    // Start and count address bytes of the array: from index 1 come the NUL, 'b' and E1, and
    // koi8-r turns E1 into C0.
    EXPECT_EQ(TqnTranslator::GetString(bytes, 1, 3, "koi8-r"), std::string("\0b\xC0", 3));
    EXPECT_EQ(TqnTranslator::GetString(bytes.data(), 4, "us-ascii"), raw);
    EXPECT_EQ(TqnTranslator::GetString(bytes, 0, 0, ""), "");
    // A negative count, a start beyond the end, a negative start and a null pointer each give an
    // empty string without an exception. A negative start is not moved up to 0, while a count that
    // is too large is cut.
    EXPECT_EQ(TqnTranslator::GetString(bytes, 0, -3, ""), "");
    EXPECT_EQ(TqnTranslator::GetString(bytes, 2, 100, ""), "b\xE1");  // cut to the array
    EXPECT_EQ(TqnTranslator::GetString(bytes, 9, 1, ""), "");
    EXPECT_EQ(TqnTranslator::GetString(bytes, -1, 2, ""), "");
    EXPECT_EQ(TqnTranslator::GetString(nullptr, 5, ""), "");
}

TEST(TranslatorTest, GetBytesIntoBufferCopiesAtMostBufferSize) {
    test::ScopedCodePage codePage(1251);
    // Zero filling matters to the check below, which looks at the fourth byte to prove that
    // nothing was written past the limit.
    char buffer[8] = {};
    // The text encodes to four bytes, D0 90 D0 90. The limit of 3 cuts the second letter in half,
    // and the result is the number of bytes copied, not the number needed.
    EXPECT_EQ(TqnTranslator::GetBytes("\xC0\xC0", buffer, "utf-8", 3), 3);
    EXPECT_EQ(std::string(buffer, 4), std::string("\xD0\x90\xD0\0", 4));
    EXPECT_EQ(TqnTranslator::GetBytes("abc", buffer, "", 0), 0);
    EXPECT_EQ(TqnTranslator::GetBytes("abc", buffer, "koi8-r", 8), 3);
}

}  // namespace
}  // namespace qn
