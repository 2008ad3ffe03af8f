/*
 * Builds the set of two stop signals, blocks it in the calling thread and returns it for waiting.
 */
#include "app/StopSignals.h"

#include <pthread.h>

namespace qn {

sigset_t BlockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

}  // namespace qn
