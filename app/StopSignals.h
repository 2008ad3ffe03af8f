#pragma once

#include <signal.h>

namespace qn {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later, and
// returns the set: a front end calls it first thing in main and then takes the two signals
// from sigwait or a signalfd, so that they stop the server cleanly wherever they arrive.
// SIGPIPE is ignored (a peer that goes away must never end the process).
sigset_t BlockStopSignals();

}  // namespace qn
