#include "app/LogFormat.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qn {

namespace {

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return std::string(text, length) + fraction;
}

// A JSON string body. Log texts carry client input (commands, host names) in the system's
// 8-bit code page: control characters are escaped, and bytes that do not form UTF-8 become
// \u00XX (read as Latin-1), so the line is always valid JSON.
std::string JsonEscaped(std::string_view AText) {
    std::string out;
    out.reserve(AText.size() + 8);
    for (std::size_t i = 0; i < AText.size(); ++i) {
        const auto c = static_cast<unsigned char>(AText[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        // A well-formed UTF-8 sequence passes as it is.
        const std::size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
        bool valid = length > 0 && i + length <= AText.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(AText[i + k]) & 0xc0) == 0x80;
        if (valid) {
            // No overlong forms, no surrogates, nothing above U+10FFFF.
            const auto next = static_cast<unsigned char>(AText[i + 1]);
            valid = !(c == 0xe0 && next < 0xa0) && !(c == 0xed && next >= 0xa0) && !(c == 0xf0 && next < 0x90) &&
                    !(c == 0xf4 && next >= 0x90);
        }
        if (valid) {
            out.append(AText, i, length);
            i += length - 1;
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        out += escape;
    }
    return out;
}

}  // namespace

bool ParseLogFormat(const std::string& AName, TqnLogFormat& AFormat) {
    if (AName == "text") AFormat = TqnLogFormat::lfText;
    else if (AName == "json") AFormat = TqnLogFormat::lfJson;
    else return false;
    return true;
}

std::string FormatLogLine(TqnLogFormat AFormat, const std::string& AText) {
    if (AFormat == TqnLogFormat::lfText) return AText;
    return "{\"time\":\"" + UtcTimestamp() + "\",\"message\":\"" + JsonEscaped(AText) + "\"}";
}

std::string FormatLogEntry(TqnLogFormat AFormat, const TqnLogEntry& AEntry) {
    if (AFormat == TqnLogFormat::lfText) return FormatLogLine(AFormat, std::string(AEntry.Text));
    const std::string text = JsonEscaped(AEntry.Text);
    std::string line;
    line.reserve(2 * text.size() + 128);
    line += "{\"time\":\"";
    line += UtcTimestamp();
    line += '"';
    if (AEntry.Session != 0) {
        line += ",\"session\":";
        line += std::to_string(AEntry.Session);
    }
    if (!AEntry.Peer.empty()) {
        line += ",\"peer\":\"";
        line += JsonEscaped(AEntry.Peer);
        line += '"';
    }
    line += ",\"event\":\"";
    line += JsonEscaped(AEntry.Event);
    line += "\",\"text\":\"";
    line += text;
    line += "\",\"message\":\"";
    line += text;
    line += "\"}";
    return line;
}

}  // namespace qn
