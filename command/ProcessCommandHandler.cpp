#include "command/ProcessCommandHandler.h"

#include "command/LineFraming.h"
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
    AKeepBytes = static_cast<std::int64_t>(framing::ForEachCompleteLine(AData.View(), [&](std::string_view ALine) {
        if (passThrough)
            ParseCommands(*context, ALine);
        else
            ParseCommands(*context, TqnTranslator::GetString(ALine, charset));
    }));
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
