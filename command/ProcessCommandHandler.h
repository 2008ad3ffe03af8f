#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/ProcessDataHandler.h"
#include "command/TcpCommandParams.h"

namespace qn {

// The commands found in one pass of the command-mode handler, in arrival order.
class TqnProcessCommandContext : public TqnProcessDataContext {
public:
    TqnProcessCommandContext() { Complete = true; }

    void Add(std::unique_ptr<TqnTcpCommandParams> AParams) { FCommands.push_back(std::move(AParams)); }
    int Count() const { return static_cast<int>(FCommands.size()); }
    TqnTcpCommandParams& Items(int AIndex) const { return *FCommands.at(static_cast<size_t>(AIndex)); }

private:
    std::vector<std::unique_ptr<TqnTcpCommandParams>> FCommands;
};

// Command mode: every complete line (CR LF, lone CR or lone LF) becomes one command.
class TqnProcessCommandHandler : public TqnProcessDataHandler {
public:
    using TqnCreateParamsEvent = std::function<std::unique_ptr<TqnTcpCommandParams>(TqnCommandConnection* AConnection)>;

    using TqnProcessDataHandler::TqnProcessDataHandler;

    std::unique_ptr<TqnProcessDataContext> Process(TqnMemoryStream& AData, std::int64_t& AKeepBytes,
                                                   std::int64_t AMaxDataSize) override;
    virtual std::unique_ptr<TqnProcessCommandContext> CreateContext();

    // Trims ALine (codes 32 and below at both ends) and, unless nothing is left, adds one
    // parsed command to AContext.
    void ParseCommands(TqnProcessCommandContext& AContext, std::string_view ALine);

    TqnCreateParamsEvent OnCreateParams;

private:
    // Complete lines a pass left for later rounds, taken from FWaitingAt on, so that a long
    // burst is copied once rather than moved to the buffer's start after every round.
    std::string FWaiting;
    std::size_t FWaitingAt = 0;
};

}  // namespace qn
