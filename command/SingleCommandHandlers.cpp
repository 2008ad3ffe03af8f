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

void TqnProcessMultiLineHandler::StartBlock(TqnStream& AData) {
    FStarted = true;
    FCharSet = RequestCharSet(AData);
    FPassThrough = TqnTranslator::IsPassThrough(FCharSet);
    FBlock = std::make_unique<TqnDataBlock>(Server() ? Server()->SpoolFolder() : std::string());
    FBlock->SetOnSpill(OnSpill);
}

void TqnProcessMultiLineHandler::Emit(std::string_view AText, bool AEndLine) {
    if (!FBlock) return;
    try {
        if (FPassThrough)
            FBlock->Append(AText, true);
        else if (!AText.empty())
            FBlock->Append(TqnTranslator::GetString(AText, FCharSet), true);
        if (AEndLine) FBlock->Append("\r\n");
    } catch (const std::exception&) {
        // The spool file cannot be written (a full disk): the block is read to its end all the
        // same and then runs without its text, so that its command can refuse it.
        FBlock.reset();
    }
}

std::unique_ptr<TqnProcessDataContext> TqnProcessMultiLineHandler::Process(TqnMemoryStream& AData,
                                                                           std::int64_t& AKeepBytes,
                                                                           std::int64_t AMaxDataSize) {
    auto context = std::make_unique<TqnProcessMultiLineContext>(CommandInfo());
    if (!FStarted) StartBlock(AData);
    const std::string_view data = AData.RemainingView();
    const std::size_t n = data.size();
    std::size_t pos = 0;
    std::size_t end = std::string_view::npos;
    // The bytes from `verbatim` to pos go into the block as they came: lines ended by CR LF (in
    // a charset that passes bytes through) are stored as they are, so a run of them is one
    // append instead of two per line.
    std::size_t verbatim = 0;
    auto emitUpTo = [&](std::size_t AUpTo) {
        if (AUpTo > verbatim) Emit(data.substr(verbatim, AUpTo - verbatim));
        verbatim = AUpTo;
    };
    while (pos < n) {
        if (FLineStart) {
            if (data[pos] == '.') {
                // "." CR LF after a CR LF (or as the block's first line) ends the block;
                // any other line's leading dot is the stuffing of the sender.
                if (FAfterCrLf) {
                    if (n - pos < 2 || (n - pos == 2 && data[pos + 1] == '\r')) break;
                    if (data[pos + 1] == '\r' && data[pos + 2] == '\n') {
                        end = pos + 3;
                        break;
                    }
                }
                emitUpTo(pos);
                verbatim = ++pos;
            }
            FLineStart = false;
            continue;
        }
        const std::size_t stop = framing::FindLineBreak(data, pos);
        if (stop == std::string_view::npos) {
            // A translated line is cut only where its characters end.
            const std::size_t upTo = FPassThrough ? n : pos + TqnTranslator::CompleteLength(data.substr(pos), FCharSet);
            emitUpTo(upTo);
            pos = upTo;
            break;
        }
        // A CR that is the last byte may be the first half of CR LF: decided on the next pass.
        if (data[stop] == '\r' && stop + 1 == n) {
            emitUpTo(stop);
            pos = stop;
            break;
        }
        FAfterCrLf = data[stop] == '\r' && data[stop + 1] == '\n';
        const std::size_t next = stop + (FAfterCrLf ? 2 : 1);
        if (!FAfterCrLf || !FPassThrough) {
            // A lone CR or LF is stored as CR LF; a translated line goes in on its own.
            emitUpTo(stop);
            Emit({}, true);
            verbatim = next;
        }
        pos = next;
        FLineStart = true;
    }
    emitUpTo(pos);
    const std::size_t taken = end == std::string_view::npos ? pos : end;
    const std::int64_t seen = FTaken + static_cast<std::int64_t>(end == std::string_view::npos ? n : end);
    if (!SizeExceeded() && IsSizeExceeded(seen, AMaxDataSize)) {
        // Past the limit the rest is only searched for the terminator.
        SetSizeExceeded(true);
        FBlock.reset();
    }
    FTaken += static_cast<std::int64_t>(taken);
    AKeepBytes = static_cast<std::int64_t>(n - taken);
    if (end == std::string_view::npos) return context;
    if (FBlock) FBlock->SetOnSpill(nullptr);
    if (!SizeExceeded()) context->Block = std::move(FBlock);
    FBlock.reset();
    FStarted = false;
    FLineStart = true;
    FAfterCrLf = true;
    FTaken = 0;
    context->Complete = true;
    return context;
}

}  // namespace qn
