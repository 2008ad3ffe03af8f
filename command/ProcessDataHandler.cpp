#include "command/ProcessDataHandler.h"

#include "command/TcpCommandServer.h"

namespace qn {

namespace {
// A buffer that grew past this while holding one unit is given back after the unit, so a
// single large block does not pin its memory for the rest of the connection.
constexpr std::int64_t cShrinkAbove = 256 * 1024;
}  // namespace

std::unique_ptr<TqnProcessDataContext> TqnProcessDataHandler::ProcessData(std::int64_t AMaxDataSize) {
    std::int64_t keep = 0;
    auto context = Process(FBuffer, keep, AMaxDataSize);
    const std::int64_t size = FBuffer.Size();
    if (keep <= 0) {
        if (size > cShrinkAbove)
            FBuffer = TqnMemoryStream();
        else
            FBuffer.Clear();
    } else if (keep < size) {
        FBuffer.SetPosition(size - keep);
        FBuffer.DiscardConsumed();
    }
    FBuffer.Seek(0, TqnSeekOrigin::soEnd);
    return context;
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
