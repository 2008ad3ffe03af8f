#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Export.h"
#include "server/UserConnection.h"

namespace qn QN_EXPORT {

// Hands back each watched connection once its handshake deadline has passed; whoever gets it
// decides whether the handshake finished meanwhile. One thread per watch, started with the
// first connection watched and asleep until the nearest deadline; connections are held
// weakly, so one that closes early is simply skipped.
// FLock guards the deadlines and the stop flag; Watch may be called from any thread, the
// expiry callback runs on the watch's thread with no lock of the watch held.
class TqnTlsHandshakeWatch {
public:
    using TqnExpired = std::function<void(const TqnUserConnectionPtr&)>;
    using TqnClock = std::chrono::steady_clock;

    explicit TqnTlsHandshakeWatch(TqnExpired AOnExpired);
    TqnTlsHandshakeWatch(const TqnTlsHandshakeWatch&) = delete;
    TqnTlsHandshakeWatch& operator=(const TqnTlsHandshakeWatch&) = delete;
    ~TqnTlsHandshakeWatch();

    void Watch(const TqnUserConnectionPtr& AConnection, std::chrono::milliseconds ATimeOut);
    // Ends the thread; later Watch calls start it again.
    void Stop();

private:
    struct TqnEntry {
        TqnClock::time_point Deadline;
        std::weak_ptr<TqnUserConnection> Connection;
    };
    // Heap order: the nearest deadline on top.
    static bool Later(const TqnEntry& A, const TqnEntry& B) { return A.Deadline > B.Deadline; }
    void Run();

    TqnExpired FOnExpired;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TqnEntry> FEntries;
    bool FStopping = false;
    std::thread FThread;
};

}  // namespace qn
