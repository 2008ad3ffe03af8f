#include "app/web/HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "app/WebSettings.h"
#include "platform/Exception.h"

namespace qn::web {

// The threads that run the handler. FLock guards FJobs, FRunning and FStopping.
class TqnHttpServer::TqnWorkers {
public:
    explicit TqnWorkers(TqnHttpHandler AHandler) : Handler(std::move(AHandler)) {}
    ~TqnWorkers() { Stop(); }

    void Start(int AThreads) {
        {
            std::lock_guard lock(FLock);
            FStopping = false;
        }
        for (int i = 0; i < AThreads; ++i) FThreads.emplace_back([this] { Run(); });
    }

    // Runs AJob on a worker after ASuspend (which must make the job's completion safe to
    // report); false, with neither called, once the workers are stopping.
    bool Post(const std::function<void()>& ASuspend, std::function<void()> AJob) {
        {
            std::lock_guard lock(FLock);
            if (FStopping) return false;
            // Under the lock: no worker can take the job before the connection is suspended.
            ASuspend();
            FJobs.push_back(std::move(AJob));
        }
        FWake.notify_one();
        return true;
    }

    // Lets the queued and running jobs finish, then ends the threads.
    void Stop() {
        {
            std::lock_guard lock(FLock);
            FStopping = true;
        }
        FWake.notify_all();
        for (auto& thread : FThreads) thread.join();
        FThreads.clear();
    }

    const TqnHttpHandler Handler;

private:
    void Run() {
        std::unique_lock lock(FLock);
        for (;;) {
            FWake.wait(lock, [this] { return FStopping || !FJobs.empty(); });
            if (FJobs.empty()) return;  // stopping, and nothing left to answer
            std::function<void()> job = std::move(FJobs.front());
            FJobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::function<void()>> FJobs;
    bool FStopping = false;
    std::vector<std::thread> FThreads;
};

namespace {

// One request: its answer, made by a worker while the connection is suspended. Owned by
// libmicrohttpd's request slot; freed when the request completes, which cannot happen while
// the connection is suspended.
struct TqnRequestState {
    bool Started = false;
    std::atomic<bool> Ready{false};
    TqnHttpResponse Response;
};

void RequestCompleted(void*, MHD_Connection*, void** ARequestState, MHD_RequestTerminationCode) {
    std::unique_ptr<TqnRequestState> state(static_cast<TqnRequestState*>(*ARequestState));
    *ARequestState = nullptr;
}

struct TqnStreamContext {
    std::shared_ptr<TqnHttpStream> Stream;
    MHD_Connection* Connection = nullptr;
};

ssize_t ReadStream(void* AContext, std::uint64_t, char* ABuffer, std::size_t ASize) {
    auto* context = static_cast<TqnStreamContext*>(AContext);
    MHD_Connection* connection = context->Connection;
    const long got = context->Stream->Read(ABuffer, ASize, [connection] { MHD_suspend_connection(connection); });
    return got < 0 ? MHD_CONTENT_READER_END_OF_STREAM : static_cast<ssize_t>(got);
}

void FreeStream(void* AContext) {
    std::unique_ptr<TqnStreamContext> context(static_cast<TqnStreamContext*>(AContext));
    context->Stream->Detach();
}

enum MHD_Result CollectValue(void* AMap, enum MHD_ValueKind, const char* AKey, const char* AValue) {
    auto& map = *static_cast<std::map<std::string, std::string>*>(AMap);
    if (AKey) map.emplace(AKey, AValue ? AValue : "");
    return MHD_YES;
}

enum MHD_Result CollectHeader(void* AMap, enum MHD_ValueKind, const char* AKey, const char* AValue) {
    if (!AKey) return MHD_YES;
    std::string name(AKey);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static_cast<std::map<std::string, std::string>*>(AMap)->emplace(std::move(name), AValue ? AValue : "");
    return MHD_YES;
}

std::string PeerAddress(MHD_Connection* AConnection, bool& ALoopback) {
    ALoopback = false;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(AConnection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (info->client_addr->sa_family == AF_INET) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(info->client_addr);
        inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    } else if (info->client_addr->sa_family == AF_INET6) {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(info->client_addr);
        inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
    }
    ALoopback = IsLoopbackAddress(text);
    return text;
}

struct TqnMhdFree {
    void operator()(char* AText) const { MHD_free(AText); }
};

TqnHttpRequest MakeRequest(MHD_Connection* AConnection, const char* AUrl, const char* AMethod) {
    TqnHttpRequest request;
    request.Method = AMethod ? AMethod : "";
    if (request.Method == "HEAD") request.Method = "GET";
    request.Path = AUrl ? AUrl : "";
    MHD_get_connection_values(AConnection, MHD_GET_ARGUMENT_KIND, CollectValue, &request.Query);
    MHD_get_connection_values(AConnection, MHD_HEADER_KIND, CollectHeader, &request.Headers);
    request.PeerAddress = PeerAddress(AConnection, request.PeerIsLoopback);
    char* password = nullptr;
    std::unique_ptr<char, TqnMhdFree> user(MHD_basic_auth_get_username_password(AConnection, &password));
    std::unique_ptr<char, TqnMhdFree> ownedPassword(password);
    if (user) request.BasicAuth.emplace(user.get(), ownedPassword ? ownedPassword.get() : "");
    return request;
}

MHD_Response* MakeResponse(TqnHttpResponse& AResponse, MHD_Connection* AConnection) {
    if (AResponse.Stream) {
        auto context = std::make_unique<TqnStreamContext>();
        context->Stream = AResponse.Stream;
        context->Connection = AConnection;
        MHD_Response* response =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, ReadStream, context.get(), FreeStream);
        if (!response) return nullptr;
        MHD_Connection* connection = AConnection;
        AResponse.Stream->Attach([connection] { MHD_resume_connection(connection); });
        context.release();  // the response owns it now: FreeStream
        return response;
    }
    if (AResponse.File && AResponse.File->Get() >= 0)
        return MHD_create_response_from_fd64(AResponse.FileSize, AResponse.File->Release());
    return MHD_create_response_from_buffer(AResponse.Body.size(), AResponse.Body.data(), MHD_RESPMEM_MUST_COPY);
}

enum MHD_Result Queue(MHD_Connection* AConnection, TqnHttpResponse& AResponse) {
    MHD_Response* made = MakeResponse(AResponse, AConnection);
    if (!made) return MHD_NO;
    for (const auto& [name, value] : AResponse.Headers) MHD_add_response_header(made, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(AConnection, static_cast<unsigned>(AResponse.Status), made);
    MHD_destroy_response(made);
    return queued;
}

// libmicrohttpd calls this when the headers are in, for each piece of a body, when the request
// is complete, and once more after the connection is resumed.
enum MHD_Result Access(void* AWorkers, MHD_Connection* AConnection, const char* AUrl, const char* AMethod,
                       const char*, const char*, std::size_t* AUploadSize, void** ARequestState) {
    if (*ARequestState == nullptr) {
        *ARequestState = std::make_unique<TqnRequestState>().release();  // RequestCompleted frees it
        return MHD_YES;
    }
    // No route takes a body: whatever comes is read and dropped.
    if (*AUploadSize != 0) {
        *AUploadSize = 0;
        return MHD_YES;
    }
    auto* state = static_cast<TqnRequestState*>(*ARequestState);
    if (state->Ready.load(std::memory_order_acquire)) return Queue(AConnection, state->Response);
    if (state->Started) return MHD_YES;
    state->Started = true;
    auto& workers = *static_cast<TqnHttpServer::TqnWorkers*>(AWorkers);
    auto job = [&workers, state, AConnection, request = MakeRequest(AConnection, AUrl, AMethod)] {
        try {
            state->Response = workers.Handler(request);
        } catch (const std::exception& E) {
            state->Response =
                TqnHttpResponse::Text(500, "text/plain; charset=utf-8", std::string("Internal error: ") + E.what() + "\n");
        }
        state->Ready.store(true, std::memory_order_release);
        MHD_resume_connection(AConnection);  // the last touch: the request may complete at once
    };
    if (workers.Post([AConnection] { MHD_suspend_connection(AConnection); }, std::move(job))) return MHD_YES;
    TqnHttpResponse stopping = TqnHttpResponse::Text(503, "text/plain; charset=utf-8", "Stopping\n");
    return Queue(AConnection, stopping);
}

}  // namespace

std::string TqnHttpRequest::Header(const std::string& ALowerName) const {
    const auto found = Headers.find(ALowerName);
    return found == Headers.end() ? std::string() : found->second;
}

TqnOwnedFd::~TqnOwnedFd() {
    if (FFd >= 0) ::close(FFd);
}

TqnOwnedFd& TqnOwnedFd::operator=(TqnOwnedFd&& AOther) noexcept {
    if (this != &AOther) {
        if (FFd >= 0) ::close(FFd);
        FFd = AOther.Release();
    }
    return *this;
}

TqnHttpResponse TqnHttpResponse::Text(int AStatus, std::string AContentType, std::string ABody) {
    TqnHttpResponse response;
    response.Status = AStatus;
    response.Headers.emplace_back("Content-Type", std::move(AContentType));
    response.Body = std::move(ABody);
    return response;
}

void TqnHttpServer::TqnDaemonDeleter::operator()(MHD_Daemon* ADaemon) const { MHD_stop_daemon(ADaemon); }

TqnHttpServer::TqnHttpServer(TqnHttpHandler AHandler) : FWorkers(std::make_unique<TqnWorkers>(std::move(AHandler))) {}

TqnHttpServer::~TqnHttpServer() { Stop(); }

void TqnHttpServer::Start(const TqnHttpServerConfig& AConfig) {
    if (FDaemon) throw EqnException("The HTTP server is already started");
    sockaddr_storage storage{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    const std::string host = AConfig.Address == "localhost" ? "127.0.0.1" : AConfig.Address;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(AConfig.Port));
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage); inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(AConfig.Port));
        flags |= MHD_USE_IPv6;
    } else {
        throw EqnException("Invalid HTTP address " + AConfig.Address);
    }
    const bool secure = !AConfig.CertificatePem.empty() || !AConfig.KeyPem.empty();
    if (secure) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
            throw EqnException("This libmicrohttpd has no TLS support: HTTPS is not available");
        flags |= MHD_USE_TLS;
    }
    FCertificatePem = AConfig.CertificatePem;
    FKeyPem = AConfig.KeyPem;
    errno = 0;
    MHD_Daemon* daemon = nullptr;
    const auto port = static_cast<std::uint16_t>(AConfig.Port);
    const auto connections = static_cast<unsigned>(std::max(1, AConfig.MaxConnections));
    const auto timeout = static_cast<unsigned>(std::max(0, AConfig.IdleTimeoutSeconds));
    FWorkers->Start(std::max(1, AConfig.Threads));
    if (secure) {
        daemon = MHD_start_daemon(flags, port, nullptr, nullptr, Access, FWorkers.get(), MHD_OPTION_SOCK_ADDR, &storage,
                                  MHD_OPTION_NOTIFY_COMPLETED, RequestCompleted, nullptr, MHD_OPTION_CONNECTION_LIMIT,
                                  connections, MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_HTTPS_MEM_CERT,
                                  FCertificatePem.c_str(), MHD_OPTION_HTTPS_MEM_KEY, FKeyPem.c_str(), MHD_OPTION_END);
    } else {
        daemon = MHD_start_daemon(flags, port, nullptr, nullptr, Access, FWorkers.get(), MHD_OPTION_SOCK_ADDR, &storage,
                                  MHD_OPTION_NOTIFY_COMPLETED, RequestCompleted, nullptr, MHD_OPTION_CONNECTION_LIMIT,
                                  connections, MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_END);
    }
    if (!daemon) {
        const int error = errno;
        FWorkers->Stop();
        std::string reason = error ? std::strerror(error) : std::string("unknown error");
        if (secure && error == 0) reason = "the certificate or key is not usable";
        throw EqnException("Cannot serve HTTP on " + AConfig.Address + ":" + std::to_string(AConfig.Port) + ": " + reason,
                           error);
    }
    FDaemon.reset(daemon);
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    FPort = info ? info->port : AConfig.Port;
    FSecure = secure;
}

void TqnHttpServer::Stop() {
    // The handlers first: each resumes the connection it answers, and libmicrohttpd must not
    // stop with a connection suspended.
    FWorkers->Stop();
    FDaemon.reset();
}

}  // namespace qn::web
