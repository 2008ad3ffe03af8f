#pragma once

#include "platform/Export.h"

namespace qn QN_EXPORT {

class TqnWorkerThread;

// One unit of work for a thread pool; the pool owns it from QueueWorkItem until it has run.
// Runs on one worker at a time; no lock of its own.
class TqnWorkItem {
public:
    virtual ~TqnWorkItem() = default;
    virtual void Execute(TqnWorkerThread* AThread) = 0;
};

}  // namespace qn
