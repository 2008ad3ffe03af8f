#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/web/HttpServer.h"

namespace qn::web {

class TqnEventSubscriber;

// The server-sent event streams of the open /api/v1/events requests: every event published goes
// to each of them.
//
// Threads: any thread publishes; the streams are read on the HTTP server's threads. FLock
// guards FSubscribers and FClosed; each subscriber guards its own buffer.
class TqnEventHub {
public:
    // Bytes a subscriber may fall behind before it is dropped (a client that stopped reading).
    static constexpr std::size_t cMaxBacklog = 4 * 1024 * 1024;

    TqnEventHub() = default;
    ~TqnEventHub();
    TqnEventHub(const TqnEventHub&) = delete;
    TqnEventHub& operator=(const TqnEventHub&) = delete;

    // A new stream; it starts with a comment line, so that the client sees the response begin.
    std::shared_ptr<TqnHttpStream> Subscribe();
    // AEvent: one whole event in the stream's format ("data: ...\n\n").
    void Publish(const std::string& AEvent);
    // A comment line to every stream: keeps proxies from closing them and finds the clients
    // that have gone (a waiting connection notices only when it writes).
    void Ping();
    // Ends every stream; streams asked for later end at once.
    void Close();

private:
    std::vector<std::shared_ptr<TqnEventSubscriber>> Live();

    std::mutex FLock;
    std::vector<std::weak_ptr<TqnEventSubscriber>> FSubscribers;
    bool FClosed = false;
};

// The text of one server-sent event: "event:" when AType is not empty, "id:" when AId is not,
// and AData as "data:" lines.
std::string FormatServerSentEvent(const std::string& AType, const std::string& AId, const std::string& AData);

}  // namespace qn::web
