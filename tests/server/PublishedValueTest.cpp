#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/PublishedValue.h"
#include "server/ServerLimits.h"
#include "server/TcpServer.h"

using namespace qn;

namespace {

// Both fields change together, so a reader that ever sees them differ saw a torn value.
struct Pair {
    int First = 0;
    int Second = 0;
    bool operator==(const Pair&) const = default;
};

}  // namespace

TEST(PublishedValue, ReadersSeeWholeValuesAndKeepTheirReferenceWhileWritersChangeIt) {
    TqnPublishedValue<Pair> cell;
    const Pair& first = cell.Get();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const Pair& value = cell.Get();
                if (value.First != value.Second) ++torn;
            }
        });
    }
    // Two writers updating one field each from the current value: no update may be lost.
    std::thread other([&] {
        for (int i = 0; i < 500; ++i) cell.Update([](Pair& AValue) { AValue.First = ++AValue.Second; });
    });
    for (int i = 0; i < 500; ++i) cell.Update([](Pair& AValue) { AValue.Second = ++AValue.First; });
    other.join();
    done = true;
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(cell.Get().First, 1000);
    EXPECT_EQ(first.First, 0);  // an old reference still reads its own version
}

TEST(PublishedValue, OnlyChangesAddVersions) {
    TqnPublishedValue<TqnServerLimits> cell;
    TqnServerLimits limits;
    for (int i = 0; i < 100; ++i) cell.Publish(limits);  // a settings dialog applied unchanged
    EXPECT_EQ(cell.VersionCount(), 1u);
    limits.LimitExemptions.push_back("10.0.0.0/8");
    cell.Publish(limits);
    cell.Update([](TqnServerLimits& AValue) { AValue.MaxConnections = 1000; });  // already 1000
    EXPECT_EQ(cell.VersionCount(), 2u);
    EXPECT_EQ(cell.Get().LimitExemptions.back(), "10.0.0.0/8");
}

TEST(PublishedValue, TheServersLimitsChangeFieldByFieldWithoutLosingOthers) {
    TqnTcpServer server;
    TqnServerLimits limits;
    limits.CommandTimeOut = 1234;
    server.SetLimits(limits);
    server.UpdateLimits([](TqnServerLimits& AValue) { AValue.MaxUnitsPerRound = 7; });
    EXPECT_EQ(server.Limits().CommandTimeOut, 1234);
    EXPECT_EQ(server.Limits().MaxUnitsPerRound, 7);
}
