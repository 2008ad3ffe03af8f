#pragma once

#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// "<" tick count, date/time stamp, counter, twice the counter "@" host ">". The counter is
// process-wide and atomic, so concurrent calls never share a value.
std::string GenerateMessageId(std::string_view AHostName);

// The CRAM-MD5 challenge: "<QUARNKIT-F" date/time "." time and random part "@" host ">".
std::string GenerateCramMd5Key(std::string_view AHostName);

// "Tue, 5 Mar 2024 09:07:03 +0100": ADateTime (local) with the zone of the moment of the call.
std::string DateTimeToMailTime(const TqnDateTime& ADateTime);

// The current zone as "+HHMM" / "-HHMM" (east of UTC is "+").
std::string GetTimeZoneBias();

}  // namespace qn
