#include "command/SingleCommandHandlers.h"

#include "command/LineFraming.h"
#include "mail/Translator.h"

namespace qn {

namespace {
// While an over-long unit drains, only enough bytes stay to see its terminator when it is
// split across reads.
constexpr std::int64_t cLineDrainKeep = 2;
constexpr std::int64_t cBlockDrainKeep = 5;
}  // namespace

bool TqnProcessLineHandler::EndsWithLineBreak(const TqnMemoryStream& AData) {
    const std::string_view view = AData.View();
    return view.size() >= 2 && view.substr(view.size() - 2) == "\r\n";
}

std::unique_ptr<TqnProcessDataContext> TqnProcessLineHandler::Process(TqnMemoryStream& AData, std::int64_t& AKeepBytes,
                                                                      std::int64_t AMaxDataSize) {
    const std::int64_t size = AData.Size();
    AKeepBytes = size;
    if (SizeExceeded()) {
        if (size > cLineDrainKeep) AKeepBytes = cLineDrainKeep;
    } else if (IsSizeExceeded(size, LineSizeLimit(AMaxDataSize))) {
        SetSizeExceeded(true);
    }
    auto context = std::make_unique<TqnProcessLineContext>(CommandInfo());
    context->Complete = EndsWithLineBreak(AData);
    if (context->Complete) {
        if (!SizeExceeded()) {
            const std::string_view line = AData.View().substr(0, static_cast<std::size_t>(size - 2));
            const std::string charset = RequestCharSet(AData);
            context->Line = TqnTranslator::IsPassThrough(charset) ? std::string(line)
                                                                   : TqnTranslator::GetString(line, charset);
        }
        AKeepBytes = 0;
    }
    return context;
}

bool TqnProcessMultiLineHandler::IsDataComplete(const TqnMemoryStream& AData) {
    return framing::EndsWithBlockTerminator(AData.View());
}

void TqnProcessMultiLineHandler::RemoveDotStuffing(std::vector<std::string>& ALines) {
    for (auto& line : ALines)
        if (!line.empty() && line.front() == '.') line.erase(0, 1);
}

std::unique_ptr<TqnProcessDataContext> TqnProcessMultiLineHandler::Process(TqnMemoryStream& AData,
                                                                           std::int64_t& AKeepBytes,
                                                                           std::int64_t AMaxDataSize) {
    auto context = std::make_unique<TqnProcessMultiLineContext>(CommandInfo());
    const std::int64_t size = AData.Size();
    AKeepBytes = size;
    if (SizeExceeded()) {
        if (size > cBlockDrainKeep) AKeepBytes = cBlockDrainKeep;
    } else if (IsSizeExceeded(size, AMaxDataSize)) {
        SetSizeExceeded(true);
    }
    if (!IsDataComplete(AData)) return context;

    if (!SizeExceeded()) {
        const std::string charset = RequestCharSet(AData);
        const bool passThrough = TqnTranslator::IsPassThrough(charset);
        auto& lines = context->Lines;
        // The block is split once, when it is complete; the dot of a stuffed line is dropped
        // while the line is copied out.
        framing::ForEachLine(AData.View(), [&](std::string_view ALine) {
            if (!ALine.empty() && ALine.front() == '.') ALine.remove_prefix(1);
            lines.push_back(passThrough ? std::string(ALine) : TqnTranslator::GetString(ALine, charset));
            framing::ReplaceNuls(lines.back());
        });
        if (!lines.empty()) lines.pop_back();  // the terminating "."
    }
    AKeepBytes = 0;
    context->Complete = true;
    return context;
}

}  // namespace qn
