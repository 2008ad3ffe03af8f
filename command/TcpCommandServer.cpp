#include "command/TcpCommandServer.h"

#include <algorithm>

#include "command/LineFraming.h"
#include "mail/Translator.h"
#include "platform/MemoryTrim.h"

namespace qn {

TqnTcpCommandServer::TqnTcpCommandServer() : FCommands(std::make_unique<TqnTcpCommandList>(this)) {
    // Units of input may be large; their buffers must not pin memory after they are done.
    MapLargeBlocksSeparately();
}

void TqnTcpCommandServer::SetMaxUnitsPerRound(int AValue) {
    UpdateLimits([AValue](TqnServerLimits& ALimits) { ALimits.MaxUnitsPerRound = AValue; });
}

TqnTcpCommandServer::~TqnTcpCommandServer() {
    // Stop here, not in the base destructor: running commands use the command table and the
    // virtual operations of this class, which are gone once the base destructor runs.
    Stop();
}

std::string TqnTcpCommandServer::CharSet() const {
    std::lock_guard lock(FCharSetLock);
    return FCharSet;
}

void TqnTcpCommandServer::SetCharSet(const std::string& AValue) {
    std::lock_guard lock(FCharSetLock);
    FCharSet = AValue;
}

std::string TqnTcpCommandServer::SpoolFolder() const {
    std::lock_guard lock(FSpoolFolderLock);
    return FSpoolFolder;
}

void TqnTcpCommandServer::SetSpoolFolder(const std::string& AValue) {
    std::lock_guard lock(FSpoolFolderLock);
    FSpoolFolder = AValue;
}

void TqnTcpCommandServer::EnsureCommandsRegistered() {
    std::call_once(FCommandsRegistered, [this] { RegisterCommands(); });
}

// --- reading -----------------------------------------------------------------------------

namespace {
// A unit at least this big leaves enough freed memory behind to be worth handing back.
constexpr std::int64_t cReleaseMemoryAfterUnit = 1024 * 1024;
}  // namespace

void TqnTcpCommandServer::HandleRead(const TqnUserConnectionPtr& AConnection) {
    auto* connection = dynamic_cast<TqnCommandConnection*>(AConnection.get());
    if (!connection) {
        // A connection class supplied through OnCreateConnection that knows no data handlers.
        TqnTcpServerTls::HandleRead(AConnection);
        return;
    }
    // The whole round, its commands included, holds the connection's lock once.
    std::lock_guard guard(*AConnection);
    std::int64_t grown = 0;
    {
        // Bytes after an accepted STARTTLS must already go through the TLS stream.
        BeginPendingTls(AConnection);
        std::shared_ptr<TqnProcessDataHandler> handler = connection->DataHandlerRef();
        if (!handler) return;
        handler->CompactBuffer();
        if (connection->HasUnprocessedInput()) {
            // A round that stopped at its bound left units behind: they run first, and nothing
            // more is read until they have, so a client that sends faster than its commands
            // run cannot grow the buffer.
            connection->SetUnprocessedInput(false);
        } else {
            TqnMemoryStream& buffer = handler->Buffer();
            const std::int64_t before = buffer.Size();
            ReadConnectionData(AConnection, &buffer);
            if (buffer.Size() <= before) return;
            buffer.SetPosition(0);
            DoReadConnection(AConnection, &buffer);
            buffer.Seek(0, TqnSeekOrigin::soEnd);
            grown = buffer.Size() - before;
        }
    }
    const int units = ProcessReceivedData(connection);
    UpdateInputDeadline(connection, grown, units > 0);
}

int TqnTcpCommandServer::ProcessReceivedData(TqnCommandConnection* AConnection) {
    BeginReplyGroup(AConnection);
    int units = 0;
    try {
        units = RunReceivedUnits(AConnection);
    } catch (...) {
        // The replies made so far (the last one may say what went wrong) still reach the
        // client before the connection is closed.
        try {
            EndReplyGroup(AConnection);
        } catch (...) {
        }
        throw;
    }
    EndReplyGroup(AConnection);
    return units;
}

int TqnTcpCommandServer::RunReceivedUnits(TqnCommandConnection* AConnection) {
    const int bound = MaxUnitsPerRound();
    for (int units = 0;; ++units) {
        // The reference keeps the handler alive while a command it dispatches replaces it.
        std::shared_ptr<TqnProcessDataHandler> handler;
        std::unique_ptr<TqnProcessDataContext> context;
        bool large = false;
        {
            handler = AConnection->DataHandlerRef();
            if (!handler) return units;
            if (AConnection->TlsPending()) {
                // Whatever followed the command that asked for TLS came in plain text and must
                // not act on the secured session.
                handler->DiscardInput();
                return units;
            }
            // A goodbye (QUIT, an error that closes) or a close ends the conversation.
            if (AConnection->CloseAfterWrite() || !AConnection->Active()) return units;
            // A command has deferred its answer (RunAfter): what follows waits for it.
            if ((bound > 0 && units >= bound) || AConnection->InputHeld()) {
                AConnection->SetUnprocessedInput(handler->HasUnconsumedInput());
                return units;
            }
            large = handler->Buffer().Size() >= cReleaseMemoryAfterUnit;
            context = handler->ProcessData(MaxDataSize());
        }
        if (!context || !context->Complete) return units;
        DispatchUnit(AConnection, *handler, *context);
        if (large) {
            // The unit and what its command made of it are gone now.
            context.reset();
            handler.reset();
            ReleaseFreeMemory();
        }
    }
}

void TqnTcpCommandServer::DispatchUnit(TqnCommandConnection* AConnection, TqnProcessDataHandler& AHandler,
                                       TqnProcessDataContext& AContext) {
    try {
        AHandler.DispatchContext(&AContext);
    } catch (const EqnMaxDataSizeError&) {
        bool handled = false;
        DoMaxDataSizeExceeded(AConnection, handled);
        if (!handled) {
            FlushHeldReplies(AConnection);
            CloseConnection(AConnection->shared_from_this());
            throw;
        }
    }
}

void TqnTcpCommandServer::UpdateInputDeadline(TqnCommandConnection* AConnection, std::int64_t AGrown,
                                              bool AConsumed) {
    const TqnServerLimits& limits = Limits();
    const std::uint32_t now = ClockTick();
    TqnProcessDataHandler* handler = AConnection->DataHandler();
    auto& clock = AConnection->InputClock;
    if (!handler) {
        AConnection->ClearInputDeadline();
        return;
    }
    if (clock.Serial != AConnection->HandlerSerial()) {
        // A new mode: what this round read belonged to the one before.
        clock = {};
        clock.Serial = AConnection->HandlerSerial();
        AGrown = 0;
        AConsumed = true;
    }
    if (dynamic_cast<TqnProcessMultiLineHandler*>(handler)) {
        // A data block runs from its start and earns time only by the bytes that arrive.
        if (!clock.Running) {
            clock.Running = true;
            clock.Start = now;
            clock.Bytes = 0;
        }
        clock.Bytes += AGrown;
        if (limits.DataTimeOut <= 0 || limits.MinDataRate <= 0) {
            AConnection->ClearInputDeadline();
            return;
        }
        constexpr std::int64_t cLongestAllowance = 0x3FFFFFFF;
        const std::int64_t allowance =
            std::min(cLongestAllowance, limits.DataTimeOut + clock.Bytes * 1000 / limits.MinDataRate);
        AConnection->SetInputDeadline(clock.Start + static_cast<std::uint32_t>(allowance),
                                      TqnServerCloseReason::crDataTimeOut);
        return;
    }
    // A command or exchange line: complete within the time-out of its first byte. Units a
    // round left behind are the server's to run, not the client's to finish.
    if (!handler->HasUnconsumedInput() || AConnection->HasUnprocessedInput() || limits.CommandTimeOut <= 0) {
        clock.Running = false;
        AConnection->ClearInputDeadline();
        return;
    }
    if (!clock.Running || AConsumed) {
        clock.Running = true;
        clock.Start = now;
    }
    AConnection->SetInputDeadline(clock.Start + static_cast<std::uint32_t>(limits.CommandTimeOut),
                                  TqnServerCloseReason::crCommandTimeOut);
}

void TqnTcpCommandServer::DoWriteConnection(const TqnUserConnectionPtr& AConnection) {
    TqnTcpServerTls::DoWriteConnection(AConnection);
    if (auto* connection = dynamic_cast<TqnCommandConnection*>(AConnection.get())) ContinueSendLines(connection);
}

TqnUserConnectionPtr TqnTcpCommandServer::CreateConnection() {
    EnsureCommandsRegistered();  // before the first command can arrive
    auto connection = TqnTcpServerTls::CreateConnection();
    if (auto* command = dynamic_cast<TqnCommandConnection*>(connection.get())) InstallCommandHandler(command);
    return connection;
}

TqnUserConnectionPtr TqnTcpCommandServer::CreateDefaultConnection() {
    return std::make_shared<TqnCommandConnection>();
}

// --- modes -------------------------------------------------------------------------------

void TqnTcpCommandServer::InstallCommandHandler(TqnCommandConnection* AConnection) {
    auto handler = std::make_unique<TqnProcessCommandHandler>(this);
    handler->OnProcess = [this](TqnCommandConnection* AConn, TqnProcessDataContext& AContext) {
        DispatchCommands(AConn, AContext);
    };
    handler->OnCreateParams = [this](TqnCommandConnection* AConn) { return CreateCommandParams(AConn); };
    AConnection->SetDataHandler(std::move(handler));
}

void TqnTcpCommandServer::InstallLineHandler(TqnCommandConnection* AConnection,
                                             std::unique_ptr<TqnTcpCommandInfo> AInfo) {
    if (AInfo) AInfo->SetServer(this);
    auto handler = std::make_unique<TqnProcessLineHandler>(this, std::move(AInfo));
    handler->OnProcess = [this](TqnCommandConnection* AConn, TqnProcessDataContext& AContext) {
        DispatchLine(AConn, AContext);
    };
    AConnection->SetDataHandler(std::move(handler));
}

void TqnTcpCommandServer::InstallMultiLineHandler(TqnCommandConnection* AConnection,
                                                  std::unique_ptr<TqnTcpCommandInfo> AInfo,
                                                  TqnSpillTargetEvent AOnSpill) {
    if (AInfo) AInfo->SetServer(this);
    auto handler = std::make_unique<TqnProcessMultiLineHandler>(this, std::move(AInfo));
    handler->OnSpill = std::move(AOnSpill);
    handler->OnProcess = [this](TqnCommandConnection* AConn, TqnProcessDataContext& AContext) {
        DispatchLines(AConn, AContext);
    };
    AConnection->SetDataHandler(std::move(handler));
}

// --- line bounds -------------------------------------------------------------------------

std::int64_t TqnTcpCommandServer::CommandLineLimit(std::string_view ALine, std::int64_t AMaxDataSize) {
    const TqnServerLimits& limits = Limits();
    const std::int64_t limit = LineSizeLimit(AMaxDataSize, limits.MaxCommandLine);
    const std::string_view line = framing::TrimControls(ALine.substr(0, std::min<std::size_t>(ALine.size(), 64)));
    const std::string_view word = line.substr(0, line.find(' '));
    if (word.empty() || word.size() == line.size()) return limit;  // the word may not be whole yet
    EnsureCommandsRegistered();
    const TqnTcpCommandInfo* info = Commands().Find(AsciiUpperCase(word));
    if (!info || !info->TakesExchangeLine()) return limit;
    return std::max(limit, LineSizeLimit(AMaxDataSize, limits.MaxExchangeLine));
}

std::int64_t TqnTcpCommandServer::ExchangeLineLimit(std::int64_t AMaxDataSize) const {
    return LineSizeLimit(AMaxDataSize, Limits().MaxExchangeLine);
}

// --- running commands --------------------------------------------------------------------

std::unique_ptr<TqnTcpCommandParams> TqnTcpCommandServer::CreateCommandParams(TqnCommandConnection* AConnection) {
    std::unique_ptr<TqnTcpCommandParams> params;
    DoCreateCommandParams(AConnection, params);
    if (!params) params = std::make_unique<TqnTcpCommandParams>();
    return params;
}

void TqnTcpCommandServer::ProcessCommand(TqnCommandConnection* AConnection, TqnTcpCommandInfo* AInfo,
                                         TqnTcpCommandParams& AParams) {
    if (!AInfo) return;
    try {
        std::lock_guard commandLock(AConnection->CommandLock());
        DoReceiveCommand(AConnection, AParams);
        AInfo->Execute(AConnection, AParams);
    } catch (const EqnTcpCommandServerError& E) {
        // The error is the reply; the connection stays in whatever mode the handler left.
        if (E.ReplyDelayMs > 0 && !E.CloseAfterReply)
            SendResponseLater(AConnection, E.Command, E.Message(), E.ReplyDelayMs);
        else if (E.CloseAfterReply)
            SendResponseAndClose(AConnection, E.Command, E.Message());
        else
            SendResponse(AConnection, E.Command, E.Message());
    } catch (const std::exception& E) {
        DoProcessCommandError(AConnection, AParams, E);
        throw;
    } catch (...) {
        DoProcessCommandError(AConnection, AParams, std::runtime_error("unknown exception"));
        throw;
    }
}

void TqnTcpCommandServer::DispatchCommands(TqnCommandConnection* AConnection, TqnProcessDataContext& AContext) {
    auto* context = dynamic_cast<TqnProcessCommandContext*>(&AContext);
    if (!context) return;
    EnsureCommandsRegistered();
    for (int i = 0; i < context->Count(); ++i) {
        TqnTcpCommandParams& params = context->Items(i);
        if (TqnTcpCommandInfo* info = Commands().Find(params.Command)) {
            ProcessCommand(AConnection, info, params);
        } else {
            params.Unknown = true;
            std::unique_ptr<TqnTcpCommandInfo> custom = CreateCustomCommandInfo(params);
            ProcessCommand(AConnection, custom.get(), params);
        }
    }
}

void TqnTcpCommandServer::DispatchLine(TqnCommandConnection* AConnection, TqnProcessDataContext& AContext) {
    auto* context = dynamic_cast<TqnProcessLineContext*>(&AContext);
    if (!context) return;
    auto params = CreateCommandParams(AConnection);
    params->AssignLine(*context);
    ProcessCommand(AConnection, context->CommandInfo, *params);
}

void TqnTcpCommandServer::DispatchLines(TqnCommandConnection* AConnection, TqnProcessDataContext& AContext) {
    auto* context = dynamic_cast<TqnProcessMultiLineContext*>(&AContext);
    if (!context) return;
    auto params = CreateCommandParams(AConnection);
    params->AssignLines(*context);
    ProcessCommand(AConnection, context->CommandInfo, *params);
}

// --- replies -----------------------------------------------------------------------------

void TqnTcpCommandServer::AppendResponseBytes(TqnCommandConnection* AConnection, const std::string& AText,
                                              TqnMemoryStream& AOut) {
    std::string charset = CharSet();
    GetResponseCharSet(AConnection, AText, charset);
    if (TqnTranslator::IsPassThrough(charset))
        AOut.Write(AText);
    else
        AOut.Write(TqnTranslator::GetBytes(AText, charset));
}

void TqnTcpCommandServer::SendResponse(TqnCommandConnection* AConnection, const std::string& ACommand,
                                       const std::string& AResponse) {
    SendReplyLine(AConnection, ACommand, AResponse, false);
}

void TqnTcpCommandServer::SendResponseAndClose(TqnCommandConnection* AConnection, const std::string& ACommand,
                                               const std::string& AResponse) {
    SendReplyLine(AConnection, ACommand, AResponse, true);
}

void TqnTcpCommandServer::SendReplyLine(TqnCommandConnection* AConnection, const std::string& ACommand,
                                        const std::string& AResponse, bool AClose) {
    DoSendResponse(AConnection, ACommand, AResponse);
    TqnMemoryStream out;
    AppendResponseBytes(AConnection, AResponse + "\r\n", out);
    if (AConnection->PendingLines()) {
        // A multi-line reply is still waiting for the socket: this line goes after it, not
        // into the middle of it.
        TqnQueuedReply reply;
        reply.Bytes = out.ToString();
        reply.CloseAfter = AClose;
        AConnection->QueuedReplies.push_back(std::move(reply));
        return;
    }
    WriteReplyBytes(AConnection, out, AClose);
}

bool TqnTcpCommandServer::WriteReplyBytes(TqnCommandConnection* AConnection, TqnMemoryStream& AData, bool AClose) {
    AData.SetPosition(0);
    return WriteOut(AConnection, AData, AClose);
}

bool TqnTcpCommandServer::WriteOut(TqnCommandConnection* AConnection, TqnMemoryStream& AData, bool AClose) {
    TqnMemoryStream* out = &AData;
    if (AConnection->ReplyHold > 0 || AConnection->HeldReplies.Size() > 0) {
        TqnMemoryStream& held = AConnection->HeldReplies;
        held.Seek(0, TqnSeekOrigin::soEnd);
        const std::string_view bytes = AData.RemainingView();
        held.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        AData.Seek(0, TqnSeekOrigin::soEnd);
        // A goodbye goes now; so do replies that fill a batch.
        if (!AClose && AConnection->ReplyHold > 0 && held.Size() < BatchSize()) return true;
        held.SetPosition(0);
        out = &held;
    }
    bool sent;
    if (AClose) {
        AConnection->WriteDataAndClose(out);
        sent = AConnection->PendingData().Size() == 0;
    } else {
        sent = AConnection->WriteData(out);
    }
    // Given back rather than kept: most connections sit idle between reply groups.
    if (out != &AData) out->Release();
    return sent;
}

void TqnTcpCommandServer::BeginReplyGroup(TqnCommandConnection* AConnection) {
    ++AConnection->ReplyHold;
}

void TqnTcpCommandServer::EndReplyGroup(TqnCommandConnection* AConnection) {
    if (AConnection->ReplyHold > 0) --AConnection->ReplyHold;
    if (AConnection->ReplyHold == 0) FlushHeldReplies(AConnection);
}

void TqnTcpCommandServer::FlushHeldReplies(TqnCommandConnection* AConnection) {
    if (AConnection->HeldReplies.Size() == 0) return;
    TqnMemoryStream empty;
    const int hold = AConnection->ReplyHold;
    AConnection->ReplyHold = 0;
    try {
        WriteOut(AConnection, empty, false);
    } catch (...) {
        AConnection->ReplyHold = hold;
        throw;
    }
    AConnection->ReplyHold = hold;
}

void TqnTcpCommandServer::SendResponseLater(TqnCommandConnection* AConnection, const std::string& ACommand,
                                            const std::string& AResponse, int ADelayMs) {
    if (ADelayMs <= 0) {
        SendResponse(AConnection, ACommand, AResponse);
        return;
    }
    // The input stays held until the reply has gone; a connection that closes meanwhile
    // takes the reply with it.
    RunAfter(AConnection->shared_from_this(), ADelayMs, [this, ACommand, AResponse](const TqnUserConnectionPtr& AOwner) {
        SendResponse(static_cast<TqnCommandConnection*>(AOwner.get()), ACommand, AResponse);
    });
}

void TqnTcpCommandServer::SendMultipleLines(TqnCommandConnection* AConnection, std::vector<std::string> ALines,
                                            const std::string& ALastLine, int ALineCount) {
    const int count = static_cast<int>(ALines.size());
    DoSendMultiLineResponse(AConnection, ALines, ALineCount > 0 && ALineCount <= count ? ALineCount : count, ALastLine);
    if (AConnection->PendingLines()) {
        // Replies keep their order: this one starts when the pending one is out.
        TqnQueuedReply reply;
        reply.MultiLine = true;
        reply.Lines = std::move(ALines);
        reply.LastLine = ALastLine;
        reply.LineCount = ALineCount;
        AConnection->QueuedReplies.push_back(std::move(reply));
        return;
    }
    try {
        BeginMultipleLines(AConnection, std::move(ALines), ALastLine, ALineCount);
        ContinueSendLines(AConnection);
    } catch (...) {
        // A reply that failed half-way must not resume on the next write notification.
        AConnection->SetPendingLines(nullptr);
        AConnection->LastLine.clear();
        throw;
    }
}

void TqnTcpCommandServer::BeginMultipleLines(TqnCommandConnection* AConnection, std::vector<std::string> ALines,
                                             const std::string& ALastLine, int ALineCount) {
    AConnection->LinesSent = false;
    const int count = static_cast<int>(ALines.size());
    AConnection->SetPendingLines(std::make_unique<std::vector<std::string>>(std::move(ALines)));
    AConnection->LastLine = ALastLine;
    if (!ALastLine.empty() && ALastLine.back() != '\n') AConnection->LastLine += "\r\n";
    AConnection->LineCount = ALineCount > 0 && ALineCount <= count ? ALineCount : count;
}

bool TqnTcpCommandServer::WriteBatch(TqnCommandConnection* AConnection, TqnMemoryStream& ABatch) {
    ABatch.SetPosition(0);
    // Batches keep their size: the replies held before them leave first, on their own.
    FlushHeldReplies(AConnection);
    const bool sent = AConnection->WriteData(&ABatch);
    ABatch.Clear();
    return sent;
}

void TqnTcpCommandServer::ContinueSendLines(TqnCommandConnection* AConnection) {
    if (AConnection->LinesSent) {
        AConnection->LinesSent = false;
        DoSendMultipleLines(AConnection);
    }
    for (;;) {
        if (!AConnection->PendingLines()) {
            if (AConnection->QueuedReplies.empty()) return;
            TqnQueuedReply reply = std::move(AConnection->QueuedReplies.front());
            AConnection->QueuedReplies.pop_front();
            if (reply.MultiLine) {
                BeginMultipleLines(AConnection, std::move(reply.Lines), reply.LastLine, reply.LineCount);
            } else {
                TqnMemoryStream out(reply.Bytes);
                WriteReplyBytes(AConnection, out, reply.CloseAfter);
            }
            continue;
        }
        // Output from an earlier call still waits for the socket: add nothing until it is
        // out, so a slow reader holds at most one batch here.
        if (AConnection->PendingData().Size() > 0) return;
        if (!SendLineBatches(AConnection)) return;
    }
}

bool TqnTcpCommandServer::SendLineBatches(TqnCommandConnection* AConnection) {
    std::vector<std::string>& lines = *AConnection->PendingLines();
    const std::int64_t batchSize = BatchSize();
    const bool dotTerminated = AConnection->LastLine == ".\r\n";
    TqnMemoryStream batch;
    bool longLines = false;
    std::string piece;
    while (AConnection->LineIndex < AConnection->LineCount) {
        const std::string& line = lines[static_cast<std::size_t>(AConnection->LineIndex)];
        const auto length = static_cast<std::int64_t>(line.size());
        // After one line too long for any batch, the rest of the reply goes out in one write.
        if (!longLines && length > batchSize + 3) longLines = true;
        if (!longLines && batch.Size() > 0 && batch.Size() + 3 + length > batchSize) {
            if (!WriteBatch(AConnection, batch)) return false;  // resumes with this line
            continue;
        }
        piece.clear();
        if (!line.empty()) {
            if (dotTerminated && line.front() == '.') piece += '.';
            piece += line;
        }
        piece += "\r\n";
        AppendResponseBytes(AConnection, piece, batch);
        ++AConnection->LineIndex;
    }
    // The last line joins the batch it fits in, so a short reply (EHLO) leaves in one write.
    TqnMemoryStream last;
    if (!AConnection->LastLine.empty()) AppendResponseBytes(AConnection, AConnection->LastLine, last);
    if (!longLines && batch.Size() > 0 && batch.Size() + last.Size() > batchSize && !WriteBatch(AConnection, batch))
        return false;
    if (last.Size() > 0) {
        batch.Seek(0, TqnSeekOrigin::soEnd);
        batch.Write(last.Memory(), last.Size());
    }
    AConnection->LinesSent = true;
    AConnection->SetPendingLines(nullptr);
    AConnection->LastLine.clear();
    if (batch.Size() > 0) WriteBatch(AConnection, batch);
    return true;
}

// --- virtual hooks -----------------------------------------------------------------------

std::unique_ptr<TqnTcpCommandInfo> TqnTcpCommandServer::CreateCustomCommandInfo(TqnTcpCommandParams&) {
    auto info = std::make_unique<TqnTcpCustomCommandInfo>("COMMAND");
    info->SetServer(this);
    return info;
}

void TqnTcpCommandServer::DoProcessCommandError(TqnCommandConnection*, TqnTcpCommandParams&, const std::exception&) {}

void TqnTcpCommandServer::DoMaxDataSizeExceeded(TqnCommandConnection*, bool&) {}

void TqnTcpCommandServer::GetResponseCharSet(TqnCommandConnection*, const std::string&, std::string& ACharSet) {
    ACharSet = CharSet();
}

void TqnTcpCommandServer::GetRequestCharSet(TqnCommandConnection*, TqnStream&, std::string& ACharSet) {
    ACharSet = CharSet();
}

void TqnTcpCommandServer::DoReceiveCommand(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) {
    if (OnReceiveCommand) OnReceiveCommand(this, AConnection, AParams);
}

void TqnTcpCommandServer::DoSendResponse(TqnCommandConnection* AConnection, const std::string& ACommand,
                                         const std::string& AResponse) {
    if (OnSendResponse) OnSendResponse(this, AConnection, ACommand, AResponse);
}

void TqnTcpCommandServer::DoCreateCommandParams(TqnCommandConnection* AConnection,
                                                std::unique_ptr<TqnTcpCommandParams>& AParams) {
    if (OnCreateCommandParams) OnCreateCommandParams(this, AConnection, AParams);
}

void TqnTcpCommandServer::DoCustomCommand(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) {
    if (OnCustomCommand) OnCustomCommand(this, AConnection, AParams);
}

void TqnTcpCommandServer::DoSendMultiLineResponse(TqnCommandConnection* AConnection,
                                                  const std::vector<std::string>& ALines, int ALineCount,
                                                  const std::string& ALastLine) {
    if (OnSendMultiLineResponse) OnSendMultiLineResponse(this, AConnection, ALines, ALineCount, ALastLine);
}

void TqnTcpCommandServer::DoSendMultipleLines(TqnCommandConnection* AConnection) {
    if (OnSendMultipleLines) OnSendMultipleLines(this, AConnection);
}

}  // namespace qn
