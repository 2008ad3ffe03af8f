#include <gtest/gtest.h>

#include <string>

#include "tls/TlsBioQueue.h"

namespace qn {
namespace {

// The engine's view: bytes leave in order however they were cut, an empty queue asks for a
// retry (never end of input), and the memory goes once everything has been read.
TEST(TlsBioQueue, KeepsOrderAcrossPartialReadsAndFreesItsMemoryWhenEmpty) {
    TqnTlsBioQueue queue;
    BIO* bio = queue.NewBio();
    ASSERT_NE(bio, nullptr);
    char buffer[64];

    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
    EXPECT_TRUE(BIO_should_retry(bio));
    EXPECT_TRUE(BIO_should_read(bio));

    const std::string first(100, 'a');
    ASSERT_EQ(BIO_write(bio, first.data(), static_cast<int>(first.size())), 100);
    EXPECT_EQ(BIO_ctrl_pending(bio), 100u);
    ASSERT_EQ(BIO_read(bio, buffer, 60), 60);
    // More arrives behind a part already read.
    queue.Append("bcd", 3);
    EXPECT_EQ(queue.Pending(), 43u);
    std::string rest = "<";
    queue.ReadAll(rest);
    EXPECT_EQ(rest, "<" + std::string(40, 'a') + "bcd");
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_EQ(queue.Capacity(), 0u);

    const std::string big(5000, 'z');
    queue.Append(big.data(), big.size());
    std::string taken;
    while (queue.Pending() > 0) {
        const int n = BIO_read(bio, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        taken.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(taken, big);
    EXPECT_EQ(queue.Capacity(), 0u);
    EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), -1);
    EXPECT_TRUE(BIO_should_retry(bio));
    BIO_free(bio);
}

}  // namespace
}  // namespace qn
