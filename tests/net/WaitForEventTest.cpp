/*
 * Checks a wait that returns true for its first event, false for its second, and throws a timeout
 * error when the time counted from a start tick has run out. Events reset themselves, so every Set
 * serves one wait. The message pump is shared state that the last test installs and has to remove.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/SocketError.h"
#include "net/WaitForEvent.h"
#include "platform/MessagePump.h"
#include "platform/TickCount.h"

namespace qn {
namespace {

// Turns the timeout exception into its number; 0 means that the wait returned normally, whichever
// event ended it.
int TimeoutNumber(TqnAutoResetEvent& AEvent, TqnAutoResetEvent* AOther, bool ANoMessages, int ATimeOut) {
    try {
        WaitForEvent(&AEvent, AOther, GetTickCount(), ANoMessages, ATimeOut);
    } catch (const EqnSocketError& e) {
        return e.ErrorNumber();
    }
    return 0;
}

TEST(WaitForEvent, TimesOutOrSeesTheEvent) {
    TqnAutoResetEvent event, other;
    for (bool noMessages : {true, false}) {
        EXPECT_EQ(TimeoutNumber(event, nullptr, noMessages, 30), cSocketTimeoutError);
        EXPECT_EQ(TimeoutNumber(event, &other, noMessages, 30), cSocketTimeoutError);
        event.Set();
        EXPECT_TRUE(WaitForEvent(&event, nullptr, GetTickCount(), noMessages, 1000));
        event.Set();
        EXPECT_TRUE(WaitForEvent(&event, &other, GetTickCount(), noMessages, 0));  // set already: no wait needed
        event.Set();
        EXPECT_TRUE(WaitForEvent(&event, &other, GetTickCount(), noMessages, -1));
        // The waits above have used up `event`, so only `other` can end this one.
        other.Set();
        EXPECT_FALSE(WaitForEvent(&event, &other, GetTickCount(), noMessages, 1000));
    }
}

TEST(WaitForEvent, SetFromAnotherThreadEndsAnUnlimitedWait) {
    TqnAutoResetEvent event;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event.Set();
    });
    // With a timeout of -1 there is no limit, so the start tick of 0 does not matter.
    EXPECT_TRUE(WaitForEvent(&event, nullptr, 0, true, -1));
    setter.join();
}

TEST(WaitForEvent, PumpRunsWhileWaitingAndCountsFromTheStartTick) {
    std::atomic<int> pumped{0};
    SetMessagePump([&] { ++pumped; });
    TqnAutoResetEvent event;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        event.Set();
    });
    // The way a front end waits: loop until the event ends the wait.
    while (!WaitForEvent(&event, nullptr, 0, false, -1)) {
    }
    setter.join();
    EXPECT_GT(pumped.load(), 0);

    // Messages keep coming, but the time since the start tick has run out.
    const std::uint32_t start = GetTickCount() - 1000;
    int number = 0;
    try {
        // 1000 ms have already passed against the 500 allowed, so the wait fails although it has
        // only just begun.
        WaitForEvent(&event, nullptr, start, false, 500);
    } catch (const EqnSocketError& e) {
        number = e.ErrorNumber();
    }
    EXPECT_EQ(number, cSocketTimeoutError);

    // No messages asked for: the pump stays idle.
    const int before = pumped.load();
    event.Set();
    EXPECT_TRUE(WaitForEvent(&event, nullptr, GetTickCount(), true, 1000));
    EXPECT_EQ(pumped.load(), before);
    // The pump refers to the local `pumped`, so it must be gone before the test returns.
    SetMessagePump(nullptr);
}

}  // namespace
}  // namespace qn
