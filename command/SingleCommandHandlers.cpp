#include "command/SingleCommandHandlers.h"

#include <algorithm>

#include "command/LineFraming.h"
#include "command/TcpCommandServer.h"
#include "mail/Translator.h"

namespace qn {

namespace {
// While an over-long unit drains, only enough bytes stay to see its terminator when it is
// split across reads.
constexpr std::int64_t cLineDrainKeep = 2;
constexpr std::int64_t cBlockDrainKeep = 5;
}  // namespace

std::unique_ptr<TqnProcessDataContext> TqnProcessLineHandler::Process(TqnMemoryStream& AData, std::int64_t& AKeepBytes,
                                                                      std::int64_t AMaxDataSize) {
    const std::string_view data = AData.RemainingView();
    auto context = std::make_unique<TqnProcessLineContext>(CommandInfo());
    const std::int64_t limit = Server() ? Server()->ExchangeLineLimit(AMaxDataSize)
                                        : LineSizeLimit(AMaxDataSize, TqnServerLimits{}.MaxExchangeLine);
    const std::size_t found = data.find("\r\n", ScanHint());
    if (found == std::string_view::npos) {
        if (!SizeExceeded() && IsSizeExceeded(static_cast<std::int64_t>(data.size()), limit)) SetSizeExceeded(true);
        // Past the limit only the last bytes stay, enough to see a CR LF split over reads.
        AKeepBytes = SizeExceeded() ? std::min<std::int64_t>(cLineDrainKeep, static_cast<std::int64_t>(data.size()))
                                    : static_cast<std::int64_t>(data.size());
        SetScanHint(AKeepBytes > 0 ? static_cast<std::size_t>(AKeepBytes) - 1 : 0);
        return context;
    }
    const std::size_t end = found + 2;
    if (!SizeExceeded() && IsSizeExceeded(static_cast<std::int64_t>(end), limit)) SetSizeExceeded(true);
    if (!SizeExceeded()) {
        const std::string_view line = data.substr(0, found);
        const std::string charset = RequestCharSet(AData);
        context->Line = TqnTranslator::IsPassThrough(charset) ? std::string(line) : TqnTranslator::GetString(line, charset);
    }
    AKeepBytes = static_cast<std::int64_t>(data.size() - end);
    SetScanHint(0);
    context->Complete = true;
    return context;
}

void TqnProcessMultiLineHandler::RemoveDotStuffing(std::vector<std::string>& ALines) {
    for (auto& line : ALines)
        if (!line.empty() && line.front() == '.') line.erase(0, 1);
}

std::unique_ptr<TqnProcessDataContext> TqnProcessMultiLineHandler::Process(TqnMemoryStream& AData,
                                                                           std::int64_t& AKeepBytes,
                                                                           std::int64_t AMaxDataSize) {
    auto context = std::make_unique<TqnProcessMultiLineContext>(CommandInfo());
    const std::string_view data = AData.RemainingView();
    const std::size_t end = framing::FindBlockEnd(data, ScanHint(), FAtBlockStart);
    if (end == std::string_view::npos) {
        if (!SizeExceeded() && IsSizeExceeded(static_cast<std::int64_t>(data.size()), AMaxDataSize))
            SetSizeExceeded(true);
        // Past the limit only the last bytes stay, enough to see a terminator split over reads.
        AKeepBytes = SizeExceeded() ? std::min<std::int64_t>(cBlockDrainKeep, static_cast<std::int64_t>(data.size()))
                                    : static_cast<std::int64_t>(data.size());
        if (AKeepBytes < static_cast<std::int64_t>(data.size())) FAtBlockStart = false;
        SetScanHint(framing::BlockScanResume(data.substr(data.size() - static_cast<std::size_t>(AKeepBytes))));
        return context;
    }
    if (!SizeExceeded() && IsSizeExceeded(static_cast<std::int64_t>(end), AMaxDataSize)) SetSizeExceeded(true);
    if (!SizeExceeded()) {
        const std::string charset = RequestCharSet(AData);
        const bool passThrough = TqnTranslator::IsPassThrough(charset);
        auto& lines = context->Lines;
        // The block is split once, when it is complete; the dot of a stuffed line is dropped
        // while the line is copied out. The terminating "." line is not part of the text.
        framing::ForEachLine(data.substr(0, end - 3), [&](std::string_view ALine) {
            if (!ALine.empty() && ALine.front() == '.') ALine.remove_prefix(1);
            lines.push_back(passThrough ? std::string(ALine) : TqnTranslator::GetString(ALine, charset));
            framing::ReplaceNuls(lines.back());
        });
    }
    AKeepBytes = static_cast<std::int64_t>(data.size() - end);
    SetScanHint(0);
    FAtBlockStart = true;
    context->Complete = true;
    return context;
}

}  // namespace qn
