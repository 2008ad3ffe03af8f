#include "mail/Translator.h"

#include <algorithm>
#include <cstring>

#include "platform/CodePage.h"

namespace qn {

namespace {

// Folds only A to Z, so the result does not depend on the locale. The size test comes first
// because std::equal is given no end for B.
bool SameText(std::string_view A, std::string_view B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

bool IsUtf8(std::string_view ACharSet) { return SameText(ACharSet, "utf-8"); }

// Does not validate: whatever is not 0-9 or A-F is treated as a lower-case digit, which suits only
// the constant entries below.
int HexDigit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c - 'a' + 10;
}

// Entries "C1-C2>E0" (run: C1->E0, C2->E1) or "A6>8C", separated by spaces; others identity.
std::array<std::uint8_t, 256> BuildTable(std::string_view AEntries) {
    // Starts as the identity map, so entries list only the bytes that differ and an empty string
    // yields a table that changes nothing.
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = static_cast<std::uint8_t>(i);
    auto hex = [&](size_t at) { return HexDigit(AEntries[at]) * 16 + HexDigit(AEntries[at + 1]); };
    size_t p = 0;
    while (p < AEntries.size()) {
        if (AEntries[p] == ' ') {
            ++p;
            continue;
        }
        // For "A6>8C" first and last are both A6, p stops at '>', the target 8C is read just after
        // it, and p ends at 5, past the entry. A run takes the '-' branch, which moves p over the
        // dash and the second number to the same '>'. Nothing checks the bounds, so entries must
        // be complete, with two digits per number.
        int first = hex(p), last = first;
        p += 2;
        if (AEntries[p] == '-') {
            last = hex(p + 1);
            p += 3;
        }
        int target = hex(p + 1);  // after '>'
        p += 3;
        for (int c = first; c <= last; ++c) table[static_cast<size_t>(c)] = static_cast<std::uint8_t>(target + c - first);
    }
    return table;
}

// Read and Write are entry strings for BuildTable, bytes to text and text to bytes. They are
// separate strings, so a change to one direction does not carry over to the other.
struct TqnCharSetSource {
    std::string_view Name, Read, Write;
};

// Byte maps of each set; names are searched in this order.
constexpr TqnCharSetSource CharSetSources[12] = {
    {"ISO-8859-1",
     "",
     ""},
    {"ISO-8859-2",
     "A6>8C A9>8A AC>8F AE>8E B6>9C B7>A1 B9>9A BC>9F BE>9E",
     "8A>A9 8C>A6 8E>AE 8F>AC 9A>B9 9C>B6 9E>BE 9F>BC A1>B7"},
    {"Windows-1250",
     "",
     ""},
    {"ibm866",
     "80-AF>C0 E0-EF>F0 F0>A8 F1>A3",
     "A3>F1 A8>F0 B3>F0 C0-EF>80 F0-FF>E0"},
    {"ISO-8859-5",
     "90-EF>A0",
     "A0-FF>90"},
    {"koi8-r",
     "A3>B8 B3>A8 B8>A3 C0>FE C1-C2>E0 C3>F6 C4-C5>E4 C6>F4 C7>E3 C8>F5 C9-D0>E8 D1>FF D2-D5>F0 D6>E6 D7>E2 D8>FC D9>FB DA>E7 DB>F8 DC>FD DD>F9 DE>F7 DF>FA E0>DE E1-E2>C0 E3>D6 E4-E5>C4 E6>D4 E7>C3 E8>D5 E9-F0>C8 F1>DF F2-F5>D0 F6>C6 F7>C2 F8>DC F9>DB FA>C7 FB>D8 FC>DD FD>D9 FE>D7 FF>DA",
     "A3>B8 A8>B3 B8>A3 C0-C1>E1 C2>F7 C3>E7 C4-C5>E4 C6>F6 C7>FA C8-CF>E9 D0-D3>F2 D4>E6 D5>E8 D6>E3 D7>FE D8>FB D9>FD DA>FF DB>F9 DC>F8 DD>FC DE>E0 DF>F1 E0-E1>C1 E2>D7 E3>C7 E4-E5>C4 E6>D6 E7>DA E8-EF>C9 F0-F3>D2 F4>C6 F5>C8 F6>C3 F7>DE F8>DB F9>DD FA>DF FB>D9 FC>D8 FD>DC FE>C0 FF>D1"},
    {"koi8-u",
     "A3>B8 A4>BA A6>B3 A7>BF AD>B4 B3>A8 B4>AA B6>B2 B7>AF BD>A5 C0>FE C1-C2>E0 C3>F6 C4-C5>E4 C6>F4 C7>E3 C8>F5 C9-D0>E8 D1>FF D2-D5>F0 D6>E6 D7>E2 D8>FC D9>FB DA>E7 DB>F8 DC>FD DD>F9 DE>F7 DF>FA E0>DE E1-E2>C0 E3>D6 E4-E5>C4 E6>D4 E7>C3 E8>D5 E9-F0>C8 F1>DF F2-F5>D0 F6>C6 F7>C2 F8>DC F9>DB FA>C7 FB>D8 FC>DD FD>D9 FE>D7 FF>DA",
     "A5>BD A8>B3 AA>B4 AF>B7 B2>B6 B3>A6 B4>AD B8>A3 BA>A4 BF>A7 C0-C1>E1 C2>F7 C3>E7 C4-C5>E4 C6>F6 C7>FA C8-CF>E9 D0-D3>F2 D4>E6 D5>E8 D6>E3 D7>FE D8>FB D9>FD DA>FF DB>F9 DC>F8 DD>FC DE>E0 DF>F1 E0-E1>C1 E2>D7 E3>C7 E4-E5>C4 E6>D6 E7>DA E8-EF>C9 F0-F3>D2 F4>C6 F5>C8 F6>C3 F7>DE F8>DB F9>DD FA>DF FB>D9 FC>D8 FD>DC FE>C0 FF>D1"},
    {"KOI8-WIN",
     "9A>DA A1>E7 C0>D7 C1>DE C2>C0 C3>C6 C6>D2 C7>D6 C8>D3 C9>D5 CA-D0>C8 D2>CF D3>DF D4-D5>D0 D6>D4 D7>C1 D8>DD D9>D8 DA>C3 DB>DC DC>D9 DD>DB DE>C2 DF>C7 E0>F7 E1>FE E2>E0 E3>E6 E6>F2 E7>F6 E8>F3 E9>F5 EA-F0>E8 F1>FA F2>EF F3>FF F4-F5>F0 F6>F4 F7>E1 F8>FD F9>F8 FA>E3 FB>FC FC>F9 FD>FB FE>E2",
     "C0>C2 C1>D7 C2>DE C3>DA C6>C3 C7>DF C8-CE>CA CF>D2 D0-D1>D4 D2>C6 D3>C8 D4>D6 D5>C9 D6>C7 D7>C0 D8>D9 D9>DC DA>9A DB>DD DC>DB DD>D8 DE>C1 DF>D3 E0>E2 E1>F7 E2>FE E3>FA E6>E3 E7>A1 E8-EE>EA EF>F2 F0-F1>F4 F2>E6 F3>E8 F4>F6 F5>E9 F6>E7 F7>E0 F8>F9 F9>FC FA>F1 FB>FD FC>FB FD>F8 FE>E1 FF>F3"},
    {"WIN-KOI8",
     "95>FF C0-C1>E1 C2>F7 C3>E7 C4-C5>E4 C6>F6 C7>FA C9-CF>EA D0-D3>F2 D4>E6 D5>E8 D6>E3 D7>FE D8>FB D9>FD DB>F9 DC>F8 DD>FC DE>E0 DF>F1 E0-E1>C1 E2>D7 E3>C7 E4-E5>C4 E6>D6 E7>FF E9-EF>CA F0-F3>D2 F4>C6 F5>C8 F6>C3 F7>DE F8>DB F9>DD FA>DF FB>D9 FC>D8 FD>DC FE>C0 FF>D1",
     "C0>FE C1-C2>E0 C3>F6 C4-C5>E4 C6>F4 C7>E3 C8>F5 CA-D0>E9 D1>FF D2-D5>F0 D6>E6 D7>E2 D8>FC D9>FB DB>F8 DC>FD DD>F9 DE>F7 DF>FA E0>DE E1-E2>C0 E3>D6 E4-E5>C4 E6>D4 E7>C3 E8>D5 EA-F0>C9 F1>DF F2-F5>D0 F6>C6 F7>C2 F8>DC F9>DB FA>C7 FB>D8 FC>DD FD>D9 FE>D7 FF>E7"},
    {"Windows-1251",
     "",
     ""},
    {"x-mac-cyrillic",
     "80-9F>C0 DD>A8 DE>B8 DF>FF",
     "A8>DD B8>DE C0-DF>80 FF>DF"},
    {"Latin1",
     "",
     ""},
};

std::string MapBytes(std::string_view AText, const std::array<std::uint8_t, 256>& ATable) {
    std::string result(AText.size(), '\0');
    // The index is cast to unsigned because char may be signed: byte E0 would otherwise become -32
    // and read before the table.
    for (size_t i = 0; i < AText.size(); ++i)
        result[i] = static_cast<char>(ATable[static_cast<std::uint8_t>(AText[i])]);
    return result;
}

bool IsAscii(std::string_view AText) {
    return std::all_of(AText.begin(), AText.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The conversion both GetBytes forms share.
std::string Encode(std::string_view AText, std::string_view ACharSet) {
    // "utf-8" has no table, so it must be handled before TranslateTo, which would copy the text
    // unconverted.
    if (IsUtf8(ACharSet)) {
        // The text counts up to its first NUL character.
        AText = AText.substr(0, std::min(AText.find('\0'), AText.size()));
        // ASCII bytes are already their own UTF-8 form, so both conversions can be skipped.
        if (IsAscii(AText)) return std::string(AText);
        return TqnTranslator::ToUtf8(TqnTranslator::StringToWide(AText, GetSystemCodePage()));
    }
    return TqnTranslator::TranslateTo(ACharSet, AText);
}

}  // namespace

const std::array<TqnCharSetRecord, 12>& TqnTranslator::CharSets() {
    // Built once, on the first call; the language makes this initialization safe when several
    // threads arrive together. Name is a view of a string literal and stays valid for the whole
    // run.
    static const std::array<TqnCharSetRecord, 12> records = [] {
        std::array<TqnCharSetRecord, 12> r{};
        for (size_t i = 0; i < r.size(); ++i)
            r[i] = {CharSetSources[i].Name, BuildTable(CharSetSources[i].Read), BuildTable(CharSetSources[i].Write)};
        return r;
    }();
    return records;
}

// The pointer refers to the static table: it stays valid, and the caller must not free it.
const TqnCharSetRecord* TqnTranslator::FindCharSet(std::string_view ACharSet) {
    if (ACharSet.empty()) return nullptr;
    for (const auto& record : CharSets())
        if (SameText(record.Name, ACharSet)) return &record;
    return nullptr;
}

bool TqnTranslator::IsPassThrough(std::string_view ACharSet) {
    // Tested first because FindCharSet does not know "utf-8", and an unknown name counts as
    // pass-through below.
    if (IsUtf8(ACharSet)) return false;
    const auto* record = FindCharSet(ACharSet);
    if (record == nullptr) return true;
    // The record holds expanded tables, so the source strings are consulted instead. Exact
    // comparison is enough here, as the record's name was copied from its source. Both directions
    // must be empty for the set to count as pass-through.
    for (const auto& source : CharSetSources)
        if (source.Name == record->Name) return source.Read.empty() && source.Write.empty();
    return false;
}

// Maps byte for byte, so the length never changes. An unknown name returns a plain copy, and so
// does "utf-8", which callers must send through GetBytes or GetString instead.
std::string TqnTranslator::TranslateTo(std::string_view ACharSet, std::string_view AText) {
    const auto* record = FindCharSet(ACharSet);
    return record ? MapBytes(AText, record->WriteTable) : std::string(AText);
}

std::string TqnTranslator::TranslateFrom(std::string_view ACharSet, std::string_view ABytes) {
    const auto* record = FindCharSet(ACharSet);
    return record ? MapBytes(ABytes, record->ReadTable) : std::string(ABytes);
}

std::u16string TqnTranslator::StringToWide(std::string_view AText, int ACodePage) {
    return CodePageToWide(AText, ACodePage);
}

std::string TqnTranslator::WideToString(std::u16string_view AWide, int ACodePage) {
    return WideToCodePage(AWide, ACodePage);
}

std::string TqnTranslator::ToUtf8(std::u16string_view AWide) {
    std::string result;
    // One UTF-16 unit gives at most three bytes, so the string does not grow again.
    result.reserve(AWide.size() * 3);
    for (char16_t u : AWide) {
        if (u < 0x80) {
            result += static_cast<char>(u);
        } else if (u < 0x800) {
            // Two bytes carry 5 and 6 bits: 0x0416 gives C0 | 10 = D0 and 80 | 16 = 96.
            result += static_cast<char>(0xC0 | (u >> 6));
            result += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            // Surrogates too are written one unit at a time.
            result += static_cast<char>(0xE0 | (u >> 12));
            // The middle and last bytes carry 6 bits each after the top 4: 0x20AC becomes E2 82
            // AC.
            result += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return result;
}

std::u16string TqnTranslator::FromUtf8(std::string_view ABytes) {
    std::u16string result;
    // Each unit produced uses up at least one byte, so the input size is an upper bound.
    result.reserve(ABytes.size());
    const size_t n = ABytes.size();
    auto byteAt = [&](size_t i) { return static_cast<std::uint8_t>(ABytes[i]); };
    auto isContinuation = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    // A malformed sequence yields one unit for the offending byte, which it consumes.
    auto malformed = [](std::uint8_t b) { return b == 0x20 ? u' ' : char16_t(0x80); };
    size_t i = 0;
    while (i < n) {
        std::uint8_t lead = byteAt(i++);
        if (lead < 0x80) {
            result += static_cast<char16_t>(lead);
            continue;
        }
        // Keeps six bits of the lead, which may include the 0x20 flag of a three-byte sequence;
        // the mask at the end removes it.
        std::uint32_t value = lead & 0x3F;
        // Bit 0x20 marks a lead followed by two continuation bytes. This block reads the first of
        // them, and the code after it reads the last one for both lengths.
        if (lead & 0x20) {
            // Input that ends inside a sequence yields one 0x80 unit for the unfinished part and
            // ends the loop.
            if (i >= n) {
                result += char16_t(0x80);
                break;
            }
            std::uint8_t b = byteAt(i++);
            if (!isContinuation(b)) {
                result += malformed(b);
                continue;
            }
            value = (value << 6) | (b & 0x3F);
        }
        if (i >= n) {
            result += char16_t(0x80);
            break;
        }
        std::uint8_t b = byteAt(i++);
        if (!isContinuation(b)) {
            // The lead leaves nothing of its own behind: C3 20 yields a single space.
            result += malformed(b);
            continue;
        }
        // For E2 82 AC the value goes from 0x22 to 0x882 to 0x220AC, and the mask leaves 0x20AC.
        result += static_cast<char16_t>(((value << 6) | (b & 0x3F)) & 0xFFFF);
    }
    return result;
}

std::size_t TqnTranslator::CompleteLength(std::string_view ABytes, std::string_view ACharSet) {
    if (!IsUtf8(ACharSet)) return ABytes.size();
    // The steps of FromUtf8: a sequence ends where it stops looking at further bytes.
    const std::size_t n = ABytes.size();
    auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(ABytes[i]); };
    std::size_t i = 0;
    std::size_t complete = 0;
    while (i < n) {
        const std::uint8_t lead = byteAt(i++);
        if (lead >= 0x80) {
            if (lead & 0x20) {
                if (i >= n) break;
                if ((byteAt(i++) & 0xC0) != 0x80) {
                    complete = i;
                    continue;
                }
            }
            if (i >= n) break;
            ++i;
        }
        complete = i;
    }
    return complete;
}

// For "utf-8" this performs the whole conversion just to measure it, so it costs as much as
// GetBytes. Text after a NUL is not counted there, in line with what GetBytes returns.
int TqnTranslator::GetByteCount(std::string_view AText, std::string_view ACharSet) {
    if (!IsUtf8(ACharSet)) return static_cast<int>(AText.size());  // tables map byte for byte
    return static_cast<int>(Encode(AText, ACharSet).size());
}

TqnByteArray TqnTranslator::GetBytes(std::string_view AText, std::string_view ACharSet) {
    auto encoded = Encode(AText, ACharSet);
    return TqnByteArray(encoded.begin(), encoded.end());
}

TqnByteArray TqnTranslator::GetBytes(std::string_view AText) { return TqnByteArray(AText.begin(), AText.end()); }

// No terminating NUL is written. The cut is made by bytes, so a result equal to ABufferSize can
// also mean that more text was waiting; GetByteCount gives the full size.
int TqnTranslator::GetBytes(std::string_view AText, void* ABuffer, std::string_view ACharSet, int ABufferSize) {
    if (ABuffer == nullptr || ABufferSize <= 0) return 0;
    auto encoded = Encode(AText, ACharSet);
    auto count = std::min(encoded.size(), static_cast<size_t>(ABufferSize));
    std::memcpy(ABuffer, encoded.data(), count);
    return static_cast<int>(count);
}

std::string TqnTranslator::GetString(std::string_view ABytes, std::string_view ACharSet) {
    if (ABytes.empty()) return {};
    if (IsUtf8(ACharSet)) {
        // This shortcut keeps NUL characters, unlike the way out through Encode; AddTextStream
        // turns them into spaces afterwards.
        if (IsAscii(ABytes)) return std::string(ABytes);
        return WideToString(FromUtf8(ABytes), GetSystemCodePage());
    }
    return TranslateFrom(ACharSet, ABytes);
}

std::string TqnTranslator::GetString(const TqnByteArray& ABytes, int AIndex, int ACount, std::string_view ACharSet) {
    // Rejecting an index at or past the end keeps the subtraction below from wrapping. With 10
    // bytes, index 8 and count 5, two bytes are converted.
    if (ACount <= 0 || AIndex < 0 || static_cast<size_t>(AIndex) >= ABytes.size()) return {};
    auto count = std::min(static_cast<size_t>(ACount), ABytes.size() - static_cast<size_t>(AIndex));
    return GetString(std::string_view(reinterpret_cast<const char*>(ABytes.data()) + AIndex, count), ACharSet);
}

std::string TqnTranslator::GetString(const void* ABuffer, int ACount, std::string_view ACharSet) {
    if (ABuffer == nullptr || ACount <= 0) return {};
    return GetString(std::string_view(static_cast<const char*>(ABuffer), static_cast<size_t>(ACount)), ACharSet);
}

}  // namespace qn
