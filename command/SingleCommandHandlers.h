#pragma once

#include <memory>
#include <string>
#include <vector>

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

class TqnProcessMultiLineContext : public TqnProcessSingleCommandContext {
public:
    using TqnProcessSingleCommandContext::TqnProcessSingleCommandContext;
    std::vector<std::string> Lines;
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
// as the block's first bytes), dot-stuffing removed.
class TqnProcessMultiLineHandler : public TqnProcessSingleCommandHandler {
public:
    using TqnProcessSingleCommandHandler::TqnProcessSingleCommandHandler;

    std::unique_ptr<TqnProcessDataContext> Process(TqnMemoryStream& AData, std::int64_t& AKeepBytes,
                                                   std::int64_t AMaxDataSize) override;
    static void RemoveDotStuffing(std::vector<std::string>& ALines);

private:
    // No byte of the current block has been dropped yet, so its first bytes are still in
    // front of the buffer (where "." CR LF alone is an empty block).
    bool FAtBlockStart = true;
};

}  // namespace qn
