#pragma once

#include <memory>
#include <string>
#include <vector>

#include "command/DataBlock.h"
#include "command/ProcessDataHandler.h"
#include "command/TcpCommandInfo.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// A unit of input that runs one bound command-table entry.
class TqnProcessSingleCommandContext : public TqnProcessDataContext {
public:
    explicit TqnProcessSingleCommandContext(TqnTcpCommandInfo* ACommandInfo) : CommandInfo(ACommandInfo) {}
    TqnTcpCommandInfo* CommandInfo;  // not owned
};

class TqnProcessLineContext : public TqnProcessSingleCommandContext {
public:
    using TqnProcessSingleCommandContext::TqnProcessSingleCommandContext;
    std::string Line;
};

// A finished data block. Block is none when the block passed the size limit or could not be
// kept (its spool file could not be written).
class TqnProcessMultiLineContext : public TqnProcessSingleCommandContext {
public:
    using TqnProcessSingleCommandContext::TqnProcessSingleCommandContext;
    std::unique_ptr<TqnDataBlock> Block;
};

// Base of the handlers bound to one command-table entry, which they own.
class TqnProcessSingleCommandHandler : public TqnProcessDataHandler {
public:
    TqnProcessSingleCommandHandler(TqnTcpCommandServer* AServer, std::unique_ptr<TqnTcpCommandInfo> ACommandInfo)
        : TqnProcessDataHandler(AServer), FCommandInfo(std::move(ACommandInfo)) {}

    TqnTcpCommandInfo* CommandInfo() const { return FCommandInfo.get(); }

private:
    std::unique_ptr<TqnTcpCommandInfo> FCommandInfo;
};

// One line per unit, ended by its first CR LF; the line is taken as it is (not split, not
// trimmed, so a lone CR or LF stays part of it).
class TqnProcessLineHandler : public TqnProcessSingleCommandHandler {
public:
    using TqnProcessSingleCommandHandler::TqnProcessSingleCommandHandler;

    std::unique_ptr<TqnProcessDataContext> Process(TqnMemoryStream& AData, std::int64_t& AKeepBytes,
                                                   std::int64_t AMaxDataSize) override;
};

// A block of lines ended by its first line holding a single dot (CR LF "." CR LF, or "." CR LF
// as the block's first bytes), dot-stuffing removed. Lines end at CR LF, lone CR or lone LF and
// go into the block with CR LF; NUL bytes become spaces.
//
// The block is taken as it arrives: each pass moves what it can decide into the TqnDataBlock
// and keeps at most three bytes (a dot at a line start that may begin the terminator, a CR
// whose LF may follow, an unfinished character of a translated line), so a connection in a
// block holds a read round and the block's memory part, whatever the block's size or shape.
class TqnProcessMultiLineHandler : public TqnProcessSingleCommandHandler {
public:
    using TqnProcessSingleCommandHandler::TqnProcessSingleCommandHandler;

    std::unique_ptr<TqnProcessDataContext> Process(TqnMemoryStream& AData, std::int64_t& AKeepBytes,
                                                   std::int64_t AMaxDataSize) override;
    static void RemoveDotStuffing(std::vector<std::string>& ALines);
    // A block past the limit drains read after read through the same room. While a block comes
    // in, a read round's room (the network stream reads at most 248 KiB a round) stays for the
    // next one instead of being given back and faulted in again; a larger room goes back, and
    // every room once the block has ended.
    bool KeepsRoomWhenDrained() const override {
        return FStarted && (SizeExceeded() || Buffer().Capacity() <= cKeptRoom);
    }
    static constexpr std::int64_t cKeptRoom = 256 * 1024;

    // Given to each block this handler starts (see TqnDataBlock::SetOnSpill); a block handed
    // to its command no longer asks it.
    TqnSpillTargetEvent OnSpill;

private:
    // Moves the line text AText into the block (translated unless the charset passes bytes),
    // with AEndLine followed by CR LF.
    void Emit(std::string_view AText, bool AEndLine = false);
    void StartBlock(TqnStream& AData);

    std::unique_ptr<TqnDataBlock> FBlock;  // the block being received; none while draining
    bool FStarted = false;                 // the current block has had its first pass
    bool FLineStart = true;                // the next byte begins a line
    bool FAfterCrLf = true;                // the line before ended with CR LF (or there is none)
    std::int64_t FTaken = 0;               // bytes of the current block consumed so far
    std::string FCharSet;
    bool FPassThrough = true;
};

}  // namespace qn
