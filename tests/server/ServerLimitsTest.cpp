#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "TcpTestSupport.h"
#include "server/ServerLimits.h"

using namespace qn;
using namespace qn::test;

TEST(ServerLimits, AddressListsMatchAddressesAndNetworks) {
    struct Case {
        const char* Address;
        std::vector<std::string> List;
        bool Listed;
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.0/8", "::1"}, true},
        {"127.200.3.4", {"127.0.0.0/8"}, true},
        {"128.0.0.1", {"127.0.0.0/8"}, false},
        {"::1", {"127.0.0.0/8", "::1"}, true},
        {"10.1.2.3", {"10.1.2.3"}, true},
        {"10.1.2.4", {"10.1.2.3"}, false},
        {"192.168.1.130", {"192.168.1.128/25"}, true},
        {"192.168.1.127", {"192.168.1.128/25"}, false},
        {"2001:db8::5", {"2001:db8::/32"}, true},
        {"2001:db9::5", {"2001:db8::/32"}, false},
        {"10.0.0.1", {"0.0.0.0/0"}, true},
        {"10.0.0.1", {"::/0"}, false},                             // families never mix
        {"10.0.0.1", {"garbage", "10.0.0.0/33", "10.0.0.0/x"}, false},  // bad entries are ignored
        {"not an address", {"0.0.0.0/0"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(AddressInList(c.Address, c.List), c.Listed) << c.Address;
}

// The listener asks the guard while the guard is destroyed on another thread: the check in
// progress finishes first, and later clients are let in without a guard.
TEST(ServerLimits, DestroyingTheGuardWhileTheServerRunsIsSafe) {
    EchoServer server;
    auto guard = std::make_unique<TqnServerGuard>();
    std::atomic<int> checks{0};
    guard->OnCanConnect = [&](TqnServerGuard*, const std::string&, int, std::uint32_t, bool& Allowed, bool& Handled) {
        ++checks;
        std::this_thread::sleep_for(2ms);  // widens the window in which the guard is in use
        Allowed = true;
        Handled = true;
    };
    server.SetGuard(guard.get());
    const int port = StartOnFreePort(server);

    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::thread clients([&] {
        while (!done) {
            TestClient client;
            if (!client.Connect(port)) continue;
            if (client.Send("ping") && client.ReadUntil("ping", 2s)) ++served;
        }
    });
    while (checks < 5) std::this_thread::sleep_for(1ms);
    guard.reset();
    EXPECT_EQ(server.Guard(), nullptr);
    const int before = served;
    while (served < before + 5) std::this_thread::sleep_for(1ms);
    done = true;
    clients.join();
}
