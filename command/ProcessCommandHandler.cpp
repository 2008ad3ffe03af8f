#include "command/ProcessCommandHandler.h"

#include <optional>

#include "command/LineFraming.h"
#include "command/TcpCommandServer.h"
#include "mail/Translator.h"

namespace qn {

std::unique_ptr<TqnProcessDataContext> TqnProcessCommandHandler::Process(TqnMemoryStream& AData,
                                                                         std::int64_t& AKeepBytes,
                                                                         std::int64_t AMaxDataSize) {
    auto context = CreateContext();
    context->Complete = false;
    const std::string_view data = AData.RemainingView();
    // Most lines are far below the command line bound; only a longer one asks whether its
    // command takes exchange-sized lines.
    TqnTcpCommandServer* server = Server();
    const auto limit = static_cast<std::size_t>(
        LineSizeLimit(AMaxDataSize, server ? server->Limits().MaxCommandLine : TqnServerLimits{}.MaxCommandLine));
    auto limitOf = [&](std::string_view ALine) {
        if (ALine.size() <= limit || !server) return limit;
        return static_cast<std::size_t>(server->CommandLineLimit(ALine, AMaxDataSize));
    };
    // Framing runs on the raw bytes (CR and LF are the same bytes in every supported character
    // set), so that a malformed multi-byte sequence cannot swallow a line end and the kept
    // tail is counted in bytes.
    std::optional<std::string> charset;  // asked for once a line is there
    std::size_t start = 0;
    for (;;) {
        const std::string_view rest = data.substr(start);
        const auto end = framing::FindLineEnd(rest, ScanHint());
        if (!end) {
            if (!SizeExceeded() && rest.size() > limitOf(rest)) SetSizeExceeded(true);
            if (SizeExceeded()) {
                // The over-long line so far goes; a final CR stays, it may end the line.
                AKeepBytes = rest.empty() || rest.back() != '\r' ? 0 : 1;
                SetScanHint(0);
            } else {
                AKeepBytes = static_cast<std::int64_t>(rest.size());
                SetScanHint(framing::LineScanResume(rest));
            }
            return context;
        }
        SetScanHint(0);
        AKeepBytes = static_cast<std::int64_t>(rest.size() - end->Next);
        if (SizeExceeded() || end->Next > limitOf(rest.substr(0, end->Next))) {
            // The end of an over-long line: nothing of it runs, DispatchContext reports it.
            SetSizeExceeded(true);
            context->Complete = true;
            return context;
        }
        const std::string_view line = rest.substr(0, end->Stop);
        if (!charset) charset = RequestCharSet(AData);
        const bool added = TqnTranslator::IsPassThrough(*charset)
                               ? ParseCommands(*context, line)
                               : ParseCommands(*context, TqnTranslator::GetString(line, *charset));
        if (added) {
            context->Complete = true;
            return context;
        }
        start += end->Next;  // a blank line: on to the next one
    }
}

std::unique_ptr<TqnProcessCommandContext> TqnProcessCommandHandler::CreateContext() {
    return std::make_unique<TqnProcessCommandContext>();
}

bool TqnProcessCommandHandler::ParseCommands(TqnProcessCommandContext& AContext, std::string_view ALine) {
    const std::string_view trimmed = framing::TrimControls(ALine);
    if (trimmed.empty()) return false;
    std::unique_ptr<TqnTcpCommandParams> params;
    if (OnCreateParams) params = OnCreateParams(Connection());
    if (!params) params = std::make_unique<TqnTcpCommandParams>();
    std::string text(trimmed);
    framing::ReplaceNuls(text);
    params->Parse(text);
    AContext.Add(std::move(params));
    return true;
}

}  // namespace qn
