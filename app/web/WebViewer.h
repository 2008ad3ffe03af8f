#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "app/WebSettings.h"
#include "app/web/EventHub.h"
#include "app/web/HttpRouter.h"
#include "app/web/HttpServer.h"
#include "app/web/MessageIndex.h"
#include "app/web/WebApi.h"
#include "app/StoredMessage.h"

namespace qn::web {

// The web viewer of qnsmtpd: the page and the HTTP API over the stored mail, its events, health
// and metrics, on one HTTP(S) port.
//
// Access: without a password only loopback clients that name a loopback host are served (a
// page elsewhere cannot reach the API through a name that resolves to 127.0.0.1); with one,
// every path but /healthz needs it through basic authentication, from anywhere.
//
// Threads: Start, Stop and the destructor on the owner's thread; MessageStored on any thread
// (it only queues). The feed thread adds stored messages to the index, publishes their events
// and pings the streams; FFeedLock guards FFeed and FStopping.
class TqnWebViewer {
public:
    // Seconds between the comment lines that keep idle event streams open.
    static constexpr int cPingSeconds = 15;
    // Stored messages waiting for their event at most; later ones still list, without one.
    static constexpr std::size_t cMaxFeed = 10000;

    TqnWebViewer(const TqnWebSettings& ASettings, TqnWebBackend ABackend);
    ~TqnWebViewer();
    TqnWebViewer(const TqnWebViewer&) = delete;
    TqnWebViewer& operator=(const TqnWebViewer&) = delete;

    // Reads the password file and the certificate files and starts serving; raises
    // EqnException with the reason when it cannot. Once: a stopped viewer stays stopped.
    void Start();
    void Stop();
    int Port() const { return FServer.Port(); }
    // "http://127.0.0.1:8025/" or "https://[::1]:8443/".
    std::string Url() const;

    // A message file the store has just written.
    void MessageStored(const TqnStoredMessage& AMessage);

private:
    TqnHttpResponse Handle(const TqnHttpRequest& ARequest);
    bool Authorized(const TqnHttpRequest& ARequest) const;
    bool HostAllowed(const std::string& AHost) const;
    void RunFeed();

    const TqnWebSettings FSettings;
    const TqnWebBackend FBackend;
    std::string FPassword;
    TqnMessageIndex FIndex;
    TqnEventHub FHub;
    TqnWebApi FApi;
    TqnHttpRouter FRouter;
    std::mutex FFeedLock;
    std::condition_variable FFeedWake;
    std::deque<TqnStoredMessage> FFeed;
    bool FStopping = false;
    std::thread FFeedThread;
    // Last: it goes first, while the routes it calls still exist.
    TqnHttpServer FServer;
};

}  // namespace qn::web
