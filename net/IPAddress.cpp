/*
 * Holds socket addresses in two forms, a plain sockaddr_in and a getaddrinfo result that can carry
 * either family, and turns them into text and back. The factory functions choose the form: the
 * getaddrinfo one when IPv6 is available, the plain one otherwise. An address gets its family from
 * Parse, SetFamily or SetAnyAddress, and only then its port, because each of those replaces the
 * whole structure. Errors in the caller's input raise socket errors, while Parse just returns
 * false.
 */
#include "net/IPAddress.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "net/SocketError.h"
#include "net/SocketLibrary.h"

namespace qn {
namespace {

std::string FormatIPv4(const in_addr& AAddress) {
    // The dotted form of inet_ntoa, written here: its buffer is not thread-safe, and
    // inet_ntop formats through sprintf, a noticeable part of accepting a client.
    unsigned char bytes[4];
    // s_addr is kept in network byte order, so its bytes in memory already stand in the order they
    // are printed.
    std::memcpy(bytes, &AAddress.s_addr, sizeof bytes);
    char text[INET_ADDRSTRLEN];
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text[length++] = '.';
        const unsigned value = bytes[i];
        if (value >= 100) text[length++] = static_cast<char>('0' + value / 100);
        // The tens digit is tested on the whole value, so inner zeros survive: 105 gives 1, then
        // 105 / 10 % 10 = 0, then 5.
        if (value >= 10) text[length++] = static_cast<char>('0' + value / 10 % 10);
        text[length++] = static_cast<char>('0' + value % 10);
    }
    return std::string(text, length);
}

void AppendHex(std::string& AResult, unsigned AGroup) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Four places are enough for a 16-bit group. Digits come out lowest first and are appended in
    // reverse: 0x0DB8 fills the buffer with 8, B, D and yields "DB8". The do loop runs at least
    // once, so a zero group still gives "0".
    char buffer[4];
    int n = 0;
    do {
        buffer[n++] = kDigits[AGroup & 0xF];
        AGroup >>= 4;
    } while (AGroup != 0);
    while (n > 0) AResult += buffer[--n];
}

}  // namespace

void TqnIPAddress::SetPort(int APort) {
    if (APort < 0) RaiseSocketError(cSocketInvalidPort);
}

// ---------------------------------------------------------------------------------------------

int TqnIPAddress4::Port() const { return ntohs(FAddress.sin_port); }

void TqnIPAddress4::Clear() { std::memset(&FAddress, 0, sizeof FAddress); }

bool TqnIPAddress4::Parse(const std::string& AHost) {
    Clear();
    // inet_addr also takes shortened forms, such as "127.1" for 127.0.0.1. On failure the object
    // stays cleared, with family 0.
    in_addr_t value = inet_addr(AHost.c_str());
    if (value == INADDR_NONE) return false;
    FAddress.sin_family = AF_INET;
    FAddress.sin_addr.s_addr = value;
    return true;
}

void TqnIPAddress4::SetFamily(int AFamily) {
    if (AFamily != AF_INET) RaiseSocketError(cSocketInvalidAddressFamily);
    // This wipes the port as well, so SetPort has to come after SetFamily or SetAnyAddress.
    Clear();
    FAddress.sin_family = AF_INET;
}

void TqnIPAddress4::SetAnyAddress(int AFamily) {
    SetFamily(AFamily);
    FAddress.sin_addr.s_addr = htonl(INADDR_ANY);
}

void TqnIPAddress4::SetPort(int APort) {
    TqnIPAddress::SetPort(APort);
    FAddress.sin_port = htons(static_cast<uint16_t>(APort));
}

std::string TqnIPAddress4::ToString() const { return FormatIPv4(FAddress.sin_addr); }

// ---------------------------------------------------------------------------------------------

TqnIPAddress6::~TqnIPAddress6() { Clear(); }

bool TqnIPAddress6::IsIpV6() const { return Family() == AF_INET6; }

sockaddr* TqnIPAddress6::Address() { return FInfo ? FInfo->ai_addr : nullptr; }

int TqnIPAddress6::Family() const { return FInfo ? FInfo->ai_family : 0; }

int TqnIPAddress6::AddressLength() const { return FInfo ? static_cast<int>(FInfo->ai_addrlen) : 0; }

int TqnIPAddress6::Port() const {
    if (!FInfo || !FInfo->ai_addr) return 0;
    if (FInfo->ai_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(FInfo->ai_addr)->sin_port);
    if (FInfo->ai_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(FInfo->ai_addr)->sin6_port);
    return 0;
}

void TqnIPAddress6::Clear() {
    if (FInfo) {
        freeaddrinfo(FInfo);
        // Parse and the destructor both come through here; the null pointer keeps the list from
        // being freed twice.
        FInfo = nullptr;
    }
}

bool TqnIPAddress6::Parse(const std::string& AHost) {
    Clear();
    // Without IPv6 even an IPv4 literal is refused here, and ParseAddress then turns to
    // TqnIPAddress4.
    if (!IsIpV6Available()) return false;
    addrinfo hints{};
    // AI_NUMERICHOST keeps getaddrinfo from looking names up, so the call does not wait for a name
    // server. AF_UNSPEC lets the literal itself decide the family.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* info = nullptr;
    if (getaddrinfo(AHost.c_str(), nullptr, &hints, &info) != 0) return false;
    FInfo = info;
    return true;
}

void TqnIPAddress6::SetFamily(int AFamily) {
    if (AFamily != AF_INET && AFamily != AF_INET6) RaiseSocketError(cSocketInvalidAddressFamily);
    // Going through Parse gives FInfo a list that freeaddrinfo can release, with an address
    // structure of the right size for the family.
    if (!Parse(AFamily == AF_INET6 ? "::" : "0.0.0.0")) RaiseSocketError(cSocketInvalidAddress);
}

void TqnIPAddress6::SetAnyAddress(int AFamily) {
    SetFamily(AFamily);
    if (AFamily == AF_INET) reinterpret_cast<sockaddr_in*>(FInfo->ai_addr)->sin_addr.s_addr = htonl(INADDR_ANY);
}

void TqnIPAddress6::SetPort(int APort) {
    TqnIPAddress::SetPort(APort);
    int family = Family();
    // An object that has not been parsed reports family 0 and ends here, before FInfo is
    // dereferenced below.
    if (family != AF_INET && family != AF_INET6) RaiseSocketError(cSocketInvalidAddress);
    auto port = htons(static_cast<uint16_t>(APort));
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in*>(FInfo->ai_addr)->sin_port = port;
    else
        reinterpret_cast<sockaddr_in6*>(FInfo->ai_addr)->sin6_port = port;
}

std::string TqnIPAddress6::ToString() const {
    if (!FInfo || !FInfo->ai_addr) return {};
    if (FInfo->ai_family == AF_INET) return FormatIPv4(reinterpret_cast<const sockaddr_in*>(FInfo->ai_addr)->sin_addr);
    if (FInfo->ai_family == AF_INET6) {
        unsigned char bytes[16];
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6*>(FInfo->ai_addr)->sin6_addr, sizeof bytes);
        return FormatIPv6Address(bytes);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

std::string FormatIPv6Address(const unsigned char (&ABytes)[16]) {
    std::string result;
    // Zero groups are only counted at first and written once the next non-zero group shows how
    // long the run was. For 2001:DB8:0:0:1:0:0:1 the count reaches 2, the group 1 turns it into
    // "::" and sets -1, and the later zeros are written singly, giving "2001:DB8::1:0:0:1".
    int zeros = 0;  // zero groups not yet written; -1: no later run may be compressed
    for (int i = 0; i < 8; ++i) {
        // The first byte of each pair is the high one: 0x0D and 0xB8 make 0x0DB8.
        unsigned group = (static_cast<unsigned>(ABytes[2 * i]) << 8) | ABytes[2 * i + 1];
        if (zeros >= 0 && group == 0) {
            ++zeros;
            continue;
        }
        if (zeros == 1) {
            if (!result.empty()) result += ':';
            // The colon after the zero is the separator for the group appended below, so none is
            // added there.
            result += "0:";
            zeros = -1;
        } else if (zeros >= 2) {
            result += "::";
            zeros = -1;
        } else if (!result.empty()) {
            result += ':';
        }
        AppendHex(result, group);
    }
    // A run that reaches the last group has no non-zero group after it to write it out. Eight zero
    // groups end here as "::", and 1 followed by seven zeros as "1::".
    if (zeros == 1) {
        if (!result.empty()) result += ':';
        result += '0';
    } else if (zeros >= 2) {
        result += "::";
    }
    return result;
}

void DescribeSocketAddress(const sockaddr_storage& AAddress, std::string& AText, int& APort) {
    if (AAddress.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(AAddress);
        AText = FormatIPv4(address.sin_addr);
        APort = ntohs(address.sin_port);
    } else if (AAddress.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(AAddress);
        unsigned char bytes[16];
        std::memcpy(bytes, &address.sin6_addr, sizeof bytes);
        AText = FormatIPv6Address(bytes);
        APort = ntohs(address.sin6_port);
    } else {
        AText.clear();
        APort = 0;
    }
}

std::unique_ptr<TqnIPAddress> CreateAddressForFamily(int AFamily) {
    std::unique_ptr<TqnIPAddress> address;
    // TqnIPAddress6 serves AF_INET too, so the choice depends on the system and not on AFamily.
    // Without IPv6, asking for AF_INET6 raises an error in TqnIPAddress4::SetFamily.
    if (IsIpV6Available())
        address = std::make_unique<TqnIPAddress6>();
    else
        address = std::make_unique<TqnIPAddress4>();
    address->SetFamily(AFamily);
    return address;
}

std::unique_ptr<TqnIPAddress> CreateAnyAddress(int AFamily) {
    std::unique_ptr<TqnIPAddress> address;
    if (IsIpV6Available())
        address = std::make_unique<TqnIPAddress6>();
    else
        address = std::make_unique<TqnIPAddress4>();
    address->SetAnyAddress(AFamily);
    return address;
}

std::unique_ptr<TqnIPAddress> ParseAddress(const std::string& AHost) {
    auto address6 = std::make_unique<TqnIPAddress6>();
    // With IPv6 available this accepts IPv4 literals as well; the IPv4 class below is the
    // fallback.
    if (address6->Parse(AHost)) return address6;
    auto address4 = std::make_unique<TqnIPAddress4>();
    if (address4->Parse(AHost)) return address4;
    RaiseSocketError(cSocketInvalidAddress);
}

std::unique_ptr<TqnIPAddress> CreateBindingAddress(const std::string& AHost, bool AUseIpV6) {
    if (AHost.empty()) return CreateAnyAddress(AUseIpV6 ? AF_INET6 : AF_INET);
    return ParseAddress(AHost);
}

std::string GetHostName() {
    // The buffer starts zeroed and gethostname is told one byte less, so the last byte stays zero
    // and ends even a name that fills the rest.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

}  // namespace qn
