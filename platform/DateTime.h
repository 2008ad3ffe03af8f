#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// A calendar date and time of day without a zone, as the operating system hands out local
// time. Whether a value is local or UTC is the caller's convention (Now() is local, NowUtc()
// is UTC). All fields zero is the "no date" value that failed conversions give.
// Fields compare in order, so comparison is chronological for normalised values.
struct TqnDateTime {
    int Year = 0;         // e.g. 2024
    int Month = 0;        // 1..12
    int Day = 0;          // 1..31
    int Hour = 0;         // 0..23
    int Minute = 0;       // 0..59
    int Second = 0;       // 0..60
    int Millisecond = 0;  // 0..999

    bool IsZero() const { return *this == TqnDateTime{}; }
    // 0 = Sunday .. 6 = Saturday (proleptic Gregorian calendar).
    int DayOfWeek() const;
    // Out-of-range fields carried over (month 13 is January of the next year, day 0 the last
    // day of the month before), so that any value splits into a valid calendar date.
    TqnDateTime Normalized() const;

    friend auto operator<=>(const TqnDateTime&, const TqnDateTime&) = default;
};

using TqnSystemTime = std::chrono::system_clock::time_point;

// Current local and UTC date-time, to the millisecond.
TqnDateTime Now();
TqnDateTime NowUtc();

// Between an instant and its broken-down forms.
TqnDateTime ToLocalDateTime(TqnSystemTime ATime);
TqnDateTime ToUtcDateTime(TqnSystemTime ATime);
TqnSystemTime FromLocalDateTime(const TqnDateTime& ALocal);  // mktime: the zone's rules for that date
TqnSystemTime FromUtcDateTime(const TqnDateTime& AUtc);      // timegm

// Local <-> UTC of a broken-down value, with the zone's rules for that date.
TqnDateTime LocalToUtc(const TqnDateTime& ALocal);
TqnDateTime UtcToLocal(const TqnDateTime& AUtc);

// struct tm interop (tm_year since 1900, tm_mon 0-based), e.g. for ASN1_TIME_to_tm.
TqnDateTime FromTm(const std::tm& ATm, int AMillisecond = 0);
std::tm ToTm(const TqnDateTime& ADateTime);

// Seconds since 1970-01-01 00:00:00 UTC of a UTC value, and back.
std::int64_t ToUnixTime(const TqnDateTime& AUtc);
// The zero value when the seconds lie outside what the C library can split.
TqnDateTime FromUnixTime(std::int64_t ASeconds);
TqnDateTime LocalFromUnixTime(std::int64_t ASeconds);

}  // namespace qn
