#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn::framing {

// Line framing of received text: a line ends at CR LF, at a lone CR or at a lone LF; the
// terminator is not part of the line. Works on views of the receive buffer, so a pass over a
// buffer copies nothing but the lines its caller keeps.

// True when AText ends with a complete line: its last character is LF, or its next-to-last
// is CR (a one-character text is complete only when it is LF). A text ending in a lone CR may
// still be the first half of CR LF and waits.
inline bool EndsWithCompleteLine(std::string_view AText) {
    if (AText.empty()) return false;
    if (AText.back() == '\n') return true;
    return AText.size() >= 2 && AText[AText.size() - 2] == '\r';
}

// Calls AOnLine(std::string_view) for every line of AText in order. A text that ends right
// after a terminator has no further (empty) line.
template <typename F>
void ForEachLine(std::string_view AText, F&& AOnLine) {
    std::size_t start = 0;
    const std::size_t n = AText.size();
    while (start < n) {
        std::size_t stop = AText.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) {
            AOnLine(AText.substr(start));
            return;
        }
        AOnLine(AText.substr(start, stop - start));
        if (AText[stop] == '\r') ++stop;
        if (stop < n && AText[stop] == '\n') ++stop;
        start = stop;
    }
}

// Calls AOnLine for every complete line and returns the number of bytes at the end of AText
// that belong to an unfinished line (its text plus any half terminator); 0 when the text
// ends with a complete line.
template <typename F>
std::size_t ForEachCompleteLine(std::string_view AText, F&& AOnLine) {
    if (EndsWithCompleteLine(AText)) {
        ForEachLine(AText, AOnLine);
        return 0;
    }
    // The unfinished line is the last one the splitter yields; hold each line back until the
    // next one shows that it was not the last.
    std::string_view held;
    bool haveHeld = false;
    ForEachLine(AText, [&](std::string_view ALine) {
        if (haveHeld) AOnLine(held);
        held = ALine;
        haveHeld = true;
    });
    if (!haveHeld) return AText.size();
    return AText.size() - static_cast<std::size_t>(held.data() - AText.data());
}

// The length of AText's first ACount complete lines with their terminators, or AText's whole
// size when it holds no more than ACount complete lines. A CR LF is never split.
inline std::size_t LengthOfLines(std::string_view AText, std::size_t ACount) {
    std::size_t at = 0;
    for (std::size_t lines = 0; lines < ACount; ++lines) {
        const std::size_t stop = AText.find_first_of("\r\n", at);
        if (stop == std::string_view::npos) return AText.size();
        at = stop + 1;
        if (AText[stop] == '\r') {
            if (at == AText.size()) return AText.size();  // may be the first half of CR LF
            if (AText[at] == '\n') ++at;
        }
    }
    return at;
}

// Removes the characters of code 32 and below from both ends.
inline std::string_view TrimControls(std::string_view AText) {
    std::size_t b = 0, e = AText.size();
    while (b < e && static_cast<unsigned char>(AText[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(AText[e - 1]) <= 32) --e;
    return AText.substr(b, e - b);
}

// NUL characters of received text become spaces.
inline void ReplaceNuls(std::string& AText) {
    for (char& c : AText)
        if (c == '\0') c = ' ';
}

// The block terminator test on the last bytes only: the buffer is "." CR LF alone, or ends
// with CR LF "." CR LF.
inline bool EndsWithBlockTerminator(std::string_view AData) {
    if (AData.size() == 3) return AData == ".\r\n";
    return AData.size() >= 5 && AData.substr(AData.size() - 5) == "\r\n.\r\n";
}

}  // namespace qn::framing
