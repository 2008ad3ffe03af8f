#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

class TqnUserConnection;

// Runs for a connection once its delay has passed (see TqnTcpServer::RunAfter).
using TqnDeferredAction = std::function<void(const std::shared_ptr<TqnUserConnection>& AConnection)>;

// What other threads ask of a listener: the listener owns the deadlines, so a worker that
// moves a connection's deadline nearer, or wants an action run later, posts it here and the
// listener takes it at its next wake-up. Shared by the listener and its connections; posts
// after the listener has closed it are dropped. FLock guards the list and the wake handle's
// life and is taken alone; any thread may post, only the listener takes. The clock is set by
// the listener before it shares the object and only read afterwards.
class TqnListenerRequests {
public:
    enum class TqnKind {
        rkReschedule,  // look at the connection's time-outs again
        rkDefer,       // run Action for the connection at Due
        rkCheckAll,    // look at every connection's time-outs (the settings or the clock changed)
    };
    struct TqnRequest {
        TqnKind Kind = TqnKind::rkReschedule;
        std::uint64_t Key = 0;
        std::weak_ptr<TqnUserConnection> Connection;
        std::uint32_t Due = 0;
        TqnDeferredAction Action;
        bool HoldsInput = false;
    };

    // Creates the wake handle (an eventfd); false with errno set when it cannot.
    bool Open();
    // Drops what waits and every later post; closes the wake handle.
    void Close();
    // The handle that turns readable when requests wait; the listener watches it.
    int WakeHandle() const { return FWakeFd; }

    // The tick count the listener judges time-outs by (its server's clock), so that the
    // stamps connections take are on the same count. GetTickCount when none is set.
    void SetClock(std::function<std::uint32_t()> AClock) { FClock = std::move(AClock); }
    bool HasClock() const { return static_cast<bool>(FClock); }
    std::uint32_t Now() const;

    // False when the listener is gone.
    bool Post(TqnRequest ARequest);
    // The requests posted so far, in order; clears the wake handle.
    std::vector<TqnRequest> Take();

    TqnListenerRequests() = default;
    TqnListenerRequests(const TqnListenerRequests&) = delete;
    TqnListenerRequests& operator=(const TqnListenerRequests&) = delete;
    ~TqnListenerRequests() { Close(); }

private:
    std::mutex FLock;
    std::vector<TqnRequest> FPending;
    int FWakeFd = -1;  // written once by Open before the listener shares the object
    std::function<std::uint32_t()> FClock;
    bool FOpen = false;
};

}  // namespace qn
