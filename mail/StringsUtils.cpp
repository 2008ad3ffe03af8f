/*
 * Cuts bytes into lines held in a caller's vector and writes such lines back out as CR LF text in
 * a chosen character set. AddTextStream takes the stream in steps, converts a step through
 * TqnTranslator where needed and passes it to AddTextStr, whose result tells whether the next step
 * goes on with the last line. The vector is shared, not owned, so it has to outlive its use here.
 * Saving to a stream or a file starts from the single text that JoinLines builds.
 */
#include "mail/StringsUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "mail/Translator.h"
#include "platform/Exception.h"
#include "platform/SystemError.h"

namespace qn {

std::string JoinLines(const std::vector<std::string>& ALines) {
    size_t size = 0;
    // Two extra bytes per line for CR LF, so the text is built in one allocation: "a" and "bc"
    // need 3 + 4 = 7 bytes.
    for (const auto& line : ALines) size += line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const auto& line : ALines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

TqnStringsUtils::TqnStringsUtils(std::vector<std::string>* ALines, std::string ACharSet)
    : FLines(ALines), FCharSet(std::move(ACharSet)) {}

void TqnStringsUtils::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

int TqnStringsUtils::AddTextStr(std::string_view AText, bool AContinueLastLine) {
    if (AText.empty() || FLines == nullptr) return 0;
    auto& lines = *FLines;
    const size_t n = AText.size();
    size_t start = 0;
    // With an empty list there is no last line to extend, so the first piece starts a new one.
    bool continueLine = AContinueLastLine && !lines.empty();
    while (start < n) {
        // The piece runs to the next CR or LF, or to the end.
        size_t end = start;
        while (end < n && AText[end] != '\r' && AText[end] != '\n') ++end;
        auto piece = AText.substr(start, end - start);
        if (continueLine)
            lines.back().append(piece);
        else
            lines.emplace_back(piece);
        continueLine = false;
        // CR and LF are tested in turn, so CR LF is consumed as one break, while LF CR counts as
        // two. "a\n\nb" gives "a", "" and "b"; a final break adds no empty line.
        if (end < n && AText[end] == '\r') ++end;
        if (end < n && AText[end] == '\n') ++end;
        start = end;
    }
    // Whether the text ended inside a line. "x\ry" counts as ended, a final lone CR as open,
    // so that an LF arriving with the next piece joins the line without adding one.
    if (n == 1) return AText[0] == '\n' ? 0 : 1;
    if (AText[n - 2] == '\r' || AText[n - 1] == '\n') return 0;
    return static_cast<int>(n);
}

int TqnStringsUtils::AddTextStream(TqnStream& AStream) { return AddTextStream(AStream, false, 0); }

int TqnStringsUtils::AddTextStream(TqnStream& AStream, bool AContinueLastLine, std::int64_t AMaxBytes) {
    const std::int64_t total = std::max<std::int64_t>(AStream.Remaining(), 0);
    // With nothing remaining the step is 0, the loop is skipped and the result is 0.
    std::int64_t step = FBatchSize > 0 && FBatchSize < total ? FBatchSize : total;
    if (AMaxBytes > 0) step = std::min(step, AMaxBytes);

    // A memory stream is split in place; other streams are read step by step into one buffer.
    auto* memory = dynamic_cast<TqnMemoryStream*>(&AStream);
    const bool passThrough = TqnTranslator::IsPassThrough(FCharSet);
    std::string buffer;
    std::string text;
    std::int64_t taken = 0;
    int result = 0;
    bool continueLine = AContinueLastLine;
    while (step > 0) {
        std::string_view bytes;
        if (memory != nullptr) {
            auto rest = memory->RemainingView();
            bytes = rest.substr(0, static_cast<size_t>(std::min<std::int64_t>(step, static_cast<std::int64_t>(rest.size()))));
            // The view does not move the stream, so the position is advanced by hand; otherwise
            // the next step would see the same bytes.
            memory->Seek(static_cast<std::int64_t>(bytes.size()), TqnSeekOrigin::soCurrent);
        } else {
            buffer.resize(static_cast<size_t>(step));
            auto got = AStream.Read(buffer.data(), step);
            bytes = std::string_view(buffer.data(), static_cast<size_t>(std::max<std::int64_t>(got, 0)));
        }
        if (bytes.empty()) break;
        taken += static_cast<std::int64_t>(bytes.size());
        DoProgress(taken, total);

        std::string_view piece = bytes;
        bool hasNul = std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
        if (!passThrough || hasNul) {
            text = passThrough ? std::string(bytes) : TqnTranslator::GetString(bytes, FCharSet);
            // Replaced after the conversion, so the character set is applied to the original
            // bytes.
            std::replace(text.begin(), text.end(), '\0', ' ');
            piece = text;
        }
        result = AddTextStr(piece, continueLine);

        if (AMaxBytes > 0) {
            if (taken >= AMaxBytes) break;
            // Shortens the last step to the limit: with a batch of 4 and AMaxBytes of 6, the steps
            // are 4 and then 2.
            step = std::min(step, AMaxBytes - taken);
        }
        continueLine = result > 0;
    }
    return result;
}

void TqnStringsUtils::SaveToStream(TqnStream& AStream) const {
    if (FLines == nullptr) return;
    auto text = JoinLines(*FLines);
    if (text.empty()) return;
    if (TqnTranslator::IsPassThrough(FCharSet)) {
        AStream.Write(text);
        return;
    }
    AStream.Write(TqnTranslator::GetBytes(text, FCharSet));
}

void SaveStringsToFile(const std::vector<std::string>& ALines, const std::string& AFileName, std::string_view ACharSet) {
    // Binary mode keeps the CR LF pairs as they are. The file is created or emptied before the
    // text is looked at, so an empty list leaves an empty file.
    std::ofstream file(AFileName, std::ios::binary | std::ios::trunc);
    if (!file) {
        // errno is saved first, since building the message may change it.
        int code = errno;
        throw EqnException("Cannot create file \"" + AFileName + "\". " + GetSystemErrorText(code), code);
    }
    auto text = JoinLines(ALines);
    if (!text.empty()) {
        if (TqnTranslator::IsPassThrough(ACharSet)) {
            file.write(text.data(), static_cast<std::streamsize>(text.size()));
        } else {
            auto bytes = TqnTranslator::GetBytes(text, ACharSet);
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // Buffered data may reach the disk only on closing, so the stream is tested afterwards; a
    // failure of an earlier write still shows in its state.
    file.close();
    if (!file) {
        int code = errno;
        throw EqnException("Cannot write file \"" + AFileName + "\". " + GetSystemErrorText(code), code);
    }
}

}  // namespace qn
