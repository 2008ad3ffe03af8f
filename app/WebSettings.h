#pragma once

#include <string>

namespace qn {

// The web viewer and HTTP API of qnsmtpd: where it listens and who may use it.
struct TqnWebSettings {
    bool Enabled = false;
    // An IPv4 or IPv6 literal, or "localhost"; Port 0: any free port (the log names it).
    std::string Address;
    int Port = 0;
    // Basic authentication on every path but /healthz, with this password (any user name), or
    // the first line of PasswordFile; neither: clients on this machine only, whatever Address.
    std::string Password;
    std::string PasswordFile;
    // PEM certificate (chain may follow) and key for HTTPS; empty: those of the SMTP server
    // when it has files, plain HTTP otherwise.
    std::string CertFile;
    std::string KeyFile;
};

// "127.0.0.1:8025", "[::1]:8025", "localhost:8025": false when AText is not of that form.
bool ParseWebListenAddress(const std::string& AText, std::string& AAddress, int& APort);
// True for 127.0.0.0/8, ::1, ::ffff:127.x.x.x and "localhost".
bool IsLoopbackAddress(const std::string& AAddress);

}  // namespace qn
