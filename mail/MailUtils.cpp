/*
 * Builds the generated texts of mail: unique identifiers, challenges and date lines with their
 * zone. The functions format into fixed buffers and append the host name afterwards as a string,
 * so its length is not limited by a buffer. The sole state they share is an atomic counter and one
 * random generator per thread.
 */
#include "mail/MailUtils.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include "platform/TickCount.h"

namespace qn {

namespace {

// Fixed English names, since mail dates must not follow the locale. The order matters: DayOfWeek
// indexes this table directly, with 0 as Sunday.
const char* const DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::atomic<std::uint32_t> GMessageIdCounter{0};

int RandomBelow100() {
    thread_local std::mt19937 generator(static_cast<std::uint32_t>(
        std::random_device{}() ^ static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
    return static_cast<int>(std::uniform_int_distribution<int>(0, 99)(generator));
}

}  // namespace

std::string GenerateMessageId(std::string_view AHostName) {
    TqnDateTime now = Now();
    char date[64];
    std::snprintf(date, sizeof date, "%.2X%.2X%.2X%.2X%.2X%.2X", static_cast<unsigned>(now.Month),
                  static_cast<unsigned>(now.Day), static_cast<unsigned>(now.Hour), static_cast<unsigned>(now.Minute),
                  static_cast<unsigned>(now.Second), static_cast<unsigned>(now.Millisecond));
    // fetch_add returns the old value, so the first identifier carries 001 and 002. Relaxed order
    // is enough because the counter guards no other data.
    std::uint32_t k = GMessageIdCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    char head[80];
    // Only 12 characters of the stamp are kept: of a 3-digit millisecond the last digit goes.
    std::snprintf(head, sizeof head, "<%.8X%.12s%.3X%.3X@", static_cast<unsigned>(GetTickCount()), date,
                  static_cast<unsigned>(k), static_cast<unsigned>(k * 2u));
    std::string result(head);
    result += AHostName;
    result += '>';
    return result;
}

std::string GenerateCramMd5Key(std::string_view AHostName) {
    TqnDateTime now = Now();
    char text[160];
    std::snprintf(text, sizeof text, "<QUARNKIT-F%d%d%d%d%d.%.3X%.3X%.3X%.5X@", now.Year, now.Month, now.Day, now.Hour,
                  now.Minute, static_cast<unsigned>(now.Minute), static_cast<unsigned>(now.Second),
                  static_cast<unsigned>(now.Millisecond), static_cast<unsigned>(RandomBelow100()));
    std::string result(text);
    result += AHostName;
    result += '>';
    return result;
}

std::string GetTimeZoneBias() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    long bias = 0;  // minutes to add to local time to get UTC
    // A zone one hour east has an offset of 3600 seconds, giving bias -60 and the text "+0100". If
    // localtime_r fails, bias stays 0 and the result is "+0000".
    if (localtime_r(&t, &tm) != nullptr) bias = -tm.tm_gmtoff / 60;
    long magnitude = bias < 0 ? -bias : bias;
    char text[32];
    std::snprintf(text, sizeof text, "%s%.2ld%.2ld", bias > 0 ? "-" : "+", magnitude / 60, magnitude % 60);
    return text;
}

std::string DateTimeToMailTime(const TqnDateTime& ADateTime) {
    TqnDateTime d = ADateTime.Normalized();
    // This check must come before the month name lookup, which would otherwise read outside the
    // table.
    if (d.Month < 1 || d.Month > 12) d = TqnDateTime{1970, 1, 1};  // beyond the calendar the C library knows
    char text[96];
    std::snprintf(text, sizeof text, "%s, %d %s %d %.2d:%.2d:%.2d %s", DayNames[d.DayOfWeek()], d.Day,
                  MonthNames[d.Month - 1], d.Year, d.Hour, d.Minute, d.Second, GetTimeZoneBias().c_str());
    return text;
}

}  // namespace qn
