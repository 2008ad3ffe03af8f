#include "command/TcpCommandParams.h"

#include "command/SingleCommandHandlers.h"

namespace qn {

std::string AsciiUpperCase(std::string_view AText) {
    std::string result(AText);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return result;
}

void TqnTcpCommandParams::Parse(std::string_view ALine) {
    CommandLine.assign(ALine);
    Block = nullptr;
    const auto space = ALine.find(' ');
    if (space == std::string_view::npos) {
        Command = AsciiUpperCase(ALine);
        Params.clear();
    } else {
        Command = AsciiUpperCase(ALine.substr(0, space));
        Params.assign(ALine.substr(space + 1));
    }
}

void TqnTcpCommandParams::AssignLine(const TqnProcessLineContext& AContext) {
    Command = AContext.CommandInfo ? AContext.CommandInfo->Name() : std::string();
    Params = AContext.Line;
    CommandLine.clear();
    Block = nullptr;
}

void TqnTcpCommandParams::AssignLines(TqnProcessMultiLineContext& AContext) {
    Command = AContext.CommandInfo ? AContext.CommandInfo->Name() : std::string();
    Params.clear();
    CommandLine.clear();
    Block = AContext.Block.get();
}

}  // namespace qn
