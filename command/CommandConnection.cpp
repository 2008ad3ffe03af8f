#include "command/CommandConnection.h"

namespace qn {

TqnCommandConnection::TqnCommandConnection() = default;

TqnCommandConnection::~TqnCommandConnection() = default;

void TqnCommandConnection::SetDataHandler(std::unique_ptr<TqnProcessDataHandler> AHandler) {
    // The old handler is released after the new one is in place; a dispatch that is still
    // running on it holds its own reference, so it goes when that dispatch returns. Bytes
    // it had not consumed yet are the next handler's input.
    std::shared_ptr<TqnProcessDataHandler> old = std::move(FDataHandler);
    FDataHandler = std::move(AHandler);
    ++FHandlerSerial;
    if (FDataHandler) {
        FDataHandler->SetConnection(this);
        if (old) FDataHandler->TakeInputFrom(*old);
    }
}

void TqnCommandConnection::SetPendingLines(std::unique_ptr<std::vector<std::string>> ALines) {
    LineIndex = 0;
    FPendingLines = std::move(ALines);
}

std::int64_t TqnCommandConnection::UnsentOutputSize() {
    std::int64_t size = TqnUserConnectionTls::UnsentOutputSize();
    auto lineBytes = [](const std::string& ALine) { return static_cast<std::int64_t>(ALine.size()) + 2; };
    if (FPendingLines) {
        for (int i = LineIndex; i < LineCount && i < static_cast<int>(FPendingLines->size()); ++i)
            size += lineBytes((*FPendingLines)[static_cast<std::size_t>(i)]);
    }
    for (const auto& reply : QueuedReplies) {
        size += static_cast<std::int64_t>(reply.Bytes.size() + reply.LastLine.size());
        for (const auto& line : reply.Lines) size += lineBytes(line);
    }
    return size;
}

void TqnCommandConnection::CleanUp() {
    SetDataHandler(nullptr);
    FPendingLines.reset();
    QueuedReplies.clear();
    TqnUserConnectionTls::CleanUp();
}

}  // namespace qn
