#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

class TqnProcessLineContext;
class TqnProcessMultiLineContext;
class TqnDataBlock;

// One parsed command. A server may hand out a derived class through OnCreateCommandParams.
class TqnTcpCommandParams {
public:
    virtual ~TqnTcpCommandParams() = default;

    // ALine is already trimmed. The command word ends at the first space (tabs do not
    // separate); Params is everything after that space, unchanged.
    virtual void Parse(std::string_view ALine);
    // Filled from one line of a single-line exchange: Params is the line.
    virtual void AssignLine(const TqnProcessLineContext& AContext);
    // Filled from a data block: Block points at the context's block (not owned; none when the
    // block could not be kept).
    virtual void AssignLines(TqnProcessMultiLineContext& AContext);

    std::string Command;      // upper case (ASCII letters only)
    std::string Params;
    std::string CommandLine;  // the whole trimmed line; empty when filled from a context
    TqnDataBlock* Block = nullptr;
    // The command table has no entry for Command (set before the command runs).
    bool Unknown = false;
    // The line may carry a credential (an exchange answer, or what a client sent behind an
    // exchange that was refused): its text is neither echoed nor logged.
    bool Confidential = false;
};

// Upper-cases the ASCII letters a-z only, whatever the code page.
std::string AsciiUpperCase(std::string_view AText);

}  // namespace qn
