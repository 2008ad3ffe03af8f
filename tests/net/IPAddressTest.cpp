/*
 * Checks how addresses are parsed, printed, given ports and created for a family, and how system
 * address structures are described. Most expectations compare text forms, so the printing rules
 * set out in the first test hold for the others. Error cases go through ErrorNumberOf, which turns
 * a raised socket error into its number and gives 0 if there was none.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "ErrorNumberOf.h"
#include "net/IPAddress.h"
#include "net/SocketError.h"
#include "net/SocketLibrary.h"

namespace qn {
namespace {

// Groups are printed in capitals without leading zeros. The first run of zero groups decides about
// "::": if it is a single group nothing is shortened, even with a longer run later, as in
// 2001:0:DB8:0:0:0:0:1. This differs from the usual inet_ntop form, so the two texts cannot be
// compared directly.
TEST(IPAddress, IPv6TextForm) {
    struct Case {
        const char* Input;
        const char* Text;
    } cases[] = {
        {"0:0:0:0:0:0:0:1", "::1"},
        {"fe80:0:0:0:0:0:0:1", "FE80::1"},
        {"2001:db8:0:0:0:0:0:0", "2001:DB8::"},
        {"2001:0:db8:0:0:0:0:1", "2001:0:DB8:0:0:0:0:1"},  // a single zero group stops compression
        {"::", "::"},
        {"0:0:1:0:0:0:0:0", "::1:0:0:0:0:0"},               // only the first run is compressed
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},             // a single trailing zero
        {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},             // a single leading zero
        {"abcd:ef01:2345:6789:a:b:c:d", "ABCD:EF01:2345:6789:A:B:C:D"},
        {"::ffff:1.2.3.4", "::FFFF:102:304"},
    };
    for (const auto& c : cases) {
        auto address = ParseAddress(c.Input);
        EXPECT_EQ(address->Family(), AF_INET6) << c.Input;
        EXPECT_TRUE(address->IsIpV6()) << c.Input;
        EXPECT_EQ(address->ToString(), c.Text) << c.Input;
    }
}

TEST(IPAddress, IPv4TextFormOfBothClassesAndOfSystemAddresses) {
    for (const char* text : {"0.0.0.0", "255.255.255.254", "10.1.2.3", "192.168.100.7", "1.20.100.255", "99.9.0.109"}) {
        TqnIPAddress4 v4;
        ASSERT_TRUE(v4.Parse(text)) << text;
        EXPECT_EQ(v4.ToString(), text);
        EXPECT_EQ(ParseAddress(text)->ToString(), text);

        sockaddr_storage filled{};
        auto& in = reinterpret_cast<sockaddr_in&>(filled);
        in.sin_family = AF_INET;
        // The structure holds the port in network order; DescribeSocketAddress must turn it back
        // into host order.
        in.sin_port = htons(2525);
        ASSERT_EQ(inet_pton(AF_INET, text, &in.sin_addr), 1);
        std::string described;
        int port = 0;
        DescribeSocketAddress(filled, described, port);
        EXPECT_EQ(described, text);
        EXPECT_EQ(port, 2525);
    }
}

TEST(IPAddress, DescribeSocketAddressOfIPv6AndOfOtherFamilies) {
    sockaddr_storage filled{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(filled);
    in6.sin6_family = AF_INET6;
    // The highest port shows that the value is treated as unsigned; as a signed 16-bit number it
    // would come back as -1.
    in6.sin6_port = htons(65535);
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::1:0:0:2", &in6.sin6_addr), 1);
    std::string text = "old";
    int port = 0;
    DescribeSocketAddress(filled, text, port);
    EXPECT_EQ(text, ParseAddress("fe80::1:0:0:2")->ToString());
    // Here "::" stands for three zero groups, and the later pair of zeros is written out because
    // only the first run is shortened.
    EXPECT_EQ(text, "FE80::1:0:0:2");
    EXPECT_EQ(port, 65535);

    // For a family other than the two internet ones, both outputs are cleared, so nothing from the
    // previous call remains.
    filled.ss_family = AF_UNIX;
    DescribeSocketAddress(filled, text, port);
    EXPECT_EQ(text, "");
    EXPECT_EQ(port, 0);
}

TEST(IPAddress, ParseLiteralsOfBothFamilies) {
    auto v4 = ParseAddress("127.0.0.1");
    EXPECT_EQ(v4->Family(), AF_INET);
    EXPECT_FALSE(v4->IsIpV6());
    EXPECT_EQ(v4->ToString(), "127.0.0.1");
    EXPECT_EQ(v4->AddressLength(), static_cast<int>(sizeof(sockaddr_in)));

    auto v6 = ParseAddress("::1");
    EXPECT_EQ(v6->Family(), AF_INET6);
    EXPECT_EQ(v6->ToString(), "::1");
    EXPECT_EQ(v6->AddressLength(), static_cast<int>(sizeof(sockaddr_in6)));

    // Literals only: a host name is refused as an invalid address and is not looked up.
    for (const char* bad : {"localhost", "300.1.1.1", "", "1.2.3.4.5", "::g"}) {
        EXPECT_EQ(ErrorNumberOf([&] { ParseAddress(bad); }), cSocketInvalidAddress) << bad;
    }
}

TEST(IPAddress, IPv4ClassRefusesTheNoneValue) {
    TqnIPAddress4 address;
    EXPECT_TRUE(address.Parse("10.1.2.3"));
    EXPECT_EQ(address.ToString(), "10.1.2.3");
    // This address has the same bits as INADDR_NONE, the error value of inet_addr, and the class
    // treats it as a failed parse.
    EXPECT_FALSE(address.Parse("255.255.255.255"));
    EXPECT_FALSE(address.Parse("::1"));
    EXPECT_EQ(address.Family(), 0);
}

TEST(IPAddress, WildcardAddresses) {
    // An empty host asks for the wildcard address, and only then does the switch choose the
    // family.
    EXPECT_EQ(CreateBindingAddress("", false)->ToString(), "0.0.0.0");
    EXPECT_EQ(CreateBindingAddress("", false)->Family(), AF_INET);
    EXPECT_EQ(CreateBindingAddress("", true)->ToString(), "::");
    EXPECT_EQ(CreateBindingAddress("", true)->Family(), AF_INET6);
    // The literal's own family wins over the IPv6 switch.
    EXPECT_EQ(CreateBindingAddress("127.0.0.1", true)->Family(), AF_INET);
    EXPECT_EQ(ErrorNumberOf([] { CreateBindingAddress("mail.example.com", false); }), cSocketInvalidAddress);

    TqnIPAddress4 v4;
    v4.SetAnyAddress(AF_INET);
    EXPECT_EQ(v4.ToString(), "0.0.0.0");
    EXPECT_EQ(CreateAddressForFamily(AF_INET6)->Family(), AF_INET6);
}

TEST(IPAddress, PortsAndFamilies) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto address = ParseAddress(host);
        address->SetPort(2525);
        EXPECT_EQ(address->Port(), 2525) << host;
        address->SetPort(0);
        EXPECT_EQ(address->Port(), 0) << host;
        // A negative port is refused for both families, whereas 0 is valid and stands for no fixed
        // port.
        EXPECT_EQ(ErrorNumberOf([&] { address->SetPort(-1); }), cSocketInvalidPort) << host;
    }
    TqnIPAddress4 v4;
    EXPECT_EQ(ErrorNumberOf([&] { v4.SetPort(-1); }), cSocketInvalidPort);
    EXPECT_EQ(ErrorNumberOf([&] { v4.SetFamily(AF_INET6); }), cSocketInvalidAddressFamily);

    // A fresh IPv6 object holds no address structure. The getters answer with null, 0 or an empty
    // text, but SetPort has nowhere to store the port and raises an invalid address error.
    TqnIPAddress6 empty;
    EXPECT_EQ(empty.Address(), nullptr);
    EXPECT_EQ(empty.Family(), 0);
    EXPECT_EQ(empty.Port(), 0);
    EXPECT_EQ(empty.ToString(), "");
    EXPECT_EQ(ErrorNumberOf([&] { empty.SetPort(25); }), cSocketInvalidAddress);
    EXPECT_EQ(ErrorNumberOf([&] { empty.SetFamily(AF_UNIX); }), cSocketInvalidAddressFamily);
    EXPECT_EQ(ErrorNumberOf([] { CreateAnyAddress(AF_UNIX); }), cSocketInvalidAddressFamily);
    // Needs IPv6 support on the machine that runs the tests.
    EXPECT_TRUE(IsIpV6Available());
}

TEST(IPAddress, HostName) {
    // Zero filling and passing one byte less than the size keep the name terminated even if the
    // system cuts it off.
    char expected[256] = {};
    ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
    EXPECT_EQ(GetHostName(), expected);
    EXPECT_FALSE(GetHostName().empty());
}

}  // namespace
}  // namespace qn
