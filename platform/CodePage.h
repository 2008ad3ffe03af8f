#pragma once

#include <string>
#include <string_view>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// The process's "system ANSI code page": the 8-bit character set that text (std::string) holds.
// A Windows code page number; 1252 until changed. Set it once at start-up, before threads run
// conversions (reads are atomic, but texts converted earlier keep their old meaning).
inline constexpr int CP_UTF8 = 65001;
int GetSystemCodePage();
void SetSystemCodePage(int ACodePage);

// The iconv name of a code page number ("CP1251", "UTF-8", "ISO-8859-2", ...).
std::string CodePageName(int ACodePage);

// 8-bit text in ACodePage -> UTF-16 and back. Bytes or characters the other side cannot hold
// become '?'; no error is raised. An unknown code page converts ASCII only.
std::u16string CodePageToWide(std::string_view AText, int ACodePage);
std::string WideToCodePage(std::u16string_view AText, int ACodePage);

inline std::u16string AnsiToWide(std::string_view AText) { return CodePageToWide(AText, GetSystemCodePage()); }
inline std::string WideToAnsi(std::u16string_view AText) { return WideToCodePage(AText, GetSystemCodePage()); }

}  // namespace qn
