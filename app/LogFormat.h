#pragma once

#include <string>
#include <string_view>

#include "app/LogEntry.h"

namespace qn {

// How qnsmtpd writes its log lines to standard output: as they are (journald and most log
// collectors stamp them), or one JSON object per line for collectors that parse fields.
enum class TqnLogFormat { lfText, lfJson };

// "text" or "json"; false for any other name.
bool ParseLogFormat(const std::string& AName, TqnLogFormat& AFormat);

// Log texts carry client input (commands, host names, addresses). EscapeLogText writes each
// control character as \xHH, so that a client cannot drive an operator's terminal (ESC [ 2 J)
// or forge lines: bytes below 0x20 (TAB included), DEL, and the C1 controls U+0080 to U+009F,
// raw or UTF-8 encoded. Everything else, 8-bit code page text and UTF-8 alike, stays as it is.
// LogTextIsPlain: AText needs no escaping (most texts; they can be passed on without a copy).
bool LogTextIsPlain(std::string_view AText);
std::string EscapeLogText(std::string_view AText);

// The line to write for one log entry, without the line end. JSON lines carry the UTC time
// with milliseconds and the text, escaped so that every entry stays on one line.
std::string FormatLogLine(TqnLogFormat AFormat, const std::string& AText);

// The same for an entry with its fields: JSON lines are
// {"time":"...","session":12,"peer":"127.0.0.1","event":"command","text":"...","message":"..."},
// session and peer left out for entries about no connection; "message" repeats the text for
// collectors set up for the older lines, which had only time and message.
std::string FormatLogEntry(TqnLogFormat AFormat, const TqnLogEntry& AEntry);

}  // namespace qn
