#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/LoopbackSocket.h"

namespace qn::test {

// A blocking loopback client with bounded waits, for talking to a server under test.
class LineClient {
public:
    // AReceiveBuffer above 0 shrinks the socket's receive buffer (set before connecting, so
    // the window stays small) to make a slow reader block the server early.
    explicit LineClient(int APort, int AReceiveBuffer = 0) {
        FSocket = ConnectLoopback(
            APort, {.ReceiveBuffer = AReceiveBuffer, .NoDelay = true, .ReceiveTimeOutSeconds = 15, .SendTimeOutSeconds = 15});
        if (FSocket < 0) throw std::runtime_error("connect failed");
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

    // Closes with a reset instead of an orderly close.
    void Reset() {
        linger hard{1, 0};
        ::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(FSocket);
        FSocket = -1;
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

}  // namespace qn::test
