#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "crypto/NtlmAccounts.h"
#include "crypto/NtlmCrypto.h"

namespace qn {
namespace {

// The buffer holds two digits and the terminator that snprintf adds. Digits come out in lower
// case, so expected strings must be lower case too.
std::string Hex(std::span<const std::uint8_t> ABytes) {
    std::string text;
    char digits[3];
    for (std::uint8_t byte : ABytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// Reads two digits at a time. The bound i + 1 leaves out an unpaired last digit: "123" gives the
// single byte 0x12.
TqnByteArray Bytes(std::string_view AHex) {
    TqnByteArray bytes;
    for (std::size_t i = 0; i + 1 < AHex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(AHex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// The worked examples of the protocol description: user "User", domain "Domain", password
// "Password", server challenge 0123456789abcdef, client challenge aaaaaaaaaaaaaaaa, time 0.
const TqnNtlmChallenge kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const TqnNtlmChallenge kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

TEST(NtlmCrypto, NtlmV1AndNtlm2SessionExamples) {
    const TqnNtHash hash = ntlm::NtOwfV1(u"Password");
    EXPECT_EQ(Hex(hash.Span()), "a4f49c406510bdcab6824ee7c30fd852");
    EXPECT_EQ(Hex(ntlm::NtlmV1Response(hash, kServerChallenge)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(Hex(ntlm::Ntlm2SessionResponse(hash, kServerChallenge, kClientChallenge)),
              "7537f803ae367128ca458204bde7caf81e97ed2683267232");
}

TEST(NtlmCrypto, NtlmV2Example) {
    const TqnNtHash key = ntlm::NtOwfV2(ntlm::NtOwfV1(u"Password"), u"User", u"Domain");
    EXPECT_EQ(Hex(key.Span()), "0c868a403bfd7a93a3001ef22ef02e3f");
    // The client's blob: versions 1/1, time 0, client challenge, and the server's target
    // information (domain "Domain", computer "Server").
    const TqnByteArray blob = Bytes(
        "0101000000000000"
        "0000000000000000"
        "aaaaaaaaaaaaaaaa"
        "00000000"
        "02000c0044006f006d00610069006e00"
        "01000c0053006500720076006500720000000000"
        "00000000");
    // The proof covers the server challenge and the blob byte for byte, so the blob must stay
    // exact. In it 0c00 is a little-endian length: 12 bytes, the six UTF-16 characters of
    // "Domain".
    const std::array<std::uint8_t, 16> proof = ntlm::NtlmV2Proof(key, kServerChallenge, blob);
    EXPECT_EQ(Hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");
    // Needs the proof just computed, not the blob, so the order of these steps is fixed.
    const TqnNtHash sessionBaseKey = ntlm::NtlmV2SessionBaseKey(key, proof);
    EXPECT_EQ(Hex(sessionBaseKey.Span()), "8de40ccadbc14a82f15cb0ad0de95ca3");
    // The client's random session key (all 0x55) as it travels, encrypted under the base key.
    const std::array<std::uint8_t, 16> randomSessionKey = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                                           0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(Hex(ntlm::Rc4(sessionBaseKey, randomSessionKey).Span()), "c5dad2544fc9799094ce1ce90bc9d03e");
    // The 24 bytes are a 16-byte keyed hash followed by the client challenge itself, hence the run
    // of aa at the end.
    EXPECT_EQ(Hex(ntlm::LmV2Response(key, kServerChallenge, kClientChallenge)),
              "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    // The user name is upper-cased, the domain is taken as given.
    EXPECT_EQ(Hex(ntlm::NtOwfV2(ntlm::NtOwfV1(u"Password"), u"uSeR", u"Domain").Span()), Hex(key.Span()));
    EXPECT_NE(Hex(ntlm::NtOwfV2(ntlm::NtOwfV1(u"Password"), u"User", u"DOMAIN").Span()), Hex(key.Span()));
}

TEST(NtlmCrypto, HmacMd5MatchesTheRfc2202Vectors) {
    // Pieces are hashed as one message; the 80-byte key exceeds the block and is hashed first.
    const std::string what = "what do ya want for nothing?";
    const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(what.data()), what.size());
    const std::string jefe = "Jefe";
    // The 28 characters are passed as pieces of 10 and 18, which must give the digest of the
    // unsplit text.
    EXPECT_EQ(Hex(ntlm::HmacMd5(std::span(reinterpret_cast<const std::uint8_t*>(jefe.data()), jefe.size()),
                                {text.first(10), text.subspan(10)})),
              "750c783e6ab0b503eaa86e310a5db738");
    // Parentheses ask for 80 bytes of 0xaa; braces could be taken as a list of two bytes. An MD5
    // block has 64 bytes.
    const TqnByteArray longKey(80, 0xaa);
    const std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
    EXPECT_EQ(Hex(ntlm::HmacMd5(longKey, {std::span(reinterpret_cast<const std::uint8_t*>(large.data()), large.size())})),
              "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}

// The capital of U+00FF is U+0178, outside Latin-1, and U+0436 and U+0451 lie at different
// distances from their capitals, 0x20 and 0x50. U+00F7 is the division sign: it sits among the
// lower-case letters but has no capital and must stay.
TEST(NtlmCrypto, UpperCaseCoversLettersBeyondAscii) {
    EXPECT_EQ(ntlm::UpperCase(u"user\u00e9\u00ff\u03b1\u0436\u0451\u00f7!"), u"USER\u00c9\u0178\u0391\u0416\u0401\u00f7!");
}

TEST(NtlmCrypto, ConstantTimeEqualComparesLengthAndBytes) {
    // b differs from a in the last byte alone and c is a prefix of a, so a comparison that stops
    // early would wrongly succeed.
    const TqnByteArray a = Bytes("00112233"), b = Bytes("00112234"), c = Bytes("001122");
    EXPECT_TRUE(ntlm::ConstantTimeEqual(a, a));
    EXPECT_FALSE(ntlm::ConstantTimeEqual(a, b));
    EXPECT_FALSE(ntlm::ConstantTimeEqual(a, c));
    EXPECT_TRUE(ntlm::ConstantTimeEqual({}, {}));
}

std::string HashOf(const TqnNtlmCandidate& ACandidate) { return Hex(ACandidate.NtHash.Span()); }

TEST(NtlmAccounts, RegisterReplacesAndFindPrefersTheNamedDomain) {
    TqnNtlmAccountList accounts;
    accounts.Register("Ann", "first");
    accounts.Register("ANN", "second");  // same user, no domain: replaces
    accounts.Register("ann", "office", "Office");
    accounts.Register("bob", "bob");
    accounts.Register("dora", "");  // no password: nobody to log in
    EXPECT_EQ(accounts.Count(), 3u);
    EXPECT_TRUE(accounts.Find(u"dora", u"").empty());
    accounts.Register("bob", "");  // a password taken away takes the account with it
    EXPECT_TRUE(accounts.Find(u"bob", u"").empty());
    accounts.Register("bob", "bob");

    const std::vector<TqnNtlmCandidate> inOffice = accounts.Find(u"aNN", u"OFFICE");
    ASSERT_EQ(inOffice.size(), 2u);
    EXPECT_EQ(inOffice[0].UserName, "ann");
    EXPECT_EQ(HashOf(inOffice[0]), Hex(ntlm::NtOwfV1(u"office").Span()));
    EXPECT_EQ(inOffice[1].UserName, "ANN");
    EXPECT_EQ(HashOf(inOffice[1]), Hex(ntlm::NtOwfV1(u"second").Span()));

    const std::vector<TqnNtlmCandidate> elsewhere = accounts.Find(u"ann", u"HOME");
    ASSERT_EQ(elsewhere.size(), 1u);
    EXPECT_EQ(HashOf(elsewhere[0]), Hex(ntlm::NtOwfV1(u"second").Span()));

    EXPECT_TRUE(accounts.Remove("Ann"));
    EXPECT_FALSE(accounts.Remove("Ann"));
    EXPECT_TRUE(accounts.Find(u"ann", u"HOME").empty());
    accounts.Assign({{"carl", "c", ""}, {"carl", "c2", ""}, {"dora", "", ""}});
    ASSERT_EQ(accounts.Count(), 1u);
    EXPECT_EQ(HashOf(accounts.Find(u"CARL", u"")[0]), Hex(ntlm::NtOwfV1(u"c2").Span()));
    accounts.Clear();
    EXPECT_EQ(accounts.Count(), 0u);
}

TEST(NtlmAccounts, UserFileLinesGiveDomainUserAndTheRestAsPassword) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qn-ntlm-users-" + std::to_string(getpid()));
    {
        std::ofstream file(path, std::ios::binary);
        file << "# comment:line:here\r\n"
                "OFFICE:ann:\r\n"
                "OFFICE:ann:pa:ss\r\n"
                ":ann:any\n"
                "no colon here\n"
                "HOME:bob:b\n"
                "\n"
                "OTHER:ann:other";
    }
    const std::vector<TqnNtlmCandidate> office = FindNtlmUserFileAccounts(path.string(), u"ANN", u"office");
    ASSERT_EQ(office.size(), 2u);
    EXPECT_EQ(HashOf(office[0]), Hex(ntlm::NtOwfV1(u"pa:ss").Span()));
    EXPECT_EQ(HashOf(office[1]), Hex(ntlm::NtOwfV1(u"any").Span()));
    const std::vector<TqnNtlmCandidate> other = FindNtlmUserFileAccounts(path.string(), u"ann", u"OTHER");
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(HashOf(other[0]), Hex(ntlm::NtOwfV1(u"other").Span()));
    EXPECT_TRUE(FindNtlmUserFileAccounts(path.string(), u"bob", u"OFFICE").empty());
    EXPECT_TRUE(FindNtlmUserFileAccounts(path.string(), u"line", u"# comment").empty());
    std::filesystem::remove(path);
    EXPECT_TRUE(FindNtlmUserFileAccounts(path.string(), u"ann", u"OFFICE").empty());
}

}  // namespace
}  // namespace qn
