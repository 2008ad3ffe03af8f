/*
 * Decodes a PROXY protocol header at the start of received bytes and tests whether a peer address
 * falls within a configured list. ParseProxyHeader picks the text or binary parser from the
 * leading bytes; both parsers fill a local header and copy it out only on success, so the caller's
 * header stays untouched for incomplete or invalid data. The parsers keep nothing between calls,
 * so the caller passes the data again from its first byte once more has arrived. TqnProxySources
 * turns list entries and peer addresses into raw bytes with the same function, which makes the
 * comparison independent of spelling.
 */
#include "net/ProxyHeader.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

namespace qn {

namespace {

constexpr std::size_t kMaxTextLength = 107;  // "PROXY" line with CR LF, as the protocol limits it
constexpr std::size_t kMaxBinaryLength = 4096;
// The fifth byte is a NUL, so the length is given separately; read as a C string, the signature
// would end after four bytes.
constexpr char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr std::size_t kSignatureLength = 12;

// AText as an address of AFamily in its canonical text form; false when it is not one.
bool CanonicalAddress(const std::string& AText, int AFamily, std::string& AOut) {
    // Sixteen bytes hold either family, and INET6_ADDRSTRLEN is enough for IPv4 text too. Going to
    // bytes and back leaves one spelling per address: 2001:DB8:0:0::1 becomes 2001:db8::1.
    unsigned char bytes[16];
    if (inet_pton(AFamily, AText.c_str(), bytes) != 1) return false;
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AFamily, bytes, text, sizeof text)) return false;
    AOut = text;
    return true;
}

bool BinaryAddress(const unsigned char* ABytes, int AFamily, std::string& AOut) {
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AFamily, ABytes, text, sizeof text)) return false;
    AOut = text;
    return true;
}

// 0 to 65535 in decimal, no sign, no leading zero (except "0" itself).
bool ParsePort(std::string_view AText, int& APort) {
    // At most five digits keep the number below 100000, so it fits an int and the last comparison
    // catches 65536 to 99999. Prefix lengths in TqnProxySources::Parse pass through here too, so
    // "/08" is refused.
    if (AText.empty() || AText.size() > 5 || (AText.size() > 1 && AText[0] == '0')) return false;
    for (const char c : AText)
        if (c < '0' || c > '9') return false;
    const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), APort);
    return error == std::errc() && end == AText.data() + AText.size() && APort <= 65535;
}

// Two spaces in a row, or one at the end, give an empty word, so a TCP4 or TCP6 line spaced that
// way fails the six-word test in ParseText.
std::vector<std::string_view> SplitSpaces(std::string_view AText) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= AText.size()) {
        const auto space = AText.find(' ', start);
        words.push_back(AText.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return words;
}

TqnProxyParseStatus ParseText(std::string_view AData, TqnProxyHeader& AHeader) {
    const auto end = AData.find("\r\n");
    const auto lineFeed = AData.find('\n');
    if (lineFeed != std::string_view::npos && (end == std::string_view::npos || lineFeed < end + 1))
        return TqnProxyParseStatus::psInvalid;  // a bare LF ends no header line
    // With 106 bytes ending in CR, one LF can still complete the line; at 107 bytes without CR LF
    // no valid line is possible and waiting ends.
    if (end == std::string_view::npos)
        return AData.size() < kMaxTextLength ? TqnProxyParseStatus::psIncomplete : TqnProxyParseStatus::psInvalid;
    if (end + 2 > kMaxTextLength) return TqnProxyParseStatus::psInvalid;
    const auto words = SplitSpaces(AData.substr(0, end));
    TqnProxyHeader header;
    header.Version = 1;
    header.Length = end + 2;
    if (words.size() >= 2 && words[1] == "UNKNOWN") {
        header.Local = true;  // the rest of the line is ignored
    } else {
        if (words.size() != 6) return TqnProxyParseStatus::psInvalid;
        int family = 0;
        if (words[1] == "TCP4") family = AF_INET;
        else if (words[1] == "TCP6") family = AF_INET6;
        else return TqnProxyParseStatus::psInvalid;
        if (!CanonicalAddress(std::string(words[2]), family, header.SourceIP) ||
            !CanonicalAddress(std::string(words[3]), family, header.DestIP) ||
            !ParsePort(words[4], header.SourcePort) || !ParsePort(words[5], header.DestPort))
            return TqnProxyParseStatus::psInvalid;
    }
    AHeader = header;
    return TqnProxyParseStatus::psComplete;
}

TqnProxyParseStatus ParseBinary(std::string_view AData, TqnProxyHeader& AHeader) {
    // The fixed part takes 16 bytes: 12 of signature, one for version and command, one for family
    // and transport, and two for the length of the rest.
    if (AData.size() < 16) return TqnProxyParseStatus::psIncomplete;
    const auto* bytes = reinterpret_cast<const unsigned char*>(AData.data());
    const unsigned version = bytes[12] >> 4;
    const unsigned command = bytes[12] & 0x0f;
    const unsigned family = bytes[13] >> 4;
    const unsigned protocol = bytes[13] & 0x0f;
    // The length is big-endian and excludes the fixed part: bytes 0x00 0x0C give 16 + 12 = 28.
    const std::size_t length = 16 + ((std::size_t(bytes[14]) << 8) | bytes[15]);
    // Checked before waiting for the full length, so a header that is wrong or too long is refused
    // after 16 bytes instead of being collected first.
    if (version != 2 || command > 1 || length > kMaxBinaryLength) return TqnProxyParseStatus::psInvalid;
    if (AData.size() < length) return TqnProxyParseStatus::psIncomplete;

    TqnProxyHeader header;
    header.Version = 2;
    header.Length = length;
    const unsigned char* address = bytes + 16;
    const std::size_t addressLength = length - 16;
    if (command == 0) {
        header.Local = true;  // LOCAL: whatever follows is ignored
    } else if (family == 1 || family == 2) {
        // TCP over IPv4 or IPv6 (a UDP or unspecified transport is no client of this server).
        const std::size_t ipLength = family == 1 ? 4 : 16;
        // Two addresses and two ports take 12 bytes for IPv4 and 36 for IPv6. A longer block is
        // accepted: the surplus is not read, but Length covers it, so the data after the header is
        // still found.
        if (protocol != 1 || addressLength < 2 * ipLength + 4) return TqnProxyParseStatus::psInvalid;
        const int af = family == 1 ? AF_INET : AF_INET6;
        if (!BinaryAddress(address, af, header.SourceIP) || !BinaryAddress(address + ipLength, af, header.DestIP))
            return TqnProxyParseStatus::psInvalid;
        // Ports are big-endian as well: 0x01 0xBB gives 256 + 187 = 443.
        header.SourcePort = (address[2 * ipLength] << 8) | address[2 * ipLength + 1];
        header.DestPort = (address[2 * ipLength + 2] << 8) | address[2 * ipLength + 3];
    } else if (family == 0) {
        header.Local = true;  // UNSPEC: the balancer does not know the client's address
    } else {
        return TqnProxyParseStatus::psInvalid;  // AF_UNIX and unknown families
    }
    AHeader = header;
    return TqnProxyParseStatus::psComplete;
}

// AText ("a.b.c.d", "x::y", "::ffff:a.b.c.d") as 4 or 16 bytes.
bool AddressBytes(const std::string& AText, std::vector<unsigned char>& ABytes) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, AText.c_str(), bytes.data()) == 1) {
        ABytes.assign(bytes.begin(), bytes.begin() + 4);
        return true;
    }
    if (inet_pton(AF_INET6, AText.c_str(), bytes.data()) != 1) return false;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0) ABytes.assign(bytes.begin() + 12, bytes.end());
    else ABytes.assign(bytes.begin(), bytes.end());
    return true;
}

}  // namespace

TqnProxyParseStatus ParseProxyHeader(std::string_view AData, TqnProxyHeader& AHeader) {
    constexpr std::string_view text = "PROXY ";
    const std::string_view signature(kSignature, kSignatureLength);
    // Compares only as many bytes as have arrived: "PRO" or empty data is incomplete, while a
    // differing byte rules the form out at once. The signature test below works the same way.
    if (AData.substr(0, text.size()) == text.substr(0, std::min(text.size(), AData.size()))) {
        if (AData.size() < text.size()) return TqnProxyParseStatus::psIncomplete;
        return ParseText(AData, AHeader);
    }
    if (AData.substr(0, signature.size()) == signature.substr(0, std::min(signature.size(), AData.size()))) {
        if (AData.size() < signature.size()) return TqnProxyParseStatus::psIncomplete;
        return ParseBinary(AData, AHeader);
    }
    return TqnProxyParseStatus::psInvalid;
}

bool TqnProxySources::Parse(const std::string& AList) {
    std::vector<TqnEntry> entries;
    std::string_view rest = AList;
    for (bool more = !rest.empty(); more;) {
        const auto comma = rest.find(',');
        std::string item(rest.substr(0, comma));
        // A comma promises another item, so a trailing one leads to a further round with an empty
        // item, and the list is refused.
        more = comma != std::string_view::npos;
        rest = more ? rest.substr(comma + 1) : std::string_view();
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (item.empty()) return false;
        TqnEntry entry;
        const auto slash = item.find('/');
        if (!AddressBytes(item.substr(0, slash), entry.Bytes)) return false;
        // The limit follows the stored bytes, 32 or 128 bits. A mapped IPv6 entry is stored as
        // IPv4, so its prefix must also be 0 to 32.
        const int maxBits = static_cast<int>(entry.Bytes.size() * 8);
        entry.PrefixBits = maxBits;
        if (slash != std::string::npos && !ParsePort(std::string_view(item).substr(slash + 1), entry.PrefixBits))
            return false;
        if (entry.PrefixBits > maxBits) return false;
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) return false;
    FEntries = std::move(entries);
    return true;
}

bool TqnProxySources::Contains(const std::string& AAddress) const {
    std::vector<unsigned char> bytes;
    if (!AddressBytes(AAddress, bytes)) return false;
    for (const auto& entry : FEntries) {
        if (entry.Bytes.size() != bytes.size()) continue;
        const int full = entry.PrefixBits / 8;
        const int rest = entry.PrefixBits % 8;
        if (std::memcmp(entry.Bytes.data(), bytes.data(), full) != 0) continue;
        // Returning here also keeps the index below in range: a /32 entry has full = 4 but only
        // bytes 0 to 3. A /0 entry compares nothing and matches every address of its family.
        if (rest == 0) return true;
        const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
        if ((entry.Bytes[full] & mask) == (bytes[full] & mask)) return true;
    }
    return false;
}

}  // namespace qn
