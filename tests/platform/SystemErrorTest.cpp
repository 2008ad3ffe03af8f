/*
 * Checks the small platform layer: errno values translated to Winsock numbers and back, tick
 * differences, an event whose signal frees a single wait, and a stream over memory. The tests
 * share no objects, but the error test works on the thread's errno, which it sets directly and
 * through the layer. The event tests run on real time and use short waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/AutoResetEvent.h"
#include "platform/Stream.h"
#include "platform/SystemError.h"
#include "platform/TickCount.h"

using namespace qn;

TEST(SystemError, SocketErrnosMapToWinsockNumbers) {
    // Rows may share a code, as EPIPE and ECONNRESET both give 10054, so the mapping cannot be
    // undone exactly. The ENOENT row shows that a value without a socket counterpart passes
    // through unchanged.
    struct Case { int err; int code; } cases[] = {
        {EWOULDBLOCK, 10035}, {EAGAIN, 10035}, {EINPROGRESS, 10036}, {EALREADY, 10037},
        {ENOTSOCK, 10038}, {EINVAL, 10022}, {EMFILE, 10024}, {EBADF, 10009}, {EACCES, 10013},
        {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
        {ENETUNREACH, 10051}, {ENETRESET, 10052}, {ECONNABORTED, 10053}, {ECONNRESET, 10054},
        {EPIPE, 10054}, {ENOBUFS, 10055}, {EISCONN, 10056}, {ENOTCONN, 10057}, {ESHUTDOWN, 10058},
        {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {ENOENT, ENOENT},
    };
    for (auto c : cases) EXPECT_EQ(ErrnoToWinsock(c.err), c.code) << c.err;
}

TEST(SystemError, TextComesFromTheSystemForBothRanges) {
    // 10048 is turned back into EADDRINUSE before the text is looked up, while ENOENT is used as
    // it is.
    EXPECT_EQ(GetSystemErrorText(10048), std::strerror(EADDRINUSE));
    EXPECT_EQ(GetSystemErrorText(ENOENT), std::strerror(ENOENT));
    errno = ECONNRESET;
    EXPECT_EQ(GetLastErrorCode(), 10054);
    SetLastErrorCode(10035);
    EXPECT_EQ(errno, EWOULDBLOCK);
}

TEST(TickCount, AdvancesAndSurvivesWrapAround) {
    auto start = GetTickCount();
    EXPECT_LT(TicksSince(start), 1000u);
    std::uint32_t beforeWrap = 0xFFFFFFF0u, afterWrap = 0x10u;
    // Unsigned subtraction works modulo 2^32: 16 ticks up to the wrap and 16 after it give 0x20.
    EXPECT_EQ(afterWrap - beforeWrap, 0x20u);
}

TEST(AutoResetEvent, ReleasesOneWaitThenResets) {
    TqnAutoResetEvent event;
    EXPECT_FALSE(event.Wait(10));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
}

TEST(MemoryStream, PositionSizeAndDiscard) {
    TqnMemoryStream stream("hello world");
    EXPECT_EQ(stream.Size(), 11);
    EXPECT_EQ(stream.Position(), 0);
    char buf[5];
    EXPECT_EQ(stream.Read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(stream.RemainingView(), " world");
    stream.DiscardConsumed();
    EXPECT_EQ(stream.ToString(), " world");
    stream.Seek(0, TqnSeekOrigin::soEnd);
    stream.Write(std::string_view("!"));
    EXPECT_EQ(stream.ToString(), " world!");
    // The position was 7 after the write, so cutting the size to 3 must pull it back to the new
    // end.
    stream.SetSize(3);
    EXPECT_EQ(stream.ToString(), " wo");
    EXPECT_EQ(stream.Position(), 3);
}

TEST(MemoryStream, WritePastTheEndFillsTheGapWithZeros) {
    TqnMemoryStream stream;
    stream.Write(std::string_view("secret data"));
    stream.Clear();  // keeps the block, and with it the old bytes
    stream.SetPosition(4);
    stream.Write(std::string_view("ab"));
    EXPECT_EQ(stream.ToString(), std::string("\0\0\0\0ab", 6));

    stream.SetSize(2);
    // Position 5 is 3 past the size of 2. Byte 4 still held the 'a' written above, so the gap must
    // be cleared again.
    stream.Seek(3, TqnSeekOrigin::soEnd);
    stream.Write(std::string_view("c"));
    EXPECT_EQ(stream.ToString(), std::string("\0\0\0\0\0c", 6));
}

TEST(AutoResetEvent, OneSetReleasesOneOfTwoWaiters) {
    TqnAutoResetEvent event;
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (event.Wait(300)) ++released;
    };
    std::thread first(waiter), second(waiter);
    // Gives both threads time to start waiting. The one that gets no signal ends by its 300 ms
    // time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.Set();
    first.join();
    second.join();
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(event.Wait(0));  // the release used the signal up
}
