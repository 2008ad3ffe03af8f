/*
 * Feeds complete, partial and malformed PROXY protocol headers, in text and binary form, to the
 * parser, and checks the address list that matches single addresses and prefixes. The parser is
 * given the bytes received so far and answers complete, incomplete or invalid. For a complete
 * header, Length tells how many bytes belong to it and so where the client's own data starts. The
 * binary inputs come from one helper, which lets a case vary the command, family or address block
 * alone.
 */
#include "net/ProxyHeader.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

using S = TqnProxyParseStatus;

// The explicit length is needed because of the zero byte inside; without it the string would end
// after four characters.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command byte, family/protocol byte, then the address block.
std::string Binary(unsigned char ACommand, unsigned char AFamily, const std::string& AAddresses) {
    std::string header = kSignature;
    header += static_cast<char>(ACommand);
    header += static_cast<char>(AFamily);
    // The length is two bytes, high byte first, and counts only what follows the 16 fixed bytes:
    // 12 is sent as 00 0c, 5000 as 13 88.
    header += static_cast<char>(AAddresses.size() >> 8);
    header += static_cast<char>(AAddresses.size() & 0xff);
    return header + AAddresses;
}

// Both addresses come before both ports, and ports have the high byte first: d4 31 is 212 * 256 +
// 49 = 54321.
const std::string kV4Block("\xc0\x00\x02\x01" "\x0a\x00\x00\x05" "\xd4\x31" "\x00\x19", 12);  // 192.0.2.1:54321 -> 10.0.0.5:25

TEST(ProxyHeader, ParsesBothVersionsAndTellsWhereTheClientBytesStart) {
    // Two addresses of 16 bytes and two ports make 36 bytes, which with the 16 fixed ones gives
    // the Length of 52 expected below.
    const std::string v6Block = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07" +
                                std::string("\xfd\x00", 2) + std::string(13, '\0') + "\x01" + std::string("\x01\xbb\x00\x19", 4);
    // Length leaves out client data such as "EHLO" but includes skipped parts: 16 + 12 + 4 = 32
    // with a TLV. A local header reports no addresses even if it carries some, and still counts
    // them. IPv6 text comes back in its shortest form.
    const struct {
        std::string Data;
        int Version;
        bool Local;
        std::string Source;
        int SourcePort;
        std::string Dest;
        std::size_t Length;
    } cases[] = {
        {"PROXY TCP4 192.0.2.1 10.0.0.5 54321 25\r\nEHLO x\r\n", 1, false, "192.0.2.1", 54321, "10.0.0.5", 40},
        {"PROXY TCP6 2001:db8:0::7 fd00::1 443 25\r\n", 1, false, "2001:db8::7", 443, "fd00::1", 41},
        {"PROXY UNKNOWN\r\n", 1, true, "", 0, "", 15},
        {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", 1, true, "", 0, "", 35},
        {Binary(0x21, 0x11, kV4Block) + "EHLO", 2, false, "192.0.2.1", 54321, "10.0.0.5", 28},
        {Binary(0x21, 0x21, v6Block), 2, false, "2001:db8::7", 443, "fd00::1", 52},
        // TLVs behind the addresses are skipped.
        {Binary(0x21, 0x11, kV4Block + std::string("\x04\x00\x01x", 4)), 2, false, "192.0.2.1", 54321, "10.0.0.5", 32},
        {Binary(0x20, 0x00, ""), 2, true, "", 0, "", 16},
        {Binary(0x20, 0x11, kV4Block), 2, true, "", 0, "", 28},
    };
    for (const auto& c : cases) {
        TqnProxyHeader header;
        ASSERT_EQ(ParseProxyHeader(c.Data, header), S::psComplete) << c.Data;
        EXPECT_EQ(header.Version, c.Version);
        EXPECT_EQ(header.Local, c.Local);
        EXPECT_EQ(header.SourceIP, c.Source);
        EXPECT_EQ(header.SourcePort, c.SourcePort);
        EXPECT_EQ(header.DestIP, c.Dest);
        EXPECT_EQ(header.Length, c.Length) << c.Data;
    }
}

// Every proper beginning of a header waits for more; what can never become one is refused.
TEST(ProxyHeader, PartialHeadersWaitAndEverythingElseIsRefused) {
    const std::string complete[] = {"PROXY TCP4 192.0.2.1 10.0.0.5 54321 25\r\n", Binary(0x21, 0x11, kV4Block)};
    for (const auto& data : complete) {
        // Starts with empty input and stops one byte short of the full header.
        for (std::size_t n = 0; n < data.size(); ++n) {
            TqnProxyHeader header;
            EXPECT_EQ(ParseProxyHeader(data.substr(0, n), header), S::psIncomplete) << n;
        }
    }
    // Length is bounded as well as form. The 126 bytes without a line end are refused instead of
    // waiting for more, and the 116-byte UNKNOWN line is refused although it is finished. A port
    // with a leading zero and a doubled space are errors too.
    const std::string invalid[] = {
        "EHLO client\r\n",
        "proxy TCP4 192.0.2.1 10.0.0.5 1 2\r\n",
        "PROXY TCP4 192.0.2.1 10.0.0.5 1\r\n",
        "PROXY TCP4 192.0.2.1 10.0.0.5 1 2 3\r\n",
        "PROXY TCP4 2001:db8::1 10.0.0.5 1 2\r\n",
        "PROXY TCP6 192.0.2.1 fd00::1 1 2\r\n",
        "PROXY TCP4 192.0.2.256 10.0.0.5 1 2\r\n",
        "PROXY TCP4 192.0.2.1 10.0.0.5 65536 2\r\n",
        "PROXY TCP4 192.0.2.1 10.0.0.5 025 2\r\n",
        "PROXY TCP4 192.0.2.1 10.0.0.5 -1 2\r\n",
        "PROXY TCP4  192.0.2.1 10.0.0.5 1 2\r\n",
        "PROXY UDP4 192.0.2.1 10.0.0.5 1 2\r\n",
        "PROXY TCP4 192.0.2.1 10.0.0.5 1 2\n",
        "PROXY " + std::string(120, 'x'),
        "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n",
        Binary(0x11, 0x11, kV4Block),                  // version 1 in binary
        Binary(0x22, 0x11, kV4Block),                  // unknown command
        Binary(0x21, 0x12, kV4Block),                  // UDP
        Binary(0x21, 0x31, std::string(216, '\0')),    // AF_UNIX
        Binary(0x21, 0x11, kV4Block.substr(0, 11)),    // address block too short
        Binary(0x21, 0x21, kV4Block),                  // IPv6 family with an IPv4 block
        Binary(0x21, 0x11, std::string(5000, '\0')),   // over 4 KiB
    };
    for (const auto& data : invalid) {
        TqnProxyHeader header;
        EXPECT_EQ(ParseProxyHeader(data, header), S::psInvalid) << data;
    }
}

TEST(ProxySources, AddressesAndPrefixes) {
    TqnProxySources sources;
    EXPECT_TRUE(sources.Empty());
    ASSERT_TRUE(sources.Parse("127.0.0.1, 10.0.0.0/8,fd00::/8, 192.0.2.128/25"));
    const struct {
        const char* Address;
        bool Believed;
    } cases[] = {
        {"127.0.0.1", true},       {"127.0.0.2", false},       {"10.200.3.4", true},
        {"11.0.0.1", false},       {"fd12::1", true},          {"fe80::1", false},
        {"192.0.2.200", true},     {"192.0.2.127", false},     {"::ffff:127.0.0.1", true},
        {"::1", false},            {"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sources.Contains(c.Address), c.Believed) << c.Address;

    for (const char* bad : {"", "127.0.0.1,", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "host.example"}) {
        TqnProxySources list;
        EXPECT_FALSE(list.Parse(bad)) << bad;
        EXPECT_TRUE(list.Empty());
    }
    ASSERT_TRUE(sources.Parse("0.0.0.0/0"));
    EXPECT_TRUE(sources.Contains("203.0.113.9"));
    // A prefix of zero bits matches any IPv4 address, but the family still has to agree.
    EXPECT_FALSE(sources.Contains("2001:db8::1"));
}

}  // namespace
}  // namespace qn
