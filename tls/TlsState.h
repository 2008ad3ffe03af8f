#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Where a TLS stream or session stands; the numbers are the stored values (1 is unused).
enum TqnTlsState : std::uint8_t {
    tsReady = 0,
    tsRenegotiate = 2,
    tsTokenReady = 3,
    tsAwaitingPeer = 4,
    tsIncompleteHandshake = 5,
    tsShutdownToken = 6,
    tsContinue = 7,
    tsClosed = 8,
    tsIncompleteRecord = 9,
    tsReadyWithData = 10,
    tsPartialData = 11,
    tsNeedCertificate = 12,
};

}  // namespace qn
