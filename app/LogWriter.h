#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qn {

// Writes log lines on a thread of its own, in batches: the threads that log only append to a
// buffer and never make a system call or wake anyone for a line, except the first line after a
// quiet spell, which goes out at once. While lines keep coming, the writer gathers them for
// ABatchDelay and writes them in one block (at busy times a log line costs a sixteenth of a
// message's work otherwise). Lines stay whole and in the order WriteLine was called; none is
// dropped, except the lines of the last ABatchDelay when the process is killed. When
// AMaxPending bytes are waiting, WriteLine waits for the writer instead of growing without bound.
//
// ASink writes one block of whole lines and returns false when the output is gone (a closed
// pipe) or raises; later lines are then discarded, as a stream in a failed state would.
//
// Threads: any thread may call WriteLine and Flush. FLock guards every field below it; the sink
// runs on the writer thread only, outside the lock.
class TqnLogWriter {
public:
    using TqnSink = std::function<bool(std::string_view ABlock)>;

    explicit TqnLogWriter(TqnSink ASink, std::chrono::milliseconds ABatchDelay = std::chrono::milliseconds(20),
                          std::size_t AMaxPending = 1 << 20);
    // Writes what is still waiting, then ends the thread.
    ~TqnLogWriter();
    TqnLogWriter(const TqnLogWriter&) = delete;
    TqnLogWriter& operator=(const TqnLogWriter&) = delete;

    // Appends ALine and a line break.
    void WriteLine(std::string_view ALine);
    // Returns once every line written before the call has reached the sink.
    void Flush();

    // A sink for a file descriptor (standard output): writes all of the block, retrying
    // after signals and short writes.
    static TqnSink DescriptorSink(int AFd);

private:
    void Run();
    // The writer's next step is due now: stop, a flush, a full buffer.
    bool Urgent() const { return FStopping || FFlushWanted > FWritten || FPending.size() >= FMaxPending; }

    const TqnSink FSink;
    const std::chrono::milliseconds FBatchDelay;
    const std::size_t FMaxPending;
    std::mutex FLock;
    std::condition_variable FWork;     // the writer waits for lines, urgency or the stop
    std::condition_variable FDrained;   // callers wait for room or for their lines to be out
    std::string FPending;
    std::uint64_t FQueued = 0;        // lines appended so far
    std::uint64_t FWritten = 0;       // lines handed to the sink so far
    std::uint64_t FFlushWanted = 0;   // the largest FQueued a Flush waits for
    bool FSleeping = false;           // the writer waits without a time limit: a line must wake it
    bool FFailed = false;
    bool FStopping = false;
    std::thread FThread;
};

}  // namespace qn
