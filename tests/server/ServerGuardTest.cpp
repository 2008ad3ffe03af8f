/*
 * Exercises the decisions TqnServerGuard makes about connections and logins, together with the
 * records and events those decisions leave behind. A typical test configures its own guard through
 * the setters, attaches handlers, calls CanConnect, CanLogin or CheckLogin, and then compares the
 * answer with the event log and the record lists. CanLogin really sleeps the delay it imposes,
 * whereas CheckLogin only returns it in a verdict, so delays of seconds are tested through
 * CheckLogin. Tests of long periods also replace the guard's clock with a variable they move by
 * hand. Handlers must be in place before the check whose events they record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/ServerGuard.h"

using namespace qn;
using namespace std::chrono_literals;

namespace {

// Records every guard event as "Name:ip" (or "Name:user@ip").
struct EventLog {
    // Appended to without a lock, so attach a log only to a guard whose checks run on the test's
    // own thread.
    std::vector<std::string> Entries;

    // The handlers capture this log by pointer, so it must stay alive and in place while the guard
    // is being checked. Attaching also replaces handlers set earlier for the same events.
    // OnLockLogin, OnCanConnect, OnCanLogin and OnGetDelay are left alone, so a test can set those
    // separately.
    void Attach(TqnServerGuard& AGuard) {
        auto conn = [this](const char* AName) {
            return [this, AName](TqnServerGuard*, const std::string& AIP, int, std::uint32_t) {
                Entries.push_back(std::string(AName) + ":" + AIP);
            };
        };
        auto user = [this](const char* AName) {
            return [this, AName](TqnServerGuard*, const std::string& AUser, const std::string& AIP, int, std::uint32_t ATime) {
                // The time given to user events must fit in 16 bits, at most 65535.
                EXPECT_LE(ATime, 0xFFFFu);
                Entries.push_back(std::string(AName) + ":" + AUser + "@" + AIP);
            };
        };
        AGuard.OnAllowConnection = conn("Allow");
        AGuard.OnBlockConnection = conn("Block");
        AGuard.OnAddConnection = conn("Add");
        AGuard.OnRemoveConnection = conn("Remove");
        AGuard.OnLockUser = user("Lock");
        AGuard.OnAddUser = user("AddUser");
        AGuard.OnRemoveUser = user("RemoveUser");
    }
};

// Uses the steady clock, so a change of the system time cannot upset a measurement. The cast drops
// fractions: 49.9 ms reads as 49, so a lower bound of 50 holds only once 50 full milliseconds have
// passed.
long long MsSince(std::chrono::steady_clock::time_point AStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - AStart).count();
}

}  // namespace

// Only the text after the last dot is replaced. An address without a dot, such as fe80::1 or the
// empty string, comes back unchanged, and a mapped IPv4 address keeps its ::ffff: prefix.
TEST(ServerGuard, WildcardCutsTheLastDottedPart) {
    struct Case { const char* ip; const char* wildcard; } cases[] = {
        {"192.168.1.10", "192.168.1.*"}, {"", ""}, {"fe80::1", "fe80::1"}, {"::ffff:10.0.0.5", "::ffff:10.0.0.*"},
    };
    for (auto c : cases) EXPECT_EQ(TqnServerGuard::MakeWildcard(c.ip), c.wildcard) << c.ip;
}

// With the default limit of 6 per 60000 ms, checks one to six pass and the seventh is refused. The
// refused check is counted too, which is why the record then stands at 7 and not at 6.
TEST(ServerGuard, FixedWindowRateLimitCountsRefusalsAndRestartsAfterThePeriod) {
    TqnServerGuard guard;
    EXPECT_EQ(guard.ConnectionLimit().Max, 6);
    EXPECT_EQ(guard.ConnectionLimit().Period, 60000);
    EventLog log;
    log.Attach(guard);

    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(guard.CanConnect("10.1.1.1", 25)) << i;
    EXPECT_FALSE(guard.CanConnect("10.1.1.1", 25));
    EXPECT_TRUE(guard.CanConnect("10.1.1.2", 25));  // another address has its own window
    ASSERT_EQ(guard.ConnectionRecords().size(), 2u);
    EXPECT_EQ(guard.ConnectionRecords()[0].Count, 7);
    EXPECT_EQ(guard.ConnectionRecords()[0].Port, 25);
    EXPECT_EQ(log.Entries.front(), "Add:10.1.1.1");
    ASSERT_GE(log.Entries.size(), 8u);
    // Add is logged once at index 0 and the six Allow events fill 1 to 6, so the first Block must
    // be at 7.
    EXPECT_EQ(log.Entries[6], "Allow:10.1.1.1");
    EXPECT_EQ(log.Entries[7], "Block:10.1.1.1");

    // A short window: the record goes at the first check after it ran out.
    TqnServerGuard shortGuard;
    // Two connections per 150 ms: the third check is refused, and the 200 ms sleep below outlasts
    // the window.
    shortGuard.SetConnectionLimit({2, 150});
    EventLog shortLog;
    shortLog.Attach(shortGuard);
    EXPECT_TRUE(shortGuard.CanConnect("10.2.2.2", 25));
    EXPECT_TRUE(shortGuard.CanConnect("10.2.2.2", 25));
    EXPECT_FALSE(shortGuard.CanConnect("10.2.2.2", 25));
    std::this_thread::sleep_for(200ms);
    shortLog.Entries.clear();
    EXPECT_TRUE(shortGuard.CanConnect("10.3.3.3", 25));  // any address's check drops it
    EXPECT_EQ(shortLog.Entries, (std::vector<std::string>{"Remove:10.3.3.3", "Add:10.3.3.3", "Allow:10.3.3.3"}));
    EXPECT_TRUE(shortGuard.CanConnect("10.2.2.2", 25));
    // The returning address starts again in a new record at the end of the list, with none of its
    // three earlier checks carried over.
    EXPECT_EQ(shortGuard.ConnectionRecords().back().Count, 1);

    // Reset forgets the counts at once, so the address refused above is admitted although its 60
    // seconds have not passed.
    guard.Reset();
    EXPECT_TRUE(guard.ConnectionRecords().empty());
    EXPECT_TRUE(guard.CanConnect("10.1.1.1", 25));
}

// The black list wins over the white list, and an empty address is refused even when the white
// list holds an empty entry. In white-list-only mode an unlisted address is refused without an
// event, unlike a black-listed one, which raises Block.
TEST(ServerGuard, AddressListsDecideTheConnectionCheck) {
    struct Case {
        const char* name;
        std::vector<std::string> black, white;
        bool whiteOnly;
        std::string ip;
        bool allowed;
        std::vector<std::string> events;
    } cases[] = {
        {"black wildcard", {"10.0.0.*"}, {}, false, "10.0.0.5", false, {"Block:10.0.0.5"}},
        {"black exact, other case", {"FE80::1"}, {}, false, "fe80::1", false, {"Block:fe80::1"}},
        {"white wildcard", {}, {"10.0.0.*"}, false, "10.0.0.5", true, {"Allow:10.0.0.5"}},
        {"on both lists", {"10.0.0.5"}, {"10.0.0.*"}, false, "10.0.0.5", false, {"Block:10.0.0.5"}},
        {"white only, not listed", {}, {"10.9.9.9"}, true, "10.0.0.5", false, {}},
        {"white only, listed", {}, {"10.0.0.5"}, true, "10.0.0.5", true, {"Allow:10.0.0.5"}},
        {"empty address", {}, {""}, false, "", false, {"Block:"}},
    };
    for (auto& c : cases) {
        TqnServerGuard guard;
        // A limit of one makes the repeated checks below meaningful: if the rate limit applied to
        // listed addresses, the white-listed ones would be refused from the second check on.
        guard.SetConnectionLimit({1, 60000});
        guard.SetBlackIPList(c.black);
        guard.SetWhiteIPList(c.white);
        guard.SetAllowWhiteListOnly(c.whiteOnly);
        EventLog log;
        log.Attach(guard);
        EXPECT_EQ(guard.CanConnect(c.ip, 25), c.allowed) << c.name;
        EXPECT_EQ(log.Entries, c.events) << c.name;
        // Above the rate limit the lists still decide alone.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(guard.CanConnect(c.ip, 25), c.allowed) << c.name;
        // An address settled by the lists never gets a record, so it uses up no window.
        EXPECT_TRUE(guard.ConnectionRecords().empty()) << c.name;
    }
}

TEST(ServerGuard, CanConnectEventAndSwitchOverrule) {
    TqnServerGuard guard;
    guard.SetBlackIPList({"10.0.0.5"});
    EventLog log;
    log.Attach(guard);
    std::uint32_t seenTime = 0;
    // Setting Handled makes the handler's answer final: the black-listed address gets in, and
    // neither Allow nor Block is raised.
    guard.OnCanConnect = [&](TqnServerGuard*, const std::string&, int APort, std::uint32_t ATime, bool& Allowed, bool& Handled) {
        EXPECT_EQ(APort, 2525);
        seenTime = ATime;
        Allowed = true;
        Handled = true;
    };
    EXPECT_TRUE(guard.CanConnect("10.0.0.5", 2525));
    EXPECT_NE(seenTime, 0u);
    EXPECT_TRUE(log.Entries.empty());

    guard.OnCanConnect = nullptr;
    // With the check switched off even the empty address passes, and no event is raised. The black
    // list itself is kept, so switching the check on again refuses the same address.
    guard.SetEnableConnectCheck(false);
    EXPECT_TRUE(guard.CanConnect("10.0.0.5", 2525));
    EXPECT_TRUE(guard.CanConnect("", 2525));
    EXPECT_TRUE(log.Entries.empty());
    guard.SetEnableConnectCheck(true);
    EXPECT_FALSE(guard.CanConnect("10.0.0.5", 2525));
}

// A record belongs to a user name at one address. The first failure creates it, further failures
// reuse it, and a success from that same address removes it.
TEST(ServerGuard, LoginRecordsFollowFailuresAndSuccessesPerAddress) {
    TqnServerGuard guard;
    EventLog log;
    log.Attach(guard);
    guard.OnGetDelay = [](TqnServerGuard*, TqnGuardUserInfo*, int& ADelay, bool& Handled) {
        ADelay = 0;  // no sleeping in this test
        Handled = true;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(guard.CanLogin("alice", false, "10.0.0.1", 25));
    EXPECT_FALSE(guard.CanLogin("alice", false, "10.0.0.1", 25));
    EXPECT_LT(MsSince(start), 500) << "a handled delay of 0 still slept";
    ASSERT_EQ(guard.UserRecords().size(), 1u);
    EXPECT_EQ(guard.UserRecords()[0].UserName, "alice");
    EXPECT_EQ(guard.UserRecords()[0].LastDelay, 0);

    EXPECT_TRUE(guard.CanLogin("alice", true, "10.0.0.2", 25));  // another address
    EXPECT_EQ(guard.UserRecords().size(), 1u);
    EXPECT_TRUE(guard.CanLogin("alice", true, "10.0.0.1", 25));
    EXPECT_TRUE(guard.UserRecords().empty());
    // Two failures give a single AddUser, because the second finds the record already there.
    EXPECT_EQ(log.Entries, (std::vector<std::string>{"AddUser:alice@10.0.0.1", "RemoveUser:alice@10.0.0.1"}));
}

// Covers answers given by rule: a black-listed address, a locked user, a switched-off check or a
// handler. They raise at most one event and leave no user record, even when the login is refused.
// Locked names match without regard to case, and the black list is consulted before them.
TEST(ServerGuard, LoginRefusalsAndOverrules) {
    struct Case {
        const char* name;
        std::vector<std::string> black, locked;
        bool enabled;
        bool handledAnswer;  // OnCanLogin answers when set
        bool useHandler;
        bool authorized;
        bool expected;
        std::vector<std::string> events;
    } cases[] = {
        {"locked, other case", {}, {"Alice"}, true, false, false, true, false, {"Lock:alice@10.0.0.1"}},
        {"black list before lock", {"10.0.0.*"}, {"Alice"}, true, false, false, true, false, {"Block:10.0.0.1"}},
        {"check off passes true", {"10.0.0.*"}, {"alice"}, false, false, false, true, true, {}},
        {"check off passes false", {}, {}, false, false, false, false, false, {}},
        {"handler allows", {"10.0.0.*"}, {"alice"}, true, true, true, false, true, {}},
        {"handler refuses", {}, {}, true, false, true, true, false, {}},
    };
    for (auto& c : cases) {
        TqnServerGuard guard;
        guard.SetBlackIPList(c.black);
        guard.SetLockedUsers(c.locked);
        guard.SetEnableLoginCheck(c.enabled);
        EventLog log;
        log.Attach(guard);
        int canLoginCalls = 0;
        if (c.useHandler) {
            // A handled answer comes ahead of the lists and the password result. In "handler
            // allows" the address is black-listed, the user locked and the password wrong, yet the
            // login passes with no event.
            guard.OnCanLogin = [&](TqnServerGuard*, const std::string&, const std::string&, int, std::uint32_t ATime,
                                   bool& Allowed, bool& Handled) {
                EXPECT_LE(ATime, 0xFFFFu);
                ++canLoginCalls;
                Allowed = c.handledAnswer;
                Handled = true;
            };
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(guard.CanLogin("alice", c.authorized, "10.0.0.1", 25), c.expected) << c.name;
        EXPECT_LT(MsSince(start), 500) << c.name;  // refusals by rule are not delayed
        EXPECT_EQ(log.Entries, c.events) << c.name;
        EXPECT_EQ(canLoginCalls, c.useHandler && c.enabled ? 1 : 0) << c.name;
        EXPECT_TRUE(guard.UserRecords().empty()) << c.name;
    }
}

// Each failure adds one increment to the delay, so three in a row sleep 50, 100 and 150 ms. The
// elapsed time is checked as well as LastDelay, to show that CanLogin really waits.
TEST(ServerGuard, IncrementalDelaysGrowByTheIncrement) {
    TqnServerGuard guard;
    TqnGuardLoginDelay delay;
    delay.IsRandom = false;
    delay.Increment = 50;  // the default steps of a second are checked without sleeping below
    guard.SetLoginDelay(delay);
    for (int expected : {50, 100, 150}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(guard.CanLogin("bob", false, "10.0.0.1", 25));
        EXPECT_GE(MsSince(start), expected);
        EXPECT_EQ(guard.UserRecords().at(0).LastDelay, expected);
    }
}

TEST(ServerGuard, RandomDelayStaysInRangeAndSleepsOutsideTheLock) {
    TqnServerGuard guard;
    TqnGuardLoginDelay delay;
    delay.IsIncremental = false;
    delay.Min = 10;
    delay.Max = 20;
    guard.SetLoginDelay(delay);
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(guard.CanLogin("carol", false, "10.0.0.1", 25));
        int last = guard.UserRecords().at(0).LastDelay;
        EXPECT_GE(last, 10);
        // Max itself is excluded: with 10 and 20 the delay lies between 10 and 19.
        EXPECT_LE(last, 19);
    }

    // A login sleeping its delay must not hold up other checks.
    delay.IsIncremental = true;
    // A purely incremental delay is predictable: the increment is still the default second, so
    // dave's first failure sleeps long enough for the checks below to run meanwhile.
    delay.IsRandom = false;
    guard.SetLoginDelay(delay);
    // Drops carol's record, so that the record the loop waits for can only be dave's.
    guard.Reset();
    std::thread sleeper([&] { guard.CanLogin("dave", false, "10.0.0.1", 25); });
    // The record appears before the sleep starts, so seeing it means the other thread is in or
    // about to enter its delay. The loop gives up after 5000 tries instead of hanging.
    for (int i = 0; i < 5000 && guard.UserRecords().empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(guard.UserRecords().size(), 1u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(guard.CanConnect("10.0.0.9", 25));
    EXPECT_TRUE(guard.CanLogin("erin", true, "10.0.0.9", 25));
    EXPECT_LT(MsSince(start), 500);
    // The thread uses the guard by reference, so it must end before the guard goes out of scope.
    sleeper.join();
}

// Guessing is bounded: a user name is locked at one address after LockAfter failures and a
// whole address after AddressLockAfter, the right password included, until the lock period
// has passed; the same user from another address is never slowed. No check sleeps.
TEST(ServerGuard, LocksBoundGuessingPerUserAndAddressAndRunOut) {
    TqnServerGuard guard;
    std::uint32_t now = 1000;
    guard.SetClock([&] { return now; });
    TqnGuardLoginDelay settings;
    settings.IsRandom = false;
    settings.Increment = 1000;
    settings.MaxDelay = 2500;
    settings.LockAfter = 3;
    settings.AddressLockAfter = 5;
    settings.LockPeriod = 60000;
    guard.SetLoginDelay(settings);
    std::vector<std::string> locks;
    guard.OnLockLogin = [&](TqnServerGuard*, const std::string& AUser, const std::string& AIP, int, std::uint32_t) {
        locks.push_back(AUser + "@" + AIP);
    };
    struct Step {
        const char* User;
        const char* IP;
        bool Right;
        bool Allowed;
        int Delay;
        bool Locked;
    };
    // The steps build on each other, so their order matters. Alice's third failure would cost 3000
    // ms but is capped at 2500. Bob's first failure is the fourth from the address: his own share
    // would be 1000, the address's 4000, and the larger one is capped at 2500. Bob's success just
    // before did not reset the address count.
    const Step steps[] = {
        {"alice", "10.0.0.1", false, false, 1000, false},
        {"alice", "10.0.0.1", false, false, 2000, false},
        {"alice", "10.0.0.1", false, false, 2500, false},  // capped; the third failure locks
        {"alice", "10.0.0.1", true, false, 1000, true},    // the right password waits for the lock
        {"alice", "10.0.0.2", true, true, 0, false},       // another address is not slowed
        {"bob", "10.0.0.1", true, true, 0, false},
        // The address's own delay grows with every failure from it, whatever the user name.
        {"bob", "10.0.0.1", false, false, 2500, false},
        {"mallory", "10.0.0.1", false, false, 2500, false},  // the fifth failure from .1 locks it
        {"carol", "10.0.0.1", true, false, 1000, true},  // a locked refusal waits one increment
        {"carol", "10.0.0.3", true, true, 0, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.User) + "@" + step.IP);
        const TqnGuardLoginVerdict verdict = guard.CheckLogin(step.User, step.Right, step.IP, 25);
        EXPECT_EQ(verdict.Allowed, step.Allowed);
        EXPECT_EQ(verdict.DelayMs, step.Delay);
        // The failure that sets off a lock is still reported as not locked; only the attempts
        // after it are.
        EXPECT_EQ(verdict.Locked, step.Locked);
    }
    EXPECT_EQ(locks, (std::vector<std::string>{"alice@10.0.0.1", "@10.0.0.1"}));
    ASSERT_EQ(guard.AddressRecords().size(), 1u);
    // Three failures by alice, one by bob and one by mallory. The attempts refused by a lock are
    // not added.
    EXPECT_EQ(guard.AddressRecords()[0].Count, 5);

    // Refused attempts during a lock do not prolong it; once it has run out, all is forgotten.
    now += 59999;
    // The locks were set at 1000 and last 60000, so at 60999 they still hold and one millisecond
    // later they are over.
    EXPECT_TRUE(guard.CheckLogin("alice", true, "10.0.0.1", 25).Locked);
    now += 1;
    const TqnGuardLoginVerdict after = guard.CheckLogin("alice", true, "10.0.0.1", 25);
    EXPECT_TRUE(after.Allowed);
    EXPECT_EQ(after.DelayMs, 0);
    // Alice's success alone could not empty this list, as bob and mallory failed too: their
    // records went because the period had passed.
    EXPECT_TRUE(guard.UserRecords().empty());
    EXPECT_TRUE(guard.AddressRecords().empty());
}

// Without locks the records follow the original rules: they never run out, and a handled
// delay is the delay, with no address part on top.
TEST(ServerGuard, WithoutLocksRecordsStayAndTheHandlerDecidesTheDelay) {
    TqnServerGuard guard;
    std::uint32_t now = 5;
    guard.SetClock([&] { return now; });
    TqnGuardLoginDelay settings;
    settings.IsRandom = false;
    guard.SetLoginDelay(settings);
    for (int expected : {1000, 2000, 3000}) EXPECT_EQ(guard.CheckLogin("bob", false, "10.0.0.1", 25).DelayMs, expected);
    // A hundred hours, 360000000 ms, still fits in 32 bits. The next delay is 4000, so the three
    // earlier failures still count.
    now += 100u * 60u * 60u * 1000u;
    EXPECT_EQ(guard.CheckLogin("bob", false, "10.0.0.1", 25).DelayMs, 4000);
    EXPECT_EQ(guard.UserRecords().at(0).Count, 4);
    guard.OnGetDelay = [](TqnServerGuard*, TqnGuardUserInfo*, int& ADelay, bool& Handled) {
        ADelay = 7;
        Handled = true;
    };
    // Turns on counting per address, so that an address delay could apply; the result must still
    // be exactly the handler's 7.
    settings.AddressLockAfter = 100;
    guard.SetLoginDelay(settings);
    EXPECT_EQ(guard.CheckLogin("bob", false, "10.0.0.1", 25).DelayMs, 7);
}

// A holder of the link can find out that the guard is gone by testing its pointer for null, where
// a plain pointer to the guard would dangle.
TEST(ServerGuard, DestructionLetsGoOfItsLink) {
    std::shared_ptr<TqnServerGuardLink> link;
    {
        TqnServerGuard guard;
        link = guard.Link();
        EXPECT_EQ(link->Guard, &guard);
        EXPECT_EQ(guard.Link(), link);  // one link for every holder
    }
    EXPECT_EQ(link->Guard, nullptr);  // the holder outlives the guard
}

TEST(ServerGuard, HandlersMayCallBackIntoTheGuard) {
    // Every event runs with the guard's lock free: a handler that reads or resets the guard
    // must neither deadlock nor see a record half made.
    TqnServerGuard guard;
    // Collects the record counts seen from inside the handlers, in order: the new connection, the
    // new user, then the delay request. Each must be 1, meaning the record is already stored when
    // its handler runs.
    std::vector<std::size_t> seen;
    guard.OnAddConnection = [&](TqnServerGuard* ASender, const std::string&, int, std::uint32_t) {
        seen.push_back(ASender->ConnectionRecords().size());
    };
    guard.OnAllowConnection = [&](TqnServerGuard* ASender, const std::string&, int, std::uint32_t) {
        // Lowering the limit keeps the existing count, so the second connection makes 2 against a
        // limit of 1 and is refused.
        ASender->SetConnectionLimit({1, 60000});
    };
    guard.OnBlockConnection = [&](TqnServerGuard* ASender, const std::string&, int, std::uint32_t) { ASender->Reset(); };
    guard.OnAddUser = [&](TqnServerGuard* ASender, const std::string&, const std::string&, int, std::uint32_t) {
        seen.push_back(ASender->UserRecords().size());
    };
    guard.OnGetDelay = [&](TqnServerGuard* ASender, TqnGuardUserInfo* AUser, int& ADelay, bool& Handled) {
        EXPECT_EQ(AUser->UserName, "frank");
        seen.push_back(ASender->UserRecords().size());
        ADelay = 0;
        Handled = true;
    };
    EXPECT_TRUE(guard.CanConnect("10.0.0.1", 25));
    EXPECT_FALSE(guard.CanConnect("10.0.0.1", 25));  // the new limit of 1, then the handler's reset
    EXPECT_TRUE(guard.ConnectionRecords().empty());
    EXPECT_FALSE(guard.CanLogin("frank", false, "10.0.0.1", 25));
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 1, 1}));
    // The delay chosen by the handler is written back to the stored record.
    EXPECT_EQ(guard.UserRecords().at(0).LastDelay, 0);
}
