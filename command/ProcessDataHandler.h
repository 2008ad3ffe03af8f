#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/Stream.h"

namespace qn QN_EXPORT {

class TqnTcpCommandServer;
class TqnCommandConnection;

// A line (a command line, an exchange line) never grows past this, whatever the limits allow:
// no client needs it, and a limit sized for messages would otherwise let every connection
// hold that much in one endless line. Data blocks are limited by MaxDataSize alone.
inline constexpr std::int64_t cMaxUnlimitedLineSize = 1024 * 1024;

// The limit that applies to one line: the line bound ALineLimit (0 or less: the cap above),
// or MaxDataSize when that is smaller, never more than the cap.
inline std::int64_t LineSizeLimit(std::int64_t AMaxDataSize, std::int64_t ALineLimit = 0) {
    std::int64_t limit = ALineLimit > 0 && ALineLimit < cMaxUnlimitedLineSize ? ALineLimit : cMaxUnlimitedLineSize;
    if (AMaxDataSize > 0 && AMaxDataSize < limit) limit = AMaxDataSize;
    return limit;
}

// What one processing pass of a data handler produced. Destroyed by whoever ran the handler.
class TqnProcessDataContext {
public:
    virtual ~TqnProcessDataContext() = default;
    // The context holds a finished unit of input.
    bool Complete = false;
};

// Cuts the bytes a connection receives into units of input. Every connection has exactly one;
// a command may replace it (single line, data block, back to commands), and the new handler
// takes over the bytes the old one has not consumed: what follows a unit in the same read is
// handled exactly as if it had come in a later read.
//
// One pass (ProcessData) takes at most one unit from the front of the buffer, so the caller
// can run the unit, let it switch handlers, and stop after any number of units with the rest
// still in the buffer. Consumed bytes are skipped by an offset and dropped once a pass finds
// no further unit, so a buffer of many units is not moved once per unit.
//
// Used under the connection's lock (Process, ProcessData, the buffer and its hand-over);
// DispatchContext runs without it.
class TqnProcessDataHandler {
public:
    using TqnProcessEvent = std::function<void(TqnCommandConnection* AConnection, TqnProcessDataContext& AContext)>;

    explicit TqnProcessDataHandler(TqnTcpCommandServer* AServer) : FServer(AServer) {}
    virtual ~TqnProcessDataHandler() = default;
    TqnProcessDataHandler(const TqnProcessDataHandler&) = delete;
    TqnProcessDataHandler& operator=(const TqnProcessDataHandler&) = delete;

    TqnTcpCommandServer* Server() const { return FServer; }
    TqnCommandConnection* Connection() const { return FConnection; }
    void SetConnection(TqnCommandConnection* AConnection) { FConnection = AConnection; }
    // Received bytes; the first ConsumedBytes of them are already taken (see CompactBuffer).
    // Its position is kept at the end so reads append.
    TqnMemoryStream& Buffer() { return FBuffer; }
    const TqnMemoryStream& Buffer() const { return FBuffer; }
    std::int64_t ConsumedBytes() const { return FStart; }
    // The bytes not yet taken.
    std::string_view UnconsumedView() const { return FBuffer.View().substr(static_cast<std::size_t>(FStart)); }
    bool HasUnconsumedInput() const { return FBuffer.Size() > FStart; }
    // Drops the consumed bytes from the front of the buffer (position left at the end).
    void CompactBuffer();
    // Takes over the unconsumed bytes of the handler this one replaces.
    void TakeInputFrom(TqnProcessDataHandler& APrevious);
    // Drops every unconsumed byte.
    void DiscardInput();
    bool SizeExceeded() const { return FSizeExceeded.load(); }
    void SetSizeExceeded(bool AValue) { FSizeExceeded.store(AValue); }

    // Looks at the unconsumed bytes of AData (from its position to its end) and takes at most
    // one unit from their front; says through AKeepBytes how many of the last unconsumed bytes
    // must stay for the next pass (0 or less: none; their number or more: all).
    virtual std::unique_ptr<TqnProcessDataContext> Process(TqnMemoryStream& AData, std::int64_t& AKeepBytes,
                                                           std::int64_t AMaxDataSize) = 0;

    // One pass: Process, then mark what it consumed.
    std::unique_ptr<TqnProcessDataContext> ProcessData(std::int64_t AMaxDataSize);
    // Hands a complete context to OnProcess, or raises EqnMaxDataSizeError for a unit that
    // passed the limit (and clears the flag for the next unit).
    void DispatchContext(TqnProcessDataContext* AContext);
    static bool IsSizeExceeded(std::int64_t ASize, std::int64_t AMaxDataSize) {
        return AMaxDataSize > 0 && ASize > AMaxDataSize;
    }

    // The buffer keeps its room when a pass consumed all of it: while more reads of the same
    // unit are bound to follow and its bytes are only dropped (a unit past the limit drains),
    // so that each read does not allocate its room anew. Otherwise the room goes back.
    virtual bool KeepsRoomWhenDrained() const { return false; }

    TqnProcessEvent OnProcess;

protected:
    // The request character set for AData, as the server decides it.
    std::string RequestCharSet(TqnStream& AData) const;
    // How many unconsumed bytes an earlier pass already searched for the end of the unfinished
    // unit, so that a unit arriving in many reads is not searched again from its start.
    std::size_t ScanHint() const { return FScanHint; }
    void SetScanHint(std::size_t AValue) { FScanHint = AValue; }

private:
    TqnTcpCommandServer* FServer;
    TqnCommandConnection* FConnection = nullptr;
    TqnMemoryStream FBuffer;
    std::int64_t FStart = 0;  // consumed bytes at the front of FBuffer
    std::size_t FScanHint = 0;
    std::atomic<bool> FSizeExceeded{false};
};

}  // namespace qn
