#include "command/ProcessCommandHandler.h"

#include "command/LineFraming.h"
#include "command/TcpCommandServer.h"
#include "mail/Translator.h"

namespace qn {

std::unique_ptr<TqnProcessDataContext> TqnProcessCommandHandler::Process(TqnMemoryStream& AData,
                                                                         std::int64_t& AKeepBytes,
                                                                         std::int64_t AMaxDataSize) {
    auto context = CreateContext();
    AKeepBytes = 0;
    if (IsSizeExceeded(AData.Size(), AMaxDataSize)) {
        // The whole buffer goes, complete commands in it included.
        SetSizeExceeded(true);
        return context;
    }
    const std::string charset = RequestCharSet(AData);
    const bool passThrough = TqnTranslator::IsPassThrough(charset);
    // Framing runs on the raw bytes (CR and LF are the same bytes in every supported
    // character set), so that a malformed multi-byte sequence cannot swallow a line end and
    // the kept tail is counted in bytes.
    // One round takes a bounded number of lines; the rest waits for the next round.
    const bool fromWaiting = !FWaiting.empty();
    if (fromWaiting) FWaiting.append(AData.View());  // nothing is read while lines wait
    std::string_view input = fromWaiting ? std::string_view(FWaiting).substr(FWaitingAt) : AData.View();
    const int maxUnits = Server() ? Server()->Limits()->MaxUnitsPerRound : 0;
    const std::size_t take =
        maxUnits > 0 ? framing::LengthOfLines(input, static_cast<std::size_t>(maxUnits)) : input.size();
    auto parse = [&](std::string_view ALine) {
        if (passThrough)
            ParseCommands(*context, ALine);
        else
            ParseCommands(*context, TqnTranslator::GetString(ALine, charset));
    };
    if (take < input.size()) {
        framing::ForEachCompleteLine(input.substr(0, take), parse);
        if (fromWaiting) {
            FWaitingAt += take;
        } else {
            FWaiting.assign(input.substr(take));
            FWaitingAt = 0;
        }
        SetUnitsPending(true);
        AKeepBytes = 0;
        return context;
    }
    SetUnitsPending(false);
    AKeepBytes = static_cast<std::int64_t>(framing::ForEachCompleteLine(input, parse));
    if (fromWaiting) {
        // The unfinished line goes back to the buffer, where the next read completes it.
        const std::string tail(input.substr(input.size() - static_cast<std::size_t>(AKeepBytes)));
        AData.Clear();
        AData.Write(tail);
        FWaiting.clear();
        FWaiting.shrink_to_fit();
        FWaitingAt = 0;
    }
    if (AMaxDataSize <= 0 && AKeepBytes > cMaxUnlimitedLineSize) {
        // An unfinished line past the cap is treated like a buffer past the limit.
        SetSizeExceeded(true);
        AKeepBytes = 0;
        return CreateContext();
    }
    return context;
}

std::unique_ptr<TqnProcessCommandContext> TqnProcessCommandHandler::CreateContext() {
    return std::make_unique<TqnProcessCommandContext>();
}

void TqnProcessCommandHandler::ParseCommands(TqnProcessCommandContext& AContext, std::string_view ALine) {
    const std::string_view trimmed = framing::TrimControls(ALine);
    if (trimmed.empty()) return;
    std::unique_ptr<TqnTcpCommandParams> params;
    if (OnCreateParams) params = OnCreateParams(Connection());
    if (!params) params = std::make_unique<TqnTcpCommandParams>();
    std::string text(trimmed);
    framing::ReplaceNuls(text);
    params->Parse(text);
    AContext.Add(std::move(params));
}

}  // namespace qn
