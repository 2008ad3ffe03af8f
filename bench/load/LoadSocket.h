// Small blocking-socket and SMTP line helpers shared by the load tools of bench/load. Every
// call is bounded by a receive/send time-out set on the socket, so a stuck server fails a run
// instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qnload {

// Raises this process's descriptor limit to at least ACount (up to the hard limit, which root
// may raise as well).
inline void RaiseDescriptorLimit(rlim_t ACount) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= ACount) return;
    if (limit.rlim_max < ACount) limit.rlim_max = ACount;
    limit.rlim_cur = ACount;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

inline void SetTimeouts(int AFd, int ASeconds) {
    timeval tv{ASeconds, 0};
    ::setsockopt(AFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(AFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected loopback socket with TCP_NODELAY, or -1.
inline int ConnectLoopback(int APort, int ATimeoutSeconds = 30) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SetTimeouts(fd, ATimeoutSeconds);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A listening loopback socket on APort (0: any free port), or -1.
inline int ListenLoopback(int APort, int ABacklog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, ABacklog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int LocalPort(int AFd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(AFd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// One SMTP connection, plain until StartTls succeeds. Not thread-safe: one thread per object.
class SmtpLink {
public:
    SmtpLink() = default;
    SmtpLink(const SmtpLink&) = delete;
    SmtpLink& operator=(const SmtpLink&) = delete;
    ~SmtpLink() { Close(); }

    bool Connect(int APort) {
        FFd = ConnectLoopback(APort);
        return FFd >= 0;
    }
    void Adopt(int AFd) { FFd = AFd; }
    int Fd() const { return FFd; }
    SSL* Ssl() const { return FSsl; }

    // Client side of the handshake; resumes ASession when given.
    bool StartTlsClient(SSL_CTX* AContext, SSL_SESSION* ASession) {
        FSsl = SSL_new(AContext);
        SSL_set_fd(FSsl, FFd);
        if (ASession != nullptr) SSL_set_session(FSsl, ASession);
        return SSL_connect(FSsl) == 1;
    }
    bool StartTlsServer(SSL_CTX* AContext) {
        FSsl = SSL_new(AContext);
        SSL_set_fd(FSsl, FFd);
        return SSL_accept(FSsl) == 1;
    }

    bool Send(std::string_view AData) {
        while (!AData.empty()) {
            long n;
            if (FSsl != nullptr) {
                n = SSL_write(FSsl, AData.data(), static_cast<int>(AData.size()));
                if (n <= 0) return false;
            } else {
                n = ::send(FFd, AData.data(), AData.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
            }
            AData.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next line without its CR LF; false at end of stream or error.
    bool ReadLine(std::string& ALine) {
        for (;;) {
            const auto end = FBuffer.find("\r\n", FStart);
            if (end != std::string::npos) {
                ALine.assign(FBuffer, FStart, end - FStart);
                FStart = end + 2;
                if (FStart == FBuffer.size()) {
                    FBuffer.clear();
                    FStart = 0;
                }
                return true;
            }
            if (!ReadMore()) return false;
        }
    }

    // Reads a whole (possibly multi-line) reply; true when its code is ACode.
    bool Expect(const char* ACode) {
        std::string line;
        for (;;) {
            if (!ReadLine(line) || line.size() < 3) return false;
            if (line.size() == 3 || line[3] == ' ') return line.compare(0, 3, ACode) == 0;
        }
    }
    bool Command(std::string_view ALine, const char* ACode) {
        std::string line(ALine);
        line += "\r\n";
        return Send(line) && Expect(ACode);
    }
    // Bytes received but not yet taken as lines (a server reads the message body this way).
    bool ReadUntilEndOfData(std::string& AData) {
        for (;;) {
            const auto end = FBuffer.find("\r\n.\r\n", FStart == 0 ? 0 : FStart - 2);
            if (end != std::string::npos) {
                AData.assign(FBuffer, FStart, end + 2 - FStart);
                FStart = end + 5;
                if (FStart >= FBuffer.size()) {
                    FBuffer.clear();
                    FStart = 0;
                }
                return true;
            }
            if (!ReadMore()) return false;
        }
    }
    bool HasBufferedInput() const { return FStart < FBuffer.size(); }

    SSL_SESSION* TakeSession() { return FSsl != nullptr ? SSL_get1_session(FSsl) : nullptr; }
    bool Resumed() const { return FSsl != nullptr && SSL_session_reused(FSsl) == 1; }

    void Close() {
        if (FSsl != nullptr) {
            SSL_shutdown(FSsl);
            SSL_free(FSsl);
            FSsl = nullptr;
            ERR_clear_error();
        }
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
        FBuffer.clear();
        FStart = 0;
    }

private:
    // Appends what the next read brings to the buffer; false at the end of the stream or on an error.
    bool ReadMore() {
        char chunk[65536];
        for (;;) {
            long n;
            if (FSsl != nullptr) {
                n = SSL_read(FSsl, chunk, sizeof chunk);
            } else {
                n = ::recv(FFd, chunk, sizeof chunk, 0);
                if (n < 0 && errno == EINTR) continue;
            }
            if (n <= 0) return false;
            FBuffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    int FFd = -1;
    SSL* FSsl = nullptr;
    std::string FBuffer;
    std::size_t FStart = 0;
};

// A message body of ASize bytes (up to two fewer) in lines of at most 78 characters, ending in CR LF,
// with no line that starts with a dot: sent as it is, it is stored as it is.
inline std::string MakeBody(std::size_t ASize) {
    std::string body = "Subject: load\r\n\r\n";
    std::size_t line = 0;
    // Stops up to two bytes short of ASize rather than leaving a line without its CR LF.
    while (ASize - std::min(ASize, body.size()) >= 3) {
        body += static_cast<char>('a' + (line++ % 26));
        const std::size_t room = ASize - body.size();
        body.append(room > 79 ? 77 : room - 2, 'x');
        body += "\r\n";
    }
    return body;
}

// Integer option "--name value" or "--name=value" from argv, else ADefault.
inline long Option(int AArgc, char** AArgv, const char* AName, long ADefault) {
    const std::size_t length = std::strlen(AName);
    for (int i = 1; i < AArgc; ++i) {
        if (std::strncmp(AArgv[i], AName, length) != 0) continue;
        if (AArgv[i][length] == '=') return std::strtol(AArgv[i] + length + 1, nullptr, 10);
        if (AArgv[i][length] == '\0' && i + 1 < AArgc) return std::strtol(AArgv[i + 1], nullptr, 10);
    }
    return ADefault;
}
inline std::string TextOption(int AArgc, char** AArgv, const char* AName, const char* ADefault) {
    const std::size_t length = std::strlen(AName);
    for (int i = 1; i < AArgc; ++i) {
        if (std::strncmp(AArgv[i], AName, length) != 0) continue;
        if (AArgv[i][length] == '=') return AArgv[i] + length + 1;
        if (AArgv[i][length] == '\0' && i + 1 < AArgc) return AArgv[i + 1];
    }
    return ADefault;
}
inline bool Flag(int AArgc, char** AArgv, const char* AName) {
    for (int i = 1; i < AArgc; ++i)
        if (std::strcmp(AArgv[i], AName) == 0) return true;
    return false;
}

}  // namespace qnload
