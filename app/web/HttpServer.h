#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace qn::web {

// A response body that is produced over time (server-sent events).
//
// Threads: Read runs on the HTTP server's threads; the producer calls the wake-up that Read was
// handed from any thread. The implementation guards its state with a lock of its own and must
// call AWait, if at all, under that lock.
class TqnHttpStream {
public:
    virtual ~TqnHttpStream() = default;
    // Copies at most ASize bytes into ABuffer and returns their number; -1 when the body has
    // ended. When nothing is ready it calls AWait (the connection then waits) and returns 0;
    // it must then call the wake-up passed to Attach once more is ready or the body ends.
    virtual long Read(char* ABuffer, std::size_t ASize, const std::function<void()>& AWait) = 0;
    // Before the first Read: how to wake a waiting connection. Detach: never again (the
    // connection is gone); called under no lock of the server.
    virtual void Attach(std::function<void()> AWake) = 0;
    virtual void Detach() = 0;
};

struct TqnHttpRequest {
    std::string Method;  // HEAD comes as GET; the server leaves the body out
    std::string Path;    // percent-decoded
    std::map<std::string, std::string> Query;
    std::map<std::string, std::string> Headers;  // names in lower case
    std::string PeerAddress;
    bool PeerIsLoopback = false;
    // From an "Authorization: Basic" header.
    std::optional<std::pair<std::string, std::string>> BasicAuth;

    std::string Header(const std::string& ALowerName) const;
};

// Owns a file descriptor.
class TqnOwnedFd {
public:
    explicit TqnOwnedFd(int AFd = -1) : FFd(AFd) {}
    ~TqnOwnedFd();
    TqnOwnedFd(TqnOwnedFd&& AOther) noexcept : FFd(AOther.Release()) {}
    TqnOwnedFd& operator=(TqnOwnedFd&& AOther) noexcept;
    int Get() const { return FFd; }
    int Release() {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }

private:
    int FFd;
};

struct TqnHttpResponse {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // A file sent as it is (instead of Body) and its size.
    std::shared_ptr<TqnOwnedFd> File;
    std::uint64_t FileSize = 0;
    // A body produced over time (instead of Body).
    std::shared_ptr<TqnHttpStream> Stream;

    static TqnHttpResponse Text(int AStatus, std::string AContentType, std::string ABody);
};

using TqnHttpHandler = std::function<TqnHttpResponse(const TqnHttpRequest& ARequest)>;

struct TqnHttpServerConfig {
    std::string Address;  // IPv4 or IPv6 literal, or "localhost"
    int Port = 0;         // 0: any free port
    // PEM certificate (chain may follow) and key: HTTPS; both empty: plain HTTP.
    std::string CertificatePem;
    std::string KeyPem;
    // Threads that run the handler; the sockets have one thread of their own.
    int Threads = 4;
    int MaxConnections = 256;
    int IdleTimeoutSeconds = 60;
};

// An HTTP/1.1 server (libmicrohttpd) that hands each request to one handler.
//
// Threads: Start and Stop on the owner's thread. One thread of libmicrohttpd runs every socket
// and never waits for a handler: a request's connection is suspended while a worker of
// FWorkers runs the handler (a search through many messages may take seconds), and resumed
// with the answer. Stop waits for the handlers that run.
class TqnHttpServer {
public:
    explicit TqnHttpServer(TqnHttpHandler AHandler);
    ~TqnHttpServer();
    TqnHttpServer(const TqnHttpServer&) = delete;
    TqnHttpServer& operator=(const TqnHttpServer&) = delete;

    // Raises EqnException when the address cannot be used, the port is taken or TLS is asked
    // for and unavailable.
    void Start(const TqnHttpServerConfig& AConfig);
    // Call after every stream has been ended (a waiting connection would stall the stop).
    void Stop();
    // The port listened on (the chosen one when Start was given 0).
    int Port() const { return FPort; }
    bool Secure() const { return FSecure; }

    class TqnWorkers;

private:
    struct TqnDaemonDeleter {
        void operator()(MHD_Daemon* ADaemon) const;
    };

    std::unique_ptr<TqnWorkers> FWorkers;  // holds the handler
    std::unique_ptr<MHD_Daemon, TqnDaemonDeleter> FDaemon;
    // MHD keeps pointers to the PEM texts while it runs.
    std::string FCertificatePem;
    std::string FKeyPem;
    int FPort = 0;
    bool FSecure = false;
};

}  // namespace qn::web
