#include "command/ProcessDataHandler.h"

#include <algorithm>

#include "command/TcpCommandServer.h"

namespace qn {

std::unique_ptr<TqnProcessDataContext> TqnProcessDataHandler::ProcessData(std::int64_t AMaxDataSize) {
    std::int64_t keep = 0;
    std::unique_ptr<TqnProcessDataContext> context;
    FBuffer.SetPosition(FStart);
    try {
        context = Process(FBuffer, keep, AMaxDataSize);
    } catch (...) {
        FBuffer.Seek(0, TqnSeekOrigin::soEnd);
        throw;
    }
    const std::int64_t size = FBuffer.Size();
    if (keep < size - FStart) FStart = size - std::max<std::int64_t>(keep, 0);
    if (FStart >= size) {
        // Everything is consumed: the room goes back, since a connection mostly waits idle
        // for its next command (thousands of them would each keep their largest read).
        FStart = 0;
        if (KeepsRoomWhenDrained())
            FBuffer.Clear();
        else
            FBuffer.Release();
    } else if (!context->Complete) {
        // No further unit for now: the next read appends to the unfinished one.
        CompactBuffer();
    }
    FBuffer.Seek(0, TqnSeekOrigin::soEnd);
    return context;
}

void TqnProcessDataHandler::CompactBuffer() {
    if (FStart > 0) {
        // The capacity stays: the next read needs it again (an over-long unit drains through
        // it read after read).
        FBuffer.SetPosition(FStart);
        FBuffer.DiscardConsumed();
        FStart = 0;
    }
    FBuffer.Seek(0, TqnSeekOrigin::soEnd);
}

void TqnProcessDataHandler::TakeInputFrom(TqnProcessDataHandler& APrevious) {
    FBuffer = std::move(APrevious.FBuffer);
    FStart = APrevious.FStart;
    FScanHint = 0;
    APrevious.FBuffer = TqnMemoryStream();
    APrevious.FStart = 0;
    APrevious.FScanHint = 0;
    FBuffer.Seek(0, TqnSeekOrigin::soEnd);
}

void TqnProcessDataHandler::DiscardInput() {
    FBuffer = TqnMemoryStream();
    FStart = 0;
    FScanHint = 0;
}

void TqnProcessDataHandler::DispatchContext(TqnProcessDataContext* AContext) {
    if (!AContext || !AContext->Complete) return;
    if (FSizeExceeded.exchange(false)) throw EqnMaxDataSizeError();
    if (OnProcess) OnProcess(FConnection, *AContext);
}

std::string TqnProcessDataHandler::RequestCharSet(TqnStream& AData) const {
    std::string charset;
    if (FServer) FServer->GetRequestCharSet(FConnection, AData, charset);
    return charset;
}

}  // namespace qn
