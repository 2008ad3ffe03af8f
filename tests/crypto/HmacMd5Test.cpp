/*
 * Tests TqnHmacMd5, the HmacMd5Hex shortcut and the SameSecret comparison against known digests
 * and edge cases. A MAC object is used in the order Init, Update, Final, and the Mac helper does
 * the last two steps. The key survives Final, so one object can serve several messages.
 */
#include "crypto/CryptMac.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/CryptApi.h"
#include "mail/Utils.h"

namespace qn {
namespace {

TqnByteArray Repeat(std::uint8_t AByte, std::size_t ACount) { return TqnByteArray(ACount, AByte); }
TqnByteArray Text(const std::string& AText) { return TqnByteArray(AText.begin(), AText.end()); }
TqnByteArray Counting(std::uint8_t AFirst, std::size_t ACount) {
    TqnByteArray bytes(ACount);
    // The cast makes values wrap after 255. Counting(1, 25) gives the bytes 0x01 to 0x19.
    for (std::size_t i = 0; i < ACount; ++i) bytes[i] = static_cast<std::uint8_t>(AFirst + i);
    return bytes;
}

// Expects an object whose Init has been called, and leaves it ready for another message with the
// same key.
std::string Mac(TqnMac& AMac, const TqnByteArray& AData) {
    AMac.Update(AData, 0, static_cast<std::int32_t>(AData.size()));
    TqnByteArray digest;
    AMac.Final(digest);
    std::string hex = BytesToHex(digest);
    // BytesToHex writes capitals, while the expected digests are in lower case. The inner cast is
    // needed because tolower is undefined for negative char values.
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// RFC 2202 section 2, RFC 2104's appendix, and keys at and just past the 64-byte block
// (those digests come from Python's hmac module).
TEST(HmacMd5Test, PublishedVectors) {
    const struct {
        TqnByteArray Key;
        TqnByteArray Data;
        const char* Digest;
    } cases[] = {
        {Repeat(0x0b, 16), Text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {Text("Jefe"), Text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {Repeat(0xaa, 16), Repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {Counting(1, 25), Repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {Repeat(0x0c, 16), Text("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {Repeat(0xaa, 80), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Repeat(0xaa, 80), Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        {Counting(0, 64), Text("what do ya want for nothing?"), "1febc4e155fc69ff7ca35fcbed89172c"},
        {Counting(0, 65), Text("what do ya want for nothing?"), "3905b35703e1fe735aa3d5e875926876"},
    };
    // HMAC pads keys of up to 64 bytes with zeros and first hashes longer ones, so the 64-byte and
    // 65-byte rows take different paths.
    for (const auto& c : cases) {
        TqnHmacMd5 mac;
        mac.Init(c.Key);
        EXPECT_EQ(Mac(mac, c.Data), c.Digest) << c.Key.size() << "-byte key";
    }
    EXPECT_EQ(TqnHmacMd5().GetHashSize(), 16);
}

TEST(HmacMd5Test, HexFunctionAndCramMd5Example) {
    // The CRAM-MD5 example of RFC 2195: challenge as data, password as key.
    EXPECT_EQ(HmacMd5Hex("<1896.697170952@postoffice.reston.mci.net>", "tanstaaftanstaaf"),
              "b913a602c7eda7a495b4e6e7334d3890");
    // An empty challenge or key gives an empty string instead of a digest, although HMAC itself is
    // defined for both.
    EXPECT_EQ(HmacMd5Hex("", "key"), "");
    EXPECT_EQ(HmacMd5Hex("challenge", ""), "");
}

TEST(HmacMd5Test, KeyStaysForTheNextMessageAndRangesAreCut) {
    TqnHmacMd5 reused;
    reused.Init(Text("Jefe"));
    const std::string first = Mac(reused, Text("what do ya want for nothing?"));
    const std::string second = Mac(reused, Text("Hi There"));
    TqnHmacMd5 fresh;
    fresh.Init(Text("Jefe"));
    EXPECT_EQ(first, "750c783e6ab0b503eaa86e310a5db738");
    // The second digest must match that of a fresh object, so nothing of the first message may
    // remain in the reused one.
    EXPECT_EQ(second, Mac(fresh, Text("Hi There")));

    // A key range past the end is cut to the bytes there; Update of an integer feeds 4 bytes
    // big-endian; a data range past the end is cut too.
    TqnHmacMd5 cut;
    // Starting at offset 2 leaves four of the 100 requested bytes, so the key is "Jefe" and the
    // digest is the known one.
    cut.Init(Text("xxJefe"), 2, 100);
    EXPECT_EQ(Mac(cut, Text("what do ya want for nothing?")), "750c783e6ab0b503eaa86e310a5db738");
    TqnHmacMd5 integer;
    integer.Init(Text("k"));
    integer.Update(0x0102);
    const TqnByteArray abc = Text("abc");
    // Just three bytes are there, so the complete message is 00 00 01 02 61 62 63.
    integer.Update(abc, 0, 1000);
    TqnByteArray digest;
    integer.Final(digest);
    EXPECT_EQ(BytesToHex(digest), "F616BAA907202F9219B2A2709441AEAC");
}

// Final without any data must throw, and the message has to name the call that failed.
TEST(HmacMd5Test, FinalWithoutUpdateFailsInGetHashParam) {
    TqnHmacMd5 mac;
    mac.Init(Text("key"));
    try {
        TqnByteArray digest;
        mac.Final(digest);
        FAIL() << "no error";
    } catch (const EqnCryptError& E) {
        EXPECT_NE(std::string(E.what()).find("CryptGetHashParam"), std::string::npos) << E.what();
    }
    EXPECT_NE(mac.NewInstance(), nullptr);
}

TEST(HmacMd5Test, SameSecret) {
    EXPECT_TRUE(SameSecret("harborlights", "harborlights"));
    EXPECT_FALSE(SameSecret("harborlights", "HarborLights"));
    EXPECT_TRUE(SameSecret("harborlights", "HarborLights", true));
    // A common prefix is not enough: secrets of different length never match, with or without case
    // folding.
    EXPECT_FALSE(SameSecret("harbor", "harborlights", true));
    // Each pair differs just in bit 0x20, as upper and lower case letters do: '@' is 0x40 and '`'
    // is 0x60. Folding by that bit alone would wrongly make the strings equal.
    EXPECT_FALSE(SameSecret("a@[", "A`{", true));  // only letters fold
    EXPECT_TRUE(SameSecret("", ""));
}

}  // namespace
}  // namespace qn
