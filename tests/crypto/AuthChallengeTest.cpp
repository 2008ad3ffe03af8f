// CRAM-MD5 challenges: the RFC 2195 form, and never the same twice, also when many sessions
// ask at the same moment.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/AuthChallenge.h"

namespace qn {
namespace {

TEST(AuthChallenge, RandomDotTimestampAtHostAndNeverRepeatedAcrossThreads) {
    TqnAuthChallengeSource source;
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) made[t].push_back(source.Next("mx.test"));
        });
    for (auto& thread : threads) thread.join();

    const std::regex form(R"(<([0-9a-f]{32})\.(\d+)@mx\.test>)");
    std::set<std::string> challenges, randoms, stamps;
    for (const auto& list : made) {
        std::uint64_t previous = 0;
        for (const auto& challenge : list) {
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(challenge, parts, form)) << challenge;
            challenges.insert(challenge);
            randoms.insert(parts[1]);
            stamps.insert(parts[2]);
            // Each thread sees its own challenges' timestamps grow.
            const std::uint64_t stamp = std::stoull(parts[2]);
            EXPECT_GT(stamp, previous);
            previous = stamp;
        }
    }
    EXPECT_EQ(challenges.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(randoms.size(), challenges.size());
    EXPECT_EQ(stamps.size(), challenges.size());
}

}  // namespace
}  // namespace qn
