#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/DataBlock.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

using TqnStringList = std::vector<std::string>;

// A delivery that a handler has prepared (its copy written and flushed) but that takes effect
// only when every delivery of the message has been prepared: the message reaches all of its
// recipients or none. Destroyed without Commit, it leaves nothing behind.
class TqnSmtpPendingDelivery {
public:
    virtual ~TqnSmtpPendingDelivery() = default;
    // Makes the delivery take effect (gives the copy its name); raises when it cannot, leaving
    // nothing of it behind.
    virtual void Commit() = 0;
    // Takes back a delivery that was committed, because a later one could not be.
    virtual void Revert() noexcept = 0;
    // Every delivery of the message took effect.
    virtual void Completed() noexcept {}
};

// A received message as the delivery events see it: the head lines that the server and the
// handlers put in front of it (the trace lines, a Message-ID the server added, the Return-path
// of a local delivery), then the text the client sent, which may be far larger than memory
// should hold and is read in chunks. Its stored form is every head line followed by CR LF,
// then the text.
//
// Every event of one message gets the same object, so head lines a handler inserts are seen by
// the later ones; the received text itself stays as it came. Used on the connection's worker
// during the message's events only.
class TqnSmtpMessage {
public:
    // ABody: the received text, which must outlive the message; none: no text.
    explicit TqnSmtpMessage(const TqnDataBlock* ABody = nullptr);
    // A message whose head is ALines and which has no further text.
    static TqnSmtpMessage FromLines(TqnStringList ALines);
    ~TqnSmtpMessage();
    TqnSmtpMessage(TqnSmtpMessage&&) noexcept;
    TqnSmtpMessage& operator=(TqnSmtpMessage&&) = delete;
    TqnSmtpMessage(const TqnSmtpMessage&) = delete;
    TqnSmtpMessage& operator=(const TqnSmtpMessage&) = delete;

    TqnStringList HeadLines;

    const TqnDataBlock& Body() const { return *FBody; }
    // The head lines, each followed by CR LF.
    std::string HeadText() const;
    // Bytes of the stored form.
    std::int64_t Size() const;
    // Calls AOnChunk with the stored form in order, in pieces; stops when it returns false.
    void ForEachChunk(const std::function<bool(std::string_view AChunk)>& AOnChunk) const;
    // Writes the stored form at the file position of AFd; APath names it in errors.
    void WriteTo(int AFd, const std::string& APath) const;
    // The stored form whole, or as lines without their CR LF: both hold all of it in memory.
    std::string Text() const;
    TqnStringList Lines() const;

    // Whether the message header (the head lines and the text up to its first empty line)
    // holds a Message-ID field with a value; only the first such field counts.
    bool HasMessageId() const;
    // The same answer for head text AHead followed by the start of a text, ATextStart; none
    // when that part leaves it open (the header goes on beyond it).
    static std::optional<bool> HeaderHasMessageId(std::string_view AHead, std::string_view ATextStart);

    // Deliveries that take effect together, in the order added (see TqnSmtpPendingDelivery).
    void AddPendingDelivery(std::unique_ptr<TqnSmtpPendingDelivery> ADelivery);
    bool HasPendingDeliveries() const { return !FPending.empty(); }
    // Commits every pending delivery in order; when one fails, the ones committed before it
    // are reverted and its error passes on. Either way none is pending afterwards.
    void CommitDeliveries();
    // Forgets the pending deliveries, which leaves nothing of them behind.
    void DropDeliveries() { FPending.clear(); }

private:
    const TqnDataBlock* FBody;
    std::unique_ptr<TqnDataBlock> FEmptyBody;
    std::vector<std::unique_ptr<TqnSmtpPendingDelivery>> FPending;
};

}  // namespace qn
