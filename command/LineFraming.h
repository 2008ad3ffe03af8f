#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qn::framing {

// Framing of received text. Every unit of input (a command line, an exchange line, a data
// block) ends at its FIRST terminator; whatever follows belongs to the next unit, so the
// result never depends on how the bytes were cut into reads. The helpers work on views of
// the receive buffer and copy nothing.

// The first CR or LF at or after AFrom, or npos. std::string_view::find_first_of looks each
// byte up in the set with a call of its own, which made scanning a message cost more than
// everything else done with its bytes. memchr runs near memory speed; it looks at windows,
// so that text with only one of the two (lone LF or lone CR lines) is not searched to its
// end for the other at every line.
inline std::size_t FindLineBreak(std::string_view AText, std::size_t AFrom = 0) {
    constexpr std::size_t cWindow = 256;
    for (std::size_t at = AFrom; at < AText.size(); at += cWindow) {
        const char* begin = AText.data() + at;
        const std::size_t length = std::min(cWindow, AText.size() - at);
        const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', length));
        const std::size_t upTo = lf ? static_cast<std::size_t>(lf - begin) : length;
        if (const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', upTo))) return at + (cr - begin);
        if (lf) return at + upTo;
    }
    return std::string_view::npos;
}

// Where a line ends: its text is [start, Stop), the next line begins at Next.
struct TqnLineEnd {
    std::size_t Stop;
    std::size_t Next;
};

// The end of the command line that starts at or before AFrom: the first CR LF, lone LF or
// lone CR at or after AFrom. A CR that is the last byte may be the first half of CR LF, so
// that line is not complete yet (nullopt, as when no terminator has arrived).
inline std::optional<TqnLineEnd> FindLineEnd(std::string_view AText, std::size_t AFrom = 0) {
    const std::size_t stop = FindLineBreak(AText, AFrom);
    if (stop == std::string_view::npos) return std::nullopt;
    if (AText[stop] == '\n') return TqnLineEnd{stop, stop + 1};
    if (stop + 1 == AText.size()) return std::nullopt;
    return TqnLineEnd{stop, AText[stop + 1] == '\n' ? stop + 2 : stop + 1};
}

// Where the search for a line end may resume once AText (searched from the start) held none:
// only a trailing CR must be looked at again.
inline std::size_t LineScanResume(std::string_view AText) {
    return !AText.empty() && AText.back() == '\r' ? AText.size() - 1 : AText.size();
}

// The end (just past the terminator) of a data block whose text starts at AText[0]: the first
// CR LF "." CR LF, or "." CR LF as the very first bytes when AAtBlockStart (an empty block).
// The search for CR LF "." CR LF starts at AFrom. npos when the terminator has not arrived.
inline std::size_t FindBlockEnd(std::string_view AText, std::size_t AFrom, bool AAtBlockStart) {
    if (AAtBlockStart && AText.substr(0, 3) == ".\r\n") return 3;
    const std::size_t at = AText.find("\r\n.\r\n", AFrom);
    return at == std::string_view::npos ? std::string_view::npos : at + 5;
}

// Where the terminator search of a block may resume once AText held none: a terminator may
// still begin in its last four bytes.
inline std::size_t BlockScanResume(std::string_view AText) { return AText.size() > 4 ? AText.size() - 4 : 0; }

// Calls AOnLine(std::string_view) for every line of AText in order; a line ends at CR LF,
// lone CR or lone LF (a final CR ends its line too: AText is a finished unit). A text that
// ends right after a terminator has no further (empty) line.
template <typename F>
void ForEachLine(std::string_view AText, F&& AOnLine) {
    std::size_t start = 0;
    const std::size_t n = AText.size();
    while (start < n) {
        std::size_t stop = FindLineBreak(AText, start);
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

}  // namespace qn::framing
