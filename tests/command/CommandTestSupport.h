#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace qn::test {

// A blocking loopback client with bounded waits, for talking to a server under test.
class LineClient {
public:
    // AReceiveBuffer above 0 shrinks the socket's receive buffer (set before connecting, so
    // the window stays small) to make a slow reader block the server early.
    explicit LineClient(int APort, int AReceiveBuffer = 0) {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (FSocket < 0) throw std::runtime_error("socket failed");
        if (AReceiveBuffer > 0) ::setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof AReceiveBuffer);
        timeval timeout{15, 0};
        ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int one = 1;
        ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(APort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    ~LineClient() {
        if (FSocket >= 0) ::close(FSocket);
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    void Send(std::string_view AData) {
        while (!AData.empty()) {
            const auto n = ::send(FSocket, AData.data(), AData.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            AData.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Sends the pieces as separate reads of the server: a pause after each one.
    void SendApart(std::initializer_list<std::string_view> APieces) {
        for (auto piece : APieces) {
            Send(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
        }
    }

    // One line without its CR LF; "<closed>" when the server closed, "<timeout>" on no data.
    std::string ReadLine() {
        for (;;) {
            const auto end = FPending.find("\r\n");
            if (end != std::string::npos) {
                std::string line = FPending.substr(0, end);
                FPending.erase(0, end + 2);
                return line;
            }
            char buffer[65536];
            const auto n = ::recv(FSocket, buffer, sizeof buffer, 0);
            if (n == 0) return "<closed>";
            if (n < 0) return "<timeout>";
            FPending.append(buffer, static_cast<size_t>(n));
        }
    }

    // True when the server closes the connection within the receive time-out, with no
    // further bytes.
    bool WaitClosed() {
        char c;
        return FPending.empty() && ::recv(FSocket, &c, 1, 0) == 0;
    }

private:
    int FSocket = -1;
    std::string FPending;
};

// A port that was free a moment ago on the loopback address.
inline int FindFreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

}  // namespace qn::test
