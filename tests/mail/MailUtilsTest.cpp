#include "mail/MailUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail/ScopedTimeZone.h"

namespace qn {
namespace {

TEST(MailUtilsTest, MailTimeInFixedZones) {
    struct Case {
        const char* Tz;
        TqnDateTime Local;
        const char* Expected;
    } cases[] = {
        {"CET-1", {2024, 3, 5, 9, 7, 3}, "Tue, 5 Mar 2024 09:07:03 +0100"},
        {"EST5", {2024, 3, 5, 9, 7, 3}, "Tue, 5 Mar 2024 09:07:03 -0500"},
        {"UTC0", {2024, 12, 31, 23, 59, 59, 999}, "Tue, 31 Dec 2024 23:59:59 +0000"},
        {"IST-5:30", {2000, 2, 29, 0, 0, 0}, "Tue, 29 Feb 2000 00:00:00 +0530"},
        {"NST3:30", {2023, 1, 1, 12, 30, 0}, "Sun, 1 Jan 2023 12:30:00 -0330"},
        {"UTC0", {2024, 6, 15, 1, 2, 3}, "Sat, 15 Jun 2024 01:02:03 +0000"},
    };
    for (const auto& c : cases) {
        test::ScopedTimeZone tz(c.Tz);
        EXPECT_EQ(DateTimeToMailTime(c.Local), c.Expected) << c.Tz;
    }
}

TEST(MailUtilsTest, MailTimeOfOutOfRangeValueStaysACalendarDate) {
    test::ScopedTimeZone tz("UTC0");
    EXPECT_EQ(DateTimeToMailTime(TqnDateTime{2024, 13, 1, 0, 0, 0}), "Wed, 1 Jan 2025 00:00:00 +0000");
    EXPECT_NO_THROW(DateTimeToMailTime(TqnDateTime{}));
}

TEST(MailUtilsTest, TimeZoneBiasFollowsTheCurrentZone) {
    struct Case {
        const char* Tz;
        const char* Expected;
    } cases[] = {{"CET-1", "+0100"}, {"EST5", "-0500"}, {"UTC0", "+0000"}, {"ACST-9:30", "+0930"}, {"HST10", "-1000"},
                 // Daylight time all year: the daylight bias counts as well.
                 {"EST5EDT,0/0,J365/25", "-0400"}, {"CET-1CEST,0/0,J365/25", "+0200"}};
    for (const auto& c : cases) {
        test::ScopedTimeZone tz(c.Tz);
        EXPECT_EQ(GetTimeZoneBias(), c.Expected) << c.Tz;
    }
}

// <tick(8) stamp(12) K 2K@host>; the split between K and 2K is found by trying each one.
std::optional<unsigned long> CounterOf(const std::string& AId, const std::string& AHost) {
    std::smatch m;
    static const std::regex shape("^<[0-9A-F]{8}[0-9A-F]{12}([0-9A-F]{6,})@(.*)>$");
    if (!std::regex_match(AId, m, shape) || m[2] != AHost) return std::nullopt;
    std::string counters = m[1];
    for (size_t split = 3; split + 3 <= counters.size(); ++split) {
        auto k = std::stoul(counters.substr(0, split), nullptr, 16);
        auto twice = std::stoul(counters.substr(split), nullptr, 16);
        if (twice == ((2 * k) & 0xFFFFFFFFul) && (split == 3 || counters[0] != '0')) return k;
    }
    return std::nullopt;
}

TEST(MailUtilsTest, MessageIdShape) {
    auto a = GenerateMessageId("mail.example.com");
    auto b = GenerateMessageId("mail.example.com");
    auto ka = CounterOf(a, "mail.example.com");
    auto kb = CounterOf(b, "mail.example.com");
    ASSERT_TRUE(ka.has_value()) << a;
    ASSERT_TRUE(kb.has_value()) << b;
    EXPECT_EQ(*kb, *ka + 1);
    EXPECT_NE(a, b);
    // The stamp starts with month and day of the local date.
    auto now = Now();
    char monthDay[8];
    std::snprintf(monthDay, sizeof monthDay, "%.2X%.2X", now.Month, now.Day);
    if (now.Hour != 23 || now.Minute != 59) {
        EXPECT_EQ(a.substr(9, 4), monthDay) << a;
    }
}

TEST(MailUtilsTest, MessageIdsFromManyThreadsAreDistinct) {
    constexpr int threads = 8, perThread = 1000;
    std::vector<std::vector<std::string>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&ids, t] {
            for (int i = 0; i < perThread; ++i) ids[static_cast<size_t>(t)].push_back(GenerateMessageId("h"));
        });
    for (auto& w : workers) w.join();
    std::set<std::string> all;
    std::set<unsigned long> counters;
    for (const auto& list : ids)
        for (const auto& id : list) {
            all.insert(id);
            auto k = CounterOf(id, "h");
            ASSERT_TRUE(k.has_value()) << id;
            counters.insert(*k);
        }
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * perThread));
    EXPECT_EQ(counters.size(), static_cast<size_t>(threads * perThread));
    EXPECT_EQ(*counters.rbegin() - *counters.begin(), static_cast<unsigned long>(threads * perThread - 1));
}

TEST(MailUtilsTest, CramMd5KeyShape) {
    static const std::regex shape(R"(^<QUARNKIT-F(\d+)\.([0-9A-F]{3})([0-9A-F]{3})([0-9A-F]{3})([0-9A-F]{5})@host\.example>$)");
    for (int i = 0; i < 50; ++i) {
        auto before = Now();
        auto key = GenerateCramMd5Key("host.example");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(key, m, shape)) << key;
        EXPECT_THAT(m[1].str(), testing::StartsWith(std::to_string(before.Year)));
        EXPECT_LT(std::stoi(m[2], nullptr, 16), 60);
        EXPECT_LT(std::stoi(m[3], nullptr, 16), 61);
        EXPECT_LT(std::stoi(m[4], nullptr, 16), 1000);
        EXPECT_LT(std::stoi(m[5], nullptr, 16), 100);
    }
}

}  // namespace
}  // namespace qn
