/*
 * Tests whether an address belongs to a list of single addresses and networks. Both sides are
 * parsed to binary and compared by their leading bits, so different spellings of one IPv6 address
 * match. An address that does not parse is in no list, and a malformed entry is skipped without
 * ending the search.
 */
#include "server/ServerLimits.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

namespace qn {

namespace {

// An address as 16 bytes with its length (4 or 16); false when AText is no address.
bool ParseAddress(const std::string& AText, std::array<unsigned char, 16>& ABytes, int& ALength) {
    if (::inet_pton(AF_INET, AText.c_str(), ABytes.data()) == 1) {
        ALength = 4;
        return true;
    }
    if (::inet_pton(AF_INET6, AText.c_str(), ABytes.data()) == 1) {
        ALength = 16;
        return true;
    }
    return false;
}

bool PrefixMatches(const std::array<unsigned char, 16>& A, const std::array<unsigned char, 16>& B, int ABits) {
    const int whole = ABits / 8;
    // With 0 bits nothing is compared, so a /0 entry matches each address of its family.
    if (std::memcmp(A.data(), B.data(), static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = ABits % 8;
    // Also keeps a full 128-bit prefix from reading a seventeenth byte.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (A[static_cast<std::size_t>(whole)] & mask) == (B[static_cast<std::size_t>(whole)] & mask);
}

}  // namespace

bool AddressInList(const std::string& AIP, const std::vector<std::string>& AList) {
    std::array<unsigned char, 16> address{};
    int length = 0;
    if (!ParseAddress(AIP, address, length)) return false;
    for (const std::string& entry : AList) {
        const auto slash = entry.find('/');
        std::array<unsigned char, 16> network{};
        int networkLength = 0;
        // Without a slash, substr takes the whole entry. IPv4 and IPv6 never match each other.
        if (!ParseAddress(entry.substr(0, slash), network, networkLength) || networkLength != length) continue;
        // An entry without a prefix length must match in full.
        int bits = length * 8;
        if (slash != std::string::npos) {
            const char* first = entry.data() + slash + 1;
            const char* last = entry.data() + entry.size();
            const auto [end, error] = std::from_chars(first, last, bits);
            if (error != std::errc() || end != last || first == last || bits < 0 || bits > length * 8) continue;
        }
        if (PrefixMatches(address, network, bits)) return true;
    }
    return false;
}

}  // namespace qn
