#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/Stream.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

// Cuts bytes into text lines: a line ends at CR LF, a lone CR or a lone LF. Bytes are turned
// into text with the translator and CharSet; NUL characters become spaces. A line cut by the
// end of one piece is continued by the next when the caller passes ContinueLastLine.
// One thread at a time.
class TqnStringsUtils {
public:
    TqnStringsUtils(std::vector<std::string>* ALines, std::string ACharSet = {});
    virtual ~TqnStringsUtils() = default;

    std::vector<std::string>* Lines() const { return FLines; }
    void SetLines(std::vector<std::string>* ALines) { FLines = ALines; }
    // Bytes read per step; 0 or below reads the whole rest of the stream at once.
    std::int32_t BatchSize() const { return FBatchSize; }
    void SetBatchSize(std::int32_t AValue) { FBatchSize = AValue; }
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(std::string AValue) { FCharSet = std::move(AValue); }

    TqnProgressEvent OnProgress;

    // Adds the lines of AStream from its position to its end; returns the last AddTextStr
    // result (0 when the text ended with a line break). MaxBytes above 0 stops reading there.
    int AddTextStream(TqnStream& AStream);
    int AddTextStream(TqnStream& AStream, bool AContinueLastLine, std::int64_t AMaxBytes);
    // Returns 0 when AText ended with a line break, else its length.
    int AddTextStr(std::string_view AText, bool AContinueLastLine);
    // Writes every line followed by CR LF, in CharSet.
    void SaveToStream(TqnStream& AStream) const;

protected:
    virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);

private:
    std::vector<std::string>* FLines;
    std::int32_t FBatchSize = 0;
    std::string FCharSet;
};

// The lines as one text, each followed by CR LF.
std::string JoinLines(const std::vector<std::string>& ALines);

// Creates (or replaces) AFileName with ALines, each followed by CR LF, in ACharSet.
// Raises EqnException when the file cannot be written.
void SaveStringsToFile(const std::vector<std::string>& ALines, const std::string& AFileName,
                       std::string_view ACharSet = {});

}  // namespace qn
