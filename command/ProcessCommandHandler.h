#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "command/ProcessDataHandler.h"
#include "command/TcpCommandParams.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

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

// Command mode: every complete line (CR LF, lone CR or lone LF) becomes one command; one pass
// takes the first command line (blank lines before it run nothing). A line longer than the
// line limit is drained up to its end and reported as one over-long unit; none of it runs.
class TqnProcessCommandHandler : public TqnProcessDataHandler {
public:
    using TqnCreateParamsEvent = std::function<std::unique_ptr<TqnTcpCommandParams>(TqnCommandConnection* AConnection)>;

    using TqnProcessDataHandler::TqnProcessDataHandler;

    std::unique_ptr<TqnProcessDataContext> Process(TqnMemoryStream& AData, std::int64_t& AKeepBytes,
                                                   std::int64_t AMaxDataSize) override;
    virtual std::unique_ptr<TqnProcessCommandContext> CreateContext();

    // Trims ALine (codes 32 and below at both ends) and, unless nothing is left, adds one
    // parsed command to AContext; true when it did.
    bool ParseCommands(TqnProcessCommandContext& AContext, std::string_view ALine);

    TqnCreateParamsEvent OnCreateParams;
};

}  // namespace qn
