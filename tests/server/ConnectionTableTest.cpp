#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "server/ConnectionTable.h"

using namespace qn;

namespace {

TqnUserConnectionPtr MakeConnection(std::uint64_t AKey) {
    auto connection = std::make_shared<TqnUserConnection>();
    connection->SetNotificationKey(AKey);
    return connection;
}

}  // namespace

// The per-address count must follow every way a connection leaves, or a limit would refuse
// clients forever (count too high) or let a flood through (too low).
TEST(ConnectionTable, CountPerAddressFollowsConnectionsComingAndGoing) {
    TqnConnectionTable table;
    std::vector<TqnUserConnectionPtr> connections;
    for (std::uint64_t key = 1; key <= 5; ++key) {
        connections.push_back(MakeConnection(key));
        table.Add(connections.back());
    }
    EXPECT_EQ(table.CountAddress(connections[0], "10.0.0.1"), 1);
    EXPECT_EQ(table.CountAddress(connections[1], "10.0.0.1"), 2);
    EXPECT_EQ(table.CountAddress(connections[2], "10.0.0.2"), 1);
    // Counted once, under its first address.
    EXPECT_EQ(table.CountAddress(connections[1], "10.0.0.1"), 2);
    EXPECT_EQ(table.CountAddress(connections[1], "10.0.0.9"), 2);
    EXPECT_EQ(table.AddressCount("10.0.0.9"), 0);
    // Not yet admitted: listed, not counted.
    EXPECT_EQ(table.AddressCount(""), 0);

    // Only the entry that holds this very connection is removed.
    EXPECT_FALSE(table.Remove(1, connections[1]));
    EXPECT_FALSE(table.Remove(99, connections[0]));
    EXPECT_EQ(table.AddressCount("10.0.0.1"), 2);
    EXPECT_TRUE(table.Remove(1, connections[0]));
    EXPECT_FALSE(table.Remove(1, connections[0]));
    EXPECT_EQ(table.AddressCount("10.0.0.1"), 1);
    EXPECT_EQ(table.Find(1), nullptr);
    EXPECT_EQ(table.Find(2), connections[1]);

    // The newest goes first when the listener closes everything.
    EXPECT_EQ(table.TakeNewest(), connections[4]);
    EXPECT_EQ(table.TakeNewest(), connections[3]);
    EXPECT_EQ(table.TakeNewest(), connections[2]);
    EXPECT_EQ(table.AddressCount("10.0.0.2"), 0);
    EXPECT_EQ(table.CountAddress(connections[1], "10.0.0.1"), 1);
    EXPECT_EQ(table.size(), 1u);

    table.Clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.TakeNewest(), nullptr);
    EXPECT_EQ(table.AddressCount("10.0.0.1"), 0);
}
