/*
 * Takes apart the arguments of SMTP commands as plain text and checks their bytes; the functions
 * share no state. SplitSmtpParameters has SmtpPathEnd step over the address first, so spaces
 * inside a bracketed path do not start a parameter, then cuts the rest at spaces. Its keywords
 * come out in upper case and FindSmtpParameter compares them exactly, so callers pass upper-case
 * names.
 */
#include "smtp/SmtpParameters.h"

#include <cstdint>
#include <limits>

#include "command/TcpCommandParams.h"

namespace qn {

std::size_t SmtpPathEnd(const std::string& AText, std::size_t AStart) {
    // A display name may stand before the bracketed path.
    const auto open = AText.find('<', AStart);
    if (open == std::string::npos) {
        const auto first = AText.find_first_not_of(' ', AStart);
        if (first == std::string::npos) return AText.size();
        const auto space = AText.find(' ', first);
        return space == std::string::npos ? AText.size() : space;
    }
    bool quoted = false;
    for (std::size_t i = open + 1; i < AText.size(); ++i) {
        const char c = AText[i];
        // Inside quotes a backslash hides the next character: in <"a\">b"@c> neither the escaped
        // quote nor the first '>' ends anything, and the path closes at the last '>'.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '>') {
            return i + 1;
        }
    }
    // An unclosed bracket or quote makes the whole rest the path, which leaves no parameters.
    return AText.size();
}

std::vector<TqnSmtpParameter> SplitSmtpParameters(const std::string& AArgument, std::string_view AKeyword) {
    std::vector<TqnSmtpParameter> result;
    // The position found in the upper-case copy is used on AArgument, so the conversion must keep
    // the length.
    const auto keyword = AsciiUpperCase(AArgument).find(AKeyword);
    if (keyword == std::string::npos) return result;
    std::size_t position = SmtpPathEnd(AArgument, keyword + AKeyword.size());
    while (position < AArgument.size()) {
        const auto start = AArgument.find_first_not_of(' ', position);
        if (start == std::string::npos) break;
        auto end = AArgument.find(' ', start);
        if (end == std::string::npos) end = AArgument.size();
        const std::string word = AArgument.substr(start, end - start);
        TqnSmtpParameter parameter;
        const auto equals = word.find('=');
        // Without '=' the count is npos and the whole word is the keyword. "SIZE=" differs from
        // "SIZE" by HasValue, though both values are empty.
        parameter.Keyword = AsciiUpperCase(word.substr(0, equals));
        if (equals != std::string::npos) {
            parameter.HasValue = true;
            parameter.Value = word.substr(equals + 1);
        }
        result.push_back(std::move(parameter));
        position = end;
    }
    return result;
}

bool HasEhloKeyword(const std::vector<std::string>& AExtensions, std::string_view AKeyword) {
    for (const auto& line : AExtensions) {
        const std::string word = AsciiUpperCase(line.substr(0, line.find(' ')));
        if (word == AKeyword) return true;
    }
    return false;
}

bool ParseSizeValue(const std::string& AText, std::int64_t& AValue) {
    if (AText.empty() || AText.size() > 20) return false;
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : AText) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as the product would wrap: after 1844674407370955161 a digit 5
        // still fits, a 6 does not.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    AValue = overflow || value > kLargest ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
    return true;
}

// The result points into AParameters and is valid only while that vector is unchanged.
const TqnSmtpParameter* FindSmtpParameter(const std::vector<TqnSmtpParameter>& AParameters, std::string_view AKeyword) {
    for (const auto& parameter : AParameters)
        if (parameter.Keyword == AKeyword) return &parameter;
    return nullptr;
}

bool HasControlCharacter(std::string_view AText) {
    for (const char c : AText) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
    }
    return false;
}

bool IsValidUtf8(std::string_view AText) {
    for (std::size_t i = 0; i < AText.size();) {
        const auto c = static_cast<unsigned char>(AText[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // 0xc0 and 0xc1 could only begin overlong forms, so they get length 0, as do stray
        // continuation bytes.
        const std::size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (length == 0 || i + length > AText.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(AText[i + k]) & 0xc0) != 0x80) return false;
        const auto next = static_cast<unsigned char>(AText[i + 1]);
        // The second byte decides here: ED A0 80 would be the surrogate U+D800, F4 90 80 80
        // U+110000.
        if ((c == 0xe0 && next < 0xa0) || (c == 0xed && next >= 0xa0) || (c == 0xf0 && next < 0x90) ||
            (c == 0xf4 && next >= 0x90))
            return false;
        i += length;
    }
    return true;
}

}  // namespace qn
