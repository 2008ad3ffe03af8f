/*
 * Converts between instants, Unix seconds and broken-down dates. Splitting goes through the C
 * library's reentrant calls and FromTm, and yields the zero value when they fail. The way back
 * differs by zone: local values go through mktime, UTC values through the calendar arithmetic of
 * ToUnixTime. LocalToUtc and UtcToLocal chain the two directions through an instant.
 */
#include "platform/DateTime.h"

namespace qn {

namespace {

using namespace std::chrono;

TqnDateTime Split(TqnSystemTime ATime, bool ALocal) {
    // Rounds towards the past, so the milliseconds stay in 0..999 before 1970 too: -0.25 s splits
    // into second -1 and 750 ms.
    auto secs = floor<seconds>(ATime);
    auto ms = static_cast<int>(duration_cast<milliseconds>(ATime - secs).count());
    std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
    std::tm tm{};
    if ((ALocal ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) == nullptr) return {};
    return FromTm(tm, ms);
}

}  // namespace

int TqnDateTime::DayOfWeek() const {
    // Month and day are added as offsets, so month 13 of 2023 counts as January 2024. The time
    // fields are not looked at: hour 24 does not move the day.
    auto ym = year(Year) / January + months(Month - 1);
    return static_cast<int>(weekday(sys_days(ym / 1) + days(Day - 1)).c_encoding());
}

TqnDateTime TqnDateTime::Normalized() const {
    TqnDateTime base = *this;
    base.Millisecond = 0;
    // The value is treated as UTC in both directions, so no daylight-saving rule can shift it.
    std::int64_t ms = ToUnixTime(base) * 1000 + Millisecond;
    // Division truncates towards zero, so negative values are biased to round down: -1 ms gives
    // second -1, and the remainder becomes 999 ms.
    std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    TqnDateTime result = FromUnixTime(secs);
    result.Millisecond = static_cast<int>(ms - secs * 1000);
    return result;
}

TqnDateTime Now() { return ToLocalDateTime(system_clock::now()); }
TqnDateTime NowUtc() { return ToUtcDateTime(system_clock::now()); }

TqnDateTime ToLocalDateTime(TqnSystemTime ATime) { return Split(ATime, true); }
TqnDateTime ToUtcDateTime(TqnSystemTime ATime) { return Split(ATime, false); }

TqnSystemTime FromLocalDateTime(const TqnDateTime& ALocal) {
    std::tm tm = ToTm(ALocal);
    tm.tm_isdst = -1;  // let the zone's rules decide
    std::time_t t = mktime(&tm);
    return system_clock::from_time_t(t) + milliseconds(ALocal.Millisecond);
}

TqnSystemTime FromUtcDateTime(const TqnDateTime& AUtc) {
    return system_clock::from_time_t(static_cast<std::time_t>(ToUnixTime(AUtc))) + milliseconds(AUtc.Millisecond);
}

TqnDateTime LocalToUtc(const TqnDateTime& ALocal) { return ToUtcDateTime(FromLocalDateTime(ALocal)); }
TqnDateTime UtcToLocal(const TqnDateTime& AUtc) { return ToLocalDateTime(FromUtcDateTime(AUtc)); }

TqnDateTime FromTm(const std::tm& ATm, int AMillisecond) {
    return {ATm.tm_year + 1900, ATm.tm_mon + 1, ATm.tm_mday, ATm.tm_hour, ATm.tm_min, ATm.tm_sec, AMillisecond};
}

std::tm ToTm(const TqnDateTime& ADateTime) {
    std::tm tm{};
    tm.tm_year = ADateTime.Year - 1900;
    tm.tm_mon = ADateTime.Month - 1;
    tm.tm_mday = ADateTime.Day;
    tm.tm_hour = ADateTime.Hour;
    tm.tm_min = ADateTime.Minute;
    tm.tm_sec = ADateTime.Second;
    tm.tm_isdst = -1;
    return tm;
}

std::int64_t ToUnixTime(const TqnDateTime& AUtc) {
    // Arithmetic instead of timegm so that out-of-range fields never touch the C library.
    // Months and days are added as offsets, so out-of-range fields carry over like timegm's.
    auto ym = year(AUtc.Year) / January + months(AUtc.Month - 1);
    // Day 0 of March 2024 is March 1 minus one day, February 29.
    auto d = sys_days(ym / 1) + std::chrono::days(AUtc.Day - 1);
    return static_cast<std::int64_t>(d.time_since_epoch().count()) * 86400 + AUtc.Hour * 3600LL +
           AUtc.Minute * 60LL + AUtc.Second;
}

namespace {
TqnDateTime SplitUnixTime(std::int64_t ASeconds, bool ALocal) {
    auto t = static_cast<std::time_t>(ASeconds);
    std::tm tm{};
    if ((ALocal ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) == nullptr) return {};
    return FromTm(tm);
}
}  // namespace

TqnDateTime FromUnixTime(std::int64_t ASeconds) { return SplitUnixTime(ASeconds, false); }
TqnDateTime LocalFromUnixTime(std::int64_t ASeconds) { return SplitUnixTime(ASeconds, true); }

}  // namespace qn
