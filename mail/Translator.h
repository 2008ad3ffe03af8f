#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Export.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

// One named 8-bit character set: byte maps between its bytes and text bytes.
struct TqnCharSetRecord {
    std::string_view Name;
    std::array<std::uint8_t, 256> ReadTable;   // charset byte -> text byte
    std::array<std::uint8_t, 256> WriteTable;  // text byte -> charset byte
};

// Turns text (bytes in the system ANSI code page) into the bytes of a named character set and
// back. "utf-8" converts through UTF-16; twelve Latin-2 / Cyrillic sets use fixed tables that
// assume a matching Windows code page; every other name, the empty one too, passes bytes
// through. Names are compared without regard to case. Stateless and thread-safe.
class TqnTranslator {
public:
    TqnTranslator() = delete;

    static int GetByteCount(std::string_view AText, std::string_view ACharSet);
    static TqnByteArray GetBytes(std::string_view AText, std::string_view ACharSet);
    static TqnByteArray GetBytes(std::string_view AText);
    // Converts AText and copies at most ABufferSize bytes into ABuffer; returns how many.
    static int GetBytes(std::string_view AText, void* ABuffer, std::string_view ACharSet, int ABufferSize);

    // ACount bytes from AIndex (0-based) of ABytes; the range is cut to the array.
    static std::string GetString(const TqnByteArray& ABytes, int AIndex, int ACount, std::string_view ACharSet);
    static std::string GetString(const void* ABuffer, int ACount, std::string_view ACharSet);
    static std::string GetString(std::string_view ABytes, std::string_view ACharSet);

    // The conversions beneath.
    static std::u16string StringToWide(std::string_view AText, int ACodePage);
    static std::string WideToString(std::u16string_view AWide, int ACodePage);
    static std::string ToUtf8(std::u16string_view AWide);
    static std::u16string FromUtf8(std::string_view ABytes);
    // The record named ACharSet, or nullptr.
    static const TqnCharSetRecord* FindCharSet(std::string_view ACharSet);
    static std::string TranslateTo(std::string_view ACharSet, std::string_view AText);
    static std::string TranslateFrom(std::string_view ACharSet, std::string_view ABytes);

    // The length of the longest start of ABytes that GetString converts exactly as it converts
    // those bytes inside all of ABytes: text cut there can be converted piece by piece. Short
    // of the whole only by the bytes of a UTF-8 sequence that is not complete yet (at most 2).
    static std::size_t CompleteLength(std::string_view ABytes, std::string_view ACharSet);

    // True when ACharSet leaves bytes unchanged in both directions (unknown, empty or an
    // identity table), so callers may skip the conversion.
    static bool IsPassThrough(std::string_view ACharSet);

    static const std::array<TqnCharSetRecord, 12>& CharSets();
};

}  // namespace qn
