#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CurrentUser.h"
#include "platform/DateTime.h"
#include "platform/Export.h"
#include "platform/SystemError.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

// A set of bytes. Built from the characters it holds, so "WordCount(s, " ,")" reads naturally.
class TqnCharSet {
public:
    TqnCharSet() = default;
    TqnCharSet(std::string_view AChars) {  // NOLINT: implicit on purpose
        for (unsigned char c : AChars) FBits.set(c);
    }
    TqnCharSet(const char* AChars) : TqnCharSet(std::string_view(AChars)) {}  // NOLINT
    void Include(std::uint8_t ACh) { FBits.set(ACh); }
    bool Contains(std::uint8_t ACh) const { return FBits.test(ACh); }

private:
    std::bitset<256> FBits;
};

// Quoting. A text that already begins with the left or ends with the right quote stays as it is.
std::string GetQuotedString(std::string_view AText, char ALeftQuote, char ARightQuote);
std::string GetQuotedString(std::string_view AText);
// Removes one pair of enclosing quotes, if there is one.
std::string ExtractQuotedString(std::string_view AText, char ALeftQuote, char ARightQuote);
std::string ExtractQuotedString(std::string_view AText, char AQuote);

// Splits at spaces into AList (cleared first). A double-quoted run is one item, without quotes.
void SplitText(std::string_view AText, std::vector<std::string>& AList);

// Words are maximal runs of characters outside ADelimiters; N and positions are 1-based.
int WordCount(std::string_view AText, const TqnCharSet& ADelimiters);
int WordPosition(int AN, std::string_view AText, const TqnCharSet& ADelimiters);
std::string ExtractWord(int AN, std::string_view AText, const TqnCharSet& ADelimiters);

// 1-based start of the last case-insensitive occurrence of ASubText that begins at or before
// AStart (-1: the end of AText); 0 when there is none.
int RTextPos(std::string_view ASubText, std::string_view AText, int AStart = -1);

inline bool IsCharInSet(char ACh, const TqnCharSet& ASet) { return ASet.Contains(static_cast<std::uint8_t>(ACh)); }

// Hexadecimal, two upper-case digits per byte.
std::string BytesToHex(const TqnByteArray& ABytes, std::string_view ASeparator = {});
std::string BufferToHex(const void* ABuffer, int ACount);
// Odd-length text gets a leading "0". Raises EqnException on a pair that is not hexadecimal.
TqnByteArray HexToBytes(std::string_view AHex);
TqnByteArray ReverseBytes(const TqnByteArray& ABytes);

// Store 2 or 4 bytes, most significant first, at AIndex and advance AIndex.
// Raises EqnException when the bytes do not fit in ABytes.
void PutWordBigEndian(std::uint16_t AValue, TqnByteArray& ABytes, int& AIndex);
void PutIntegerBigEndian(std::uint32_t AValue, TqnByteArray& ABytes, int& AIndex);

// Appends the path delimiter to a non-empty path that lacks it.
std::string AddTrailingBackSlash(std::string_view APath);
// Creates every missing folder of the path part of AFileName (the part up to its last "/").
bool ForceFileDirectories(std::string_view AFileName);

// Seconds since 1970-01-01 00:00:00 UTC, the file time of this platform (st_mtime and the like).
using TqnFileTime = std::int64_t;

TqnDateTime LocalTimeToUniversal(const TqnDateTime& ADateTime);
// A file time as local date-time; the zero value when it cannot be converted.
TqnDateTime FileTimeToLocalDateTime(TqnFileTime AFileTime);

// GetLastErrorCode, GetSystemErrorText (platform/SystemError.h) and GetCurrentUserName
// (platform/CurrentUser.h) are available through this header.

}  // namespace qn
