#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// One parameter of a MAIL or RCPT command: "KEYWORD" or "KEYWORD=value".
struct TqnSmtpParameter {
    std::string Keyword;  // upper case
    std::string Value;
    bool HasValue = false;
};

// Where the path that starts at or after AStart ends: after the '>' that closes its brackets
// (quoted parts may hold '>'; a display name may stand before them), or at the first space
// of a path without brackets.
std::size_t SmtpPathEnd(const std::string& AText, std::size_t AStart);

// The parameters that follow the path after AKeyword ("FROM:" or "TO:", any case) in
// AArgument (see SmtpPathEnd). Empty when the keyword is missing.
std::vector<TqnSmtpParameter> SplitSmtpParameters(const std::string& AArgument, std::string_view AKeyword);

// AKeyword is the first word of one of the EHLO lines in AExtensions (compared in any case).
bool HasEhloKeyword(const std::vector<std::string>& AExtensions, std::string_view AKeyword);

// A SIZE value: 1 to 20 decimal digits; values beyond the 64-bit range come back as the
// largest value, which is above every limit.
bool ParseSizeValue(const std::string& AText, std::int64_t& AValue);

// The parameter AKeyword (upper case) of AParameters, or nullptr.
const TqnSmtpParameter* FindSmtpParameter(const std::vector<TqnSmtpParameter>& AParameters, std::string_view AKeyword);

// AText holds a control character: a byte below 32 other than TAB, or DEL.
bool HasControlCharacter(std::string_view AText);

// AText is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view AText);

}  // namespace qn
