#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Stream.h"

namespace qn {

class TqnTcpCommandServer;
class TqnCommandConnection;

// Without a MaxDataSize a line (a command line, an exchange line) still may not grow past
// this: no client needs it, and an endless line would otherwise exhaust memory. Data blocks
// are not capped; their limit is MaxDataSize alone.
inline constexpr std::int64_t cMaxUnlimitedLineSize = 1024 * 1024;

// The limit that applies to one line: MaxDataSize, or the cap above when there is none.
inline std::int64_t LineSizeLimit(std::int64_t AMaxDataSize) {
    return AMaxDataSize > 0 ? AMaxDataSize : cMaxUnlimitedLineSize;
}

// What one processing pass of a data handler produced. Destroyed by whoever ran the handler.
class TqnProcessDataContext {
public:
    virtual ~TqnProcessDataContext() = default;
    // The context holds a finished unit of input.
    bool Complete = false;
};

// Cuts the bytes a connection receives into units of input. Every connection has exactly one;
// a command may replace it (single line, data block, back to commands).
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
    // Received bytes not yet consumed; its position is kept at the end so reads append.
    TqnMemoryStream& Buffer() { return FBuffer; }
    bool SizeExceeded() const { return FSizeExceeded.load(); }
    void SetSizeExceeded(bool AValue) { FSizeExceeded.store(AValue); }
    // The last pass stopped after the units one round may take; complete units wait in the
    // buffer for the next round. Under the connection's lock.
    bool UnitsPending() const { return FUnitsPending; }
    void SetUnitsPending(bool AValue) { FUnitsPending = AValue; }

    // Looks at the whole unconsumed buffer AData and says through AKeepBytes how many of its
    // last bytes must stay for the next pass (0 or less: none; the size or more: all).
    virtual std::unique_ptr<TqnProcessDataContext> Process(TqnMemoryStream& AData, std::int64_t& AKeepBytes,
                                                           std::int64_t AMaxDataSize) = 0;

    // One pass: Process, then drop what was consumed.
    std::unique_ptr<TqnProcessDataContext> ProcessData(std::int64_t AMaxDataSize);
    // Hands a complete context to OnProcess, or raises EqnMaxDataSizeError for a unit that
    // passed the limit (and clears the flag for the next unit).
    void DispatchContext(TqnProcessDataContext* AContext);
    static bool IsSizeExceeded(std::int64_t ASize, std::int64_t AMaxDataSize) {
        return AMaxDataSize > 0 && ASize > AMaxDataSize;
    }

    TqnProcessEvent OnProcess;

protected:
    // The request character set for AData, as the server decides it.
    std::string RequestCharSet(TqnStream& AData) const;

private:
    TqnTcpCommandServer* FServer;
    TqnCommandConnection* FConnection = nullptr;
    TqnMemoryStream FBuffer;
    std::atomic<bool> FSizeExceeded{false};
    bool FUnitsPending = false;
};

}  // namespace qn
