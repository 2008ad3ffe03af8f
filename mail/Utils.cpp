/*
 * Free helpers for quoting, splitting and searching text, for hexadecimal and big-endian bytes,
 * and for paths and file times. They keep no state between calls. The word functions WordPosition
 * and ExtractWord share one scan, FindWord, and turn its 0-based result into their own form.
 * Positions given to callers are 1-based, which leaves 0 free to mean "not found".
 */
#include "mail/Utils.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/Exception.h"

namespace qn {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

const char HexDigits[] = "0123456789ABCDEF";

// Returns -1 for a character that is not a hexadecimal digit, which HexToBytes turns into an
// exception.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 0-based start and length of the N-th word, or npos.
std::pair<size_t, size_t> FindWord(int AN, std::string_view AText, const TqnCharSet& ADelimiters) {
    // Counting starts at 1, so an AN of 0 or below matches nothing. In " a,bc" with delimiters "
    // ,", word 2 is {3, 2}.
    int count = 0;
    size_t i = 0;
    while (i < AText.size()) {
        while (i < AText.size() && IsCharInSet(AText[i], ADelimiters)) ++i;
        if (i >= AText.size()) break;
        size_t start = i;
        while (i < AText.size() && !IsCharInSet(AText[i], ADelimiters)) ++i;
        if (++count == AN) return {start, i - start};
    }
    return {std::string_view::npos, 0};
}

void CheckRoom(const TqnByteArray& ABytes, int AIndex, int ACount) {
    // The sign is tested first, since a negative index would turn into a huge size_t. The callers
    // check before they write, so a failure leaves both the bytes and AIndex unchanged.
    if (AIndex < 0 || static_cast<size_t>(AIndex) + static_cast<size_t>(ACount) > ABytes.size())
        throw EqnException("Index " + std::to_string(AIndex) + " out of bounds");
}

}  // namespace

std::string GetQuotedString(std::string_view AText, char ALeftQuote, char ARightQuote) {
    // The empty test guards front() and back(); empty text becomes just the two quotes.
    if (!AText.empty() && (AText.front() == ALeftQuote || AText.back() == ARightQuote)) return std::string(AText);
    std::string result;
    result.reserve(AText.size() + 2);
    result += ALeftQuote;
    result += AText;
    result += ARightQuote;
    return result;
}

std::string GetQuotedString(std::string_view AText) { return GetQuotedString(AText, '"', '"'); }

std::string ExtractQuotedString(std::string_view AText, char ALeftQuote, char ARightQuote) {
    // Requires two characters so that a lone quote is not taken as both the opening and the
    // closing one.
    if (AText.size() >= 2 && AText.front() == ALeftQuote && AText.back() == ARightQuote)
        return std::string(AText.substr(1, AText.size() - 2));
    return std::string(AText);
}

std::string ExtractQuotedString(std::string_view AText, char AQuote) { return ExtractQuotedString(AText, AQuote, AQuote); }

void SplitText(std::string_view AText, std::vector<std::string>& AList) {
    // AText must not be a view into a string of AList, because clearing destroys those strings
    // before they are read.
    AList.clear();
    size_t i = 0;
    while (i < AText.size()) {
        if (AText[i] == ' ') {
            ++i;
        } else if (AText[i] == '"') {
            // A quoted run lasts to the closing quote, or to the end when there is none.
            size_t close = AText.find('"', i + 1);
            size_t end = close == std::string_view::npos ? AText.size() : close;
            // Two adjacent quotes add an empty item, the only way to get one.
            AList.emplace_back(AText.substr(i + 1, end - i - 1));
            i = close == std::string_view::npos ? AText.size() : close + 1;
        } else {
            // A quote inside a word has no special meaning, so a"b c" splits into a"b and c".
            size_t end = std::min(AText.find(' ', i), AText.size());
            AList.emplace_back(AText.substr(i, end - i));
            i = end;
        }
    }
}

int WordCount(std::string_view AText, const TqnCharSet& ADelimiters) {
    int count = 0;
    bool inWord = false;
    for (char c : AText) {
        bool delimiter = IsCharInSet(c, ADelimiters);
        // Counts a word at its first character, so repeated delimiters add nothing: "a,,b" has two
        // words.
        if (!delimiter && !inWord) ++count;
        inWord = !delimiter;
    }
    return count;
}

int WordPosition(int AN, std::string_view AText, const TqnCharSet& ADelimiters) {
    auto [start, length] = FindWord(AN, AText, ADelimiters);
    return start == std::string_view::npos ? 0 : static_cast<int>(start) + 1;
}

std::string ExtractWord(int AN, std::string_view AText, const TqnCharSet& ADelimiters) {
    auto [start, length] = FindWord(AN, AText, ADelimiters);
    return start == std::string_view::npos ? std::string() : std::string(AText.substr(start, length));
}

int RTextPos(std::string_view ASubText, std::string_view AText, int AStart) {
    // Also keeps the subtraction below from wrapping when ASubText is the longer one.
    if (ASubText.empty() || ASubText.size() > AText.size()) return 0;
    if (AStart == 0 || AStart < -1) return 0;
    size_t last = AText.size() - ASubText.size();  // latest 0-based start that fits
    if (AStart != -1) last = std::min(last, static_cast<size_t>(AStart - 1));
    // The test decrements p after comparing, so the body sees last down to 0 without the unsigned
    // index going below zero. Searching "ab" in "abxAB" returns 4 from AStart 4, but 1 from AStart
    // 3.
    for (size_t p = last + 1; p-- > 0;) {
        bool match = true;
        for (size_t k = 0; k < ASubText.size() && match; ++k) match = LowerAscii(AText[p + k]) == LowerAscii(ASubText[k]);
        if (match) return static_cast<int>(p) + 1;
    }
    return 0;
}

std::string BytesToHex(const TqnByteArray& ABytes, std::string_view ASeparator) {
    std::string result;
    result.reserve(ABytes.size() * (2 + ASeparator.size()));
    for (size_t i = 0; i < ABytes.size(); ++i) {
        // Separators go between bytes only: 0A and FF with ":" give "0A:FF".
        if (i > 0) result += ASeparator;
        result += HexDigits[ABytes[i] >> 4];
        result += HexDigits[ABytes[i] & 0x0F];
    }
    return result;
}

std::string BufferToHex(const void* ABuffer, int ACount) {
    if (ABuffer == nullptr || ACount <= 0) return {};
    const auto* p = static_cast<const std::uint8_t*>(ABuffer);
    return BytesToHex(TqnByteArray(p, p + ACount));
}

TqnByteArray HexToBytes(std::string_view AHex) {
    // Padding on the left keeps the numeric value: "ABC" is read as "0ABC" and gives 0A BC.
    std::string hex = AHex.size() % 2 ? "0" + std::string(AHex) : std::string(AHex);
    TqnByteArray result;
    result.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0) throw EqnException("'" + hex.substr(i, 2) + "' is not a valid hexadecimal value");
        result.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return result;
}

TqnByteArray ReverseBytes(const TqnByteArray& ABytes) { return TqnByteArray(ABytes.rbegin(), ABytes.rend()); }

void PutWordBigEndian(std::uint16_t AValue, TqnByteArray& ABytes, int& AIndex) {
    CheckRoom(ABytes, AIndex, 2);
    // The high byte goes first: 0x1234 is stored as 12 34, and AIndex ends two further on.
    ABytes[static_cast<size_t>(AIndex++)] = static_cast<std::uint8_t>(AValue >> 8);
    ABytes[static_cast<size_t>(AIndex++)] = static_cast<std::uint8_t>(AValue);
}

void PutIntegerBigEndian(std::uint32_t AValue, TqnByteArray& ABytes, int& AIndex) {
    CheckRoom(ABytes, AIndex, 4);
    // Shifts of 24, 16, 8 and 0 bring each byte in turn to the low end, where the cast keeps it.
    for (int shift = 24; shift >= 0; shift -= 8)
        ABytes[static_cast<size_t>(AIndex++)] = static_cast<std::uint8_t>(AValue >> shift);
}

std::string AddTrailingBackSlash(std::string_view APath) {
    std::string result(APath);
    // An empty path stays empty, since a lone "/" would turn it into the root.
    if (!result.empty() && result.back() != '/') result += '/';
    return result;
}

bool ForceFileDirectories(std::string_view AFileName) {
    // Whatever follows the last slash is taken as the file name: "a/b/c.txt" creates a/b, and
    // "a/b/" does the same.
    auto slash = AFileName.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : AFileName.substr(0, slash);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return true;  // no folder part, or the root
    // The error_code overloads report file system errors through ec instead of throwing, so such
    // failures come back as false.
    std::error_code ec;
    std::filesystem::path path(dir);
    if (std::filesystem::is_directory(path, ec)) return true;
    std::filesystem::create_directories(path, ec);
    // The folder is looked up again, so the result reflects what exists and not what
    // create_directories returned.
    return !ec && std::filesystem::is_directory(path, ec);
}

TqnDateTime LocalTimeToUniversal(const TqnDateTime& ADateTime) { return LocalToUtc(ADateTime); }

TqnDateTime FileTimeToLocalDateTime(TqnFileTime AFileTime) { return LocalFromUnixTime(AFileTime); }

}  // namespace qn
