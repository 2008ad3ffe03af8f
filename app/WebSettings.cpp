#include "app/WebSettings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace qn {

bool ParseWebListenAddress(const std::string& AText, std::string& AAddress, int& APort) {
    std::string host;
    std::string port;
    if (AText.starts_with("[")) {
        const auto close = AText.find("]:");
        if (close == std::string::npos) return false;
        host = AText.substr(1, close - 1);
        port = AText.substr(close + 2);
        in6_addr address6{};
        if (inet_pton(AF_INET6, host.c_str(), &address6) != 1) return false;
    } else {
        const auto colon = AText.rfind(':');
        if (colon == std::string::npos) return false;
        host = AText.substr(0, colon);
        port = AText.substr(colon + 1);
        in_addr address4{};
        if (host != "localhost" && inet_pton(AF_INET, host.c_str(), &address4) != 1) return false;
    }
    int value = -1;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535)
        return false;
    AAddress = host;
    APort = value;
    return true;
}

bool IsLoopbackAddress(const std::string& AAddress) {
    if (AAddress == "localhost") return true;
    in_addr address4{};
    if (inet_pton(AF_INET, AAddress.c_str(), &address4) == 1) return (ntohl(address4.s_addr) >> 24) == 127;
    in6_addr address6{};
    if (inet_pton(AF_INET6, AAddress.c_str(), &address6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&address6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&address6) && address6.s6_addr[12] == 127;
}

}  // namespace qn
