#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "command/DataBlock.h"
#include "command/CommandConnection.h"
#include "command/ProcessCommandHandler.h"
#include "command/ResponseFormat.h"
#include "command/SingleCommandHandlers.h"
#include "command/TcpCommandInfo.h"
#include "command/TcpCommandParams.h"
#include "command/TcpCommandServerError.h"
#include "platform/Export.h"
#include "tls/TcpServerTls.h"

namespace qn QN_EXPORT {

class TqnTcpCommandServer;

using TqnTcpCommandEvent = std::function<void(TqnTcpCommandServer* ASender, TqnCommandConnection* AConnection,
                                              TqnTcpCommandParams& ACommandParams)>;
using TqnTcpResponseEvent = std::function<void(TqnTcpCommandServer* ASender, TqnCommandConnection* AConnection,
                                               const std::string& ACommand, const std::string& AResponse)>;
// The handler may store its own parameters object in ACommandParams (left empty: the server
// creates a TqnTcpCommandParams).
using TqnCreateCommandParamsEvent = std::function<void(TqnTcpCommandServer* ASender, TqnCommandConnection* AConnection,
                                                       std::unique_ptr<TqnTcpCommandParams>& ACommandParams)>;
using TqnTcpCommandConnectionEvent = std::function<void(TqnTcpCommandServer* ASender, TqnCommandConnection* AConnection)>;
// A multi-line reply is about to be written: ALines (of which the first ALineCount go out)
// and ALastLine, the line that ends it (empty: none).
using TqnTcpMultiLineResponseEvent =
    std::function<void(TqnTcpCommandServer* ASender, TqnCommandConnection* AConnection,
                       const std::vector<std::string>& ALines, int ALineCount, const std::string& ALastLine)>;

// A TLS-capable TCP server that reads text commands line by line, runs them through its command
// table and writes numbered text replies. Descendants register their commands.
// Locks: a connection's lock around its buffer, handler and reply state, held by the whole read
// round that runs its commands, then its command lock around one command; FCharSetLock guards
// CharSet alone. Commands and replies run on pool workers with the connection lock held (the
// reply operations never take it; another thread takes it first); the settings may be set
// from any thread.
class TqnTcpCommandServer : public TqnTcpServerTls {
public:
    TqnTcpCommandServer();
    ~TqnTcpCommandServer() override;

    // Receive limit of one unit of input (command buffer, line, data block); 0 or below: none.
    std::int64_t MaxDataSize() const { return FMaxDataSize.load(); }
    void SetMaxDataSize(std::int64_t AValue) { FMaxDataSize = AValue; }
    // Units of input (command lines, exchange lines, data blocks) one read round runs at most
    // before it gives its worker back; the rest stays in the connection's buffer and the
    // connection reports HasUnprocessedInput for another round, which goes behind the other
    // connections' rounds. 0 or below: no bound. Kept in the server's Limits.
    int MaxUnitsPerRound() const { return Limits().MaxUnitsPerRound; }
    void SetMaxUnitsPerRound(int AValue);
    // Character set of received commands and of replies; empty: bytes are characters.
    std::string CharSet() const;
    void SetCharSet(const std::string& AValue);
    // Folder of the unnamed temporary files that hold the part of a data block beyond its
    // memory part (TqnDataBlock); empty: $TMPDIR or /tmp. Best on the file system the blocks
    // are stored on, which can then copy them within itself.
    std::string SpoolFolder() const;
    void SetSpoolFolder(const std::string& AValue);

    // The command table. RegisterCommands fills it before the first connection is served (a
    // virtual call from this constructor would not reach a descendant's override).
    TqnTcpCommandList& Commands() { return *FCommands; }

    // --- replies -----------------------------------------------------------------------
    // One reply line; CR LF is appended. ACommand only reaches OnSendResponse.
    void SendResponse(TqnCommandConnection* AConnection, const std::string& ACommand, const std::string& AResponse);
    // Formats AFormat ("%s", "%d", "%%") with AArgs, then SendResponse.
    template <typename... TArgs>
    void SendResponseFmt(TqnCommandConnection* AConnection, const std::string& ACommand, std::string_view AFormat,
                         const TArgs&... AArgs) {
        SendResponse(AConnection, ACommand, FormatResponse(AFormat, {TqnFormatArg(AArgs)...}));
    }
    // One reply line, then the connection is closed after the current work item.
    void SendResponseAndClose(TqnCommandConnection* AConnection, const std::string& ACommand,
                              const std::string& AResponse);
    // A multi-line reply: the lines (the connection takes them over), then ALastLine (CR LF
    // added unless empty or already ending with LF). ALineCount above 0 sends only that many
    // lines. With ALastLine "." a line starting with "." is dot-stuffed. Sent in batches of at
    // most BatchSize bytes; a full socket resumes on the next write notification. Replies
    // sent while a multi-line reply is still pending wait behind it, in order.
    void SendMultipleLines(TqnCommandConnection* AConnection, std::vector<std::string> ALines,
                           const std::string& ALastLine, int ALineCount = 0);
    // Sends further batches of a pending multi-line reply (under the connection lock).
    void ContinueSendLines(TqnCommandConnection* AConnection);
    // Single-line replies made between the two calls leave together at the last EndReplyGroup
    // (or earlier: once they fill a batch, before a multi-line reply, with a reply that
    // closes). Each read round is one group. Groups may nest.
    void BeginReplyGroup(TqnCommandConnection* AConnection);
    void EndReplyGroup(TqnCommandConnection* AConnection);
    // Sends the replies held so far at once.
    void FlushHeldReplies(TqnCommandConnection* AConnection);
    // Sends AResponse once ADelayMs have passed, from the server's timer (RunAfter): no
    // worker waits, and the connection takes no further input until then, so what the client
    // pipelined behind it runs afterwards, in order. Any thread.
    void SendResponseLater(TqnCommandConnection* AConnection, const std::string& ACommand,
                           const std::string& AResponse, int ADelayMs);

    // --- modes -------------------------------------------------------------------------
    // Back to command mode. May be called from inside the running handler's own dispatch.
    void InstallCommandHandler(TqnCommandConnection* AConnection);
    // Each following CR LF-terminated line runs AInfo (owned by the handler from now on).
    void InstallLineHandler(TqnCommandConnection* AConnection, std::unique_ptr<TqnTcpCommandInfo> AInfo);
    // The following dot-terminated block runs AInfo (owned by the handler from now on).
    // AOnSpill: where the block's text goes once it outgrows memory (TqnDataBlock::SetOnSpill).
    void InstallMultiLineHandler(TqnCommandConnection* AConnection, std::unique_ptr<TqnTcpCommandInfo> AInfo,
                                 TqnSpillTargetEvent AOnSpill = nullptr);

    // --- line bounds (MaxCommandLine and MaxExchangeLine of the Limits) ---------------------
    // The bound of the command line that begins with ALine (any part of it from its first
    // byte): MaxCommandLine, or MaxExchangeLine when the table entry of its command word
    // takes exchange-sized lines; AMaxDataSize instead when that is smaller.
    std::int64_t CommandLineLimit(std::string_view ALine, std::int64_t AMaxDataSize);
    // The bound of one line of a single-line exchange.
    std::int64_t ExchangeLineLimit(std::int64_t AMaxDataSize) const;

    // --- running commands ----------------------------------------------------------------
    std::unique_ptr<TqnTcpCommandParams> CreateCommandParams(TqnCommandConnection* AConnection);
    // Runs one command under the connection's CommandLock; an EqnTcpCommandServerError becomes
    // its reply, any other exception goes to DoProcessCommandError and passes on.
    void ProcessCommand(TqnCommandConnection* AConnection, TqnTcpCommandInfo* AInfo, TqnTcpCommandParams& AParams);
    // Takes units from the connection's buffer one at a time and runs each with whatever
    // handler is installed when it is taken, until none is complete, the connection is
    // closing, a TLS switch is pending (plain-text bytes behind it are dropped) or
    // MaxUnitsPerRound units have run. HandleRead calls it after each read. Returns the
    // number of units it ran.
    int ProcessReceivedData(TqnCommandConnection* AConnection);
    void DispatchCommands(TqnCommandConnection* AConnection, TqnProcessDataContext& AContext);
    void DispatchLine(TqnCommandConnection* AConnection, TqnProcessDataContext& AContext);
    void DispatchLines(TqnCommandConnection* AConnection, TqnProcessDataContext& AContext);

    TqnTcpCommandEvent OnReceiveCommand;
    TqnTcpResponseEvent OnSendResponse;
    TqnCreateCommandParamsEvent OnCreateCommandParams;
    TqnTcpCommandEvent OnCustomCommand;
    TqnTcpCommandConnectionEvent OnSendMultipleLines;
    // The lines of a multi-line reply, as OnSendResponse gives a single reply line.
    TqnTcpMultiLineResponseEvent OnSendMultiLineResponse;

    // Overrides of the TCP server.
    void HandleRead(const TqnUserConnectionPtr& AConnection) override;
    void DoWriteConnection(const TqnUserConnectionPtr& AConnection) override;
    TqnUserConnectionPtr CreateConnection() override;
    TqnUserConnectionPtr CreateDefaultConnection() override;

    // New virtual operations, in slot order.
    // Fills the command table; empty here.
    virtual void RegisterCommands() {}
    // An entry for a word the table lacks; used once and destroyed by the caller. Default: a
    // TqnTcpCustomCommandInfo named "COMMAND" that raises OnCustomCommand.
    virtual std::unique_ptr<TqnTcpCommandInfo> CreateCustomCommandInfo(TqnTcpCommandParams& AParams);
    // A command raised something that is no EqnTcpCommandServerError; the exception then
    // passes on and the connection is closed.
    virtual void DoProcessCommandError(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams,
                                       const std::exception& E);
    // A receive limit was passed; set AHandled to keep the connection open.
    virtual void DoMaxDataSizeExceeded(TqnCommandConnection* AConnection, bool& AHandled);
    // Character sets of a reply and of received bytes; default CharSet.
    virtual void GetResponseCharSet(TqnCommandConnection* AConnection, const std::string& AText, std::string& ACharSet);
    virtual void GetRequestCharSet(TqnCommandConnection* AConnection, TqnStream& AData, std::string& ACharSet);
    virtual void DoReceiveCommand(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams);
    virtual void DoSendResponse(TqnCommandConnection* AConnection, const std::string& ACommand,
                                const std::string& AResponse);
    virtual void DoCreateCommandParams(TqnCommandConnection* AConnection, std::unique_ptr<TqnTcpCommandParams>& AParams);
    virtual void DoCustomCommand(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams);
    virtual void DoSendMultipleLines(TqnCommandConnection* AConnection);
    virtual void DoSendMultiLineResponse(TqnCommandConnection* AConnection, const std::vector<std::string>& ALines,
                                         int ALineCount, const std::string& ALastLine);

private:
    void EnsureCommandsRegistered();
    // Sets the connection's input deadline after a round: a command line must be complete
    // within CommandTimeOut of its first byte, a data block keeps MinDataRate after
    // DataTimeOut. AGrown: bytes the round read; AConsumed: the round took a unit.
    void UpdateInputDeadline(TqnCommandConnection* AConnection, std::int64_t AGrown, bool AConsumed);
    // The loop of ProcessReceivedData, inside its reply group; the units it ran.
    int RunReceivedUnits(TqnCommandConnection* AConnection);
    // Runs one complete unit taken by AHandler; a unit past the limit goes to
    // DoMaxDataSizeExceeded.
    void DispatchUnit(TqnCommandConnection* AConnection, TqnProcessDataHandler& AHandler,
                      TqnProcessDataContext& AContext);
    // Encodes AText for the wire in the connection's response character set.
    void AppendResponseBytes(TqnCommandConnection* AConnection, const std::string& AText, TqnMemoryStream& AOut);
    void SendReplyLine(TqnCommandConnection* AConnection, const std::string& ACommand, const std::string& AResponse,
                       bool AClose);
    bool WriteReplyBytes(TqnCommandConnection* AConnection, TqnMemoryStream& AData, bool AClose);
    void BeginMultipleLines(TqnCommandConnection* AConnection, std::vector<std::string> ALines,
                            const std::string& ALastLine, int ALineCount);
    // Sends batches of the pending multi-line reply; true once it is completely handed over.
    bool SendLineBatches(TqnCommandConnection* AConnection);
    // Writes ABatch from position 0; false when the socket did not take all of it now.
    bool WriteBatch(TqnCommandConnection* AConnection, TqnMemoryStream& ABatch);
    // Single reply lines go out here: held while a reply group is open, written otherwise.
    // The batches of multi-line replies are written as they are, behind the held lines.
    bool WriteOut(TqnCommandConnection* AConnection, TqnMemoryStream& AData, bool AClose);

    std::atomic<std::int64_t> FMaxDataSize{-1};
    // Guards FCharSet: any thread may set it while workers read it for their replies.
    mutable std::mutex FCharSetLock;
    std::string FCharSet;
    // Guards FSpoolFolder, which any thread may set while readers start data blocks.
    mutable std::mutex FSpoolFolderLock;
    std::string FSpoolFolder;
    std::unique_ptr<TqnTcpCommandList> FCommands;
    std::once_flag FCommandsRegistered;
};

}  // namespace qn
