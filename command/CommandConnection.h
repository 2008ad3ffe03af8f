#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/ProcessDataHandler.h"
#include "platform/Export.h"
#include "tls/TcpServerTls.h"

namespace qn QN_EXPORT {

// A reply that waits until the pending multi-line reply has been handed over.
struct TqnQueuedReply {
    bool MultiLine = false;
    // A multi-line reply, as given to SendMultipleLines.
    std::vector<std::string> Lines;
    std::string LastLine;
    int LineCount = 0;
    // A single encoded reply line.
    std::string Bytes;
    bool CloseAfter = false;
};

// A connection of a command server: its data handler, its command lock and the state of a
// multi-line reply that is still being sent. The data handler, the pending-reply state and
// QueuedReplies are guarded by the connection lock (the round that runs the connection holds
// it); the command lock serialises commands.
class TqnCommandConnection : public TqnUserConnectionTls {
public:
    TqnCommandConnection();
    ~TqnCommandConnection() override;

    // Held while one of this connection's commands runs; taken inside the connection lock.
    std::mutex& CommandLock() { return FCommandLock; }

    TqnProcessDataHandler* DataHandler() const { return FDataHandler.get(); }
    // A counted reference to the current handler: a reader keeps the handler alive with it
    // while a command it dispatched replaces the handler.
    std::shared_ptr<TqnProcessDataHandler> DataHandlerRef() const { return FDataHandler; }
    // Replaces the handler (nullptr allowed: input is dropped) and binds the new one to this
    // connection; the new one takes over the bytes the old one had not consumed. The old one
    // goes at once unless a running dispatch still holds it.
    void SetDataHandler(std::unique_ptr<TqnProcessDataHandler> AHandler);

    // A read round stopped at its bound on units with input left in the buffer: the
    // connection needs another round even if nothing new arrives.
    bool HasUnprocessedInput() const override { return FUnprocessedInput.load(); }
    void SetUnprocessedInput(bool AValue) { FUnprocessedInput.store(AValue); }

    // The lines of a multi-line reply still to send; nullptr when none is pending.
    std::vector<std::string>* PendingLines() const { return FPendingLines.get(); }
    // Drops any pending reply, stores ALines and restarts at its first line.
    void SetPendingLines(std::unique_ptr<std::vector<std::string>> ALines);
    // Gives the pending lines back without destroying them.
    std::unique_ptr<std::vector<std::string>> ReleasePendingLines() { return std::move(FPendingLines); }

    bool LinesSent = false;   // a multi-line reply was completed; OnSendMultipleLines is due
    int LineIndex = 0;        // next pending line to send
    std::string LastLine;     // final line of the pending reply, with CR LF, or empty
    int LineCount = 0;        // number of pending lines to send
    // Replies made while a multi-line reply was pending, in order (under the connection lock).
    // A list: a deque takes half a kilobyte when it is made, and few connections ever queue.
    std::list<TqnQueuedReply> QueuedReplies;
    // While a read round runs its commands, their replies collect here and leave in one write
    // when the round ends, so a pipelining client gets the replies of a group together
    // (under the connection lock; ReplyHold counts the open groups).
    int ReplyHold = 0;
    TqnMemoryStream HeldReplies;

    // Counts handler replacements, so a reader can tell that a new unit of input began.
    std::uint64_t HandlerSerial() const { return FHandlerSerial; }

    // When the unit of input being received began and how much of it arrived, for its
    // time-out (under the connection lock).
    struct TqnInputClock {
        std::uint64_t Serial = 0;  // the handler it belongs to
        bool Running = false;
        std::uint32_t Start = 0;
        std::int64_t Bytes = 0;
    };
    TqnInputClock InputClock;

    // Adds the replies still waiting here: a client that never reads must not grow them.
    std::int64_t UnsentOutputSize() override;

    // Drops the data handler (with any unconsumed bytes) and a pending reply.
    void CleanUp() override;

private:
    std::mutex FCommandLock;
    std::shared_ptr<TqnProcessDataHandler> FDataHandler;
    std::uint64_t FHandlerSerial = 0;
    std::atomic<bool> FUnprocessedInput{false};
    std::unique_ptr<std::vector<std::string>> FPendingLines;
};

}  // namespace qn
