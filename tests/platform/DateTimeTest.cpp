/*
 * Checks calendar arithmetic, Unix time and the conversion between local time and UTC. Local
 * results depend on the time zone of the process, so those tests fix a zone first.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include "mail/ScopedTimeZone.h"

namespace qn {
namespace {

TEST(DateTimeTest, DayOfWeekAndNormalising) {
    EXPECT_EQ((TqnDateTime{2024, 3, 5}).DayOfWeek(), 2);   // Tuesday
    EXPECT_EQ((TqnDateTime{1970, 1, 1}).DayOfWeek(), 4);   // Thursday
    EXPECT_EQ((TqnDateTime{2000, 2, 29}).DayOfWeek(), 2);  // leap day
    EXPECT_EQ((TqnDateTime{2024, 13, 1}).Normalized(), (TqnDateTime{2025, 1, 1}));
    EXPECT_EQ((TqnDateTime{2024, 3, 0}).Normalized(), (TqnDateTime{2024, 2, 29}));
    // The 1500 ms carry one second through every field up to the year and leave 500.
    EXPECT_EQ((TqnDateTime{2024, 12, 31, 23, 59, 59, 1500}).Normalized(), (TqnDateTime{2025, 1, 1, 0, 0, 0, 500}));
    EXPECT_EQ((TqnDateTime{2024, 1, 1, 0, 0, 0, -1}).Normalized(), (TqnDateTime{2023, 12, 31, 23, 59, 59, 999}));
}

TEST(DateTimeTest, ComparisonIsChronological) {
    EXPECT_LT((TqnDateTime{2023, 12, 31, 23, 59, 59, 999}), (TqnDateTime{2024, 1, 1}));
    EXPECT_LT((TqnDateTime{2024, 2, 1}), (TqnDateTime{2024, 10, 1}));
    EXPECT_TRUE(TqnDateTime{}.IsZero());
}

TEST(DateTimeTest, UnixTimeRoundTrip) {
    EXPECT_EQ(ToUnixTime({1970, 1, 1}), 0);
    EXPECT_EQ(ToUnixTime({2024, 3, 5, 9, 7, 3}), 1709629623);
    EXPECT_EQ(FromUnixTime(1709629623), (TqnDateTime{2024, 3, 5, 9, 7, 3}));
    EXPECT_EQ(FromUnixTime(-1), (TqnDateTime{1969, 12, 31, 23, 59, 59}));
    // This value is beyond the signed 32-bit limit of 2147483647.
    EXPECT_EQ(ToUnixTime({2050, 1, 1}), 2524608000);
}

TEST(DateTimeTest, LocalAndUtcInAZoneWithDaylightTime) {
    // In this notation the sign is reversed: CET-1 is one hour ahead of UTC, and two in summer.
    // Noon is therefore 11:00 UTC in January and 10:00 in July.
    test::ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(LocalToUtc({2024, 1, 15, 12, 0, 0, 7}), (TqnDateTime{2024, 1, 15, 11, 0, 0, 7}));
    EXPECT_EQ(LocalToUtc({2024, 7, 15, 12, 0, 0}), (TqnDateTime{2024, 7, 15, 10, 0, 0}));
    EXPECT_EQ(UtcToLocal({2024, 7, 15, 10, 0, 0}), (TqnDateTime{2024, 7, 15, 12, 0, 0}));
    EXPECT_EQ(LocalFromUnixTime(0), (TqnDateTime{1970, 1, 1, 1, 0, 0}));
    auto instant = FromUtcDateTime({2024, 3, 5, 8, 7, 3, 123});
    EXPECT_EQ(ToLocalDateTime(instant), (TqnDateTime{2024, 3, 5, 9, 7, 3, 123}));
    EXPECT_EQ(FromLocalDateTime({2024, 3, 5, 9, 7, 3, 123}), instant);
}

TEST(DateTimeTest, NowAgreesWithNowUtc) {
    test::ScopedTimeZone tz("EST5");
    auto local = Now();
    auto utc = NowUtc();
    // Both values are converted as if they were UTC, so the difference is the zone's offset, five
    // hours all year.
    auto diff = ToUnixTime(utc) - ToUnixTime(local);
    EXPECT_NEAR(static_cast<double>(diff), 5 * 3600.0, 2.0);
    EXPECT_GE(local.Year, 2024);
}

TEST(DateTimeTest, TmInterop) {
    std::tm tm = ToTm({2024, 3, 5, 9, 7, 3});
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 2);
    // A tm has no milliseconds, so they are passed separately.
    EXPECT_EQ(FromTm(tm, 42), (TqnDateTime{2024, 3, 5, 9, 7, 3, 42}));
}

}  // namespace
}  // namespace qn
