// qnsmtpd's log writer: every line arrives whole and in order, lines that pile up while a write
// is under way go out together, and a stuck or broken output never loses order or hangs a caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/LogWriter.h"

namespace qn::apptest {
namespace {

// Records every block; while Hold is set the first call waits for Release.
class TqnRecordingSink {
public:
    bool Write(std::string_view ABlock) {
        std::unique_lock lock(FLock);
        FBlocks.emplace_back(ABlock);
        FEntered = true;
        FChanged.notify_all();
        FChanged.wait(lock, [this] { return !FHold; });
        return !FFail;
    }
    void Hold() {
        std::lock_guard lock(FLock);
        FHold = true;
    }
    void WaitEntered() {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [this] { return FEntered; });
    }
    void Release() {
        std::lock_guard lock(FLock);
        FHold = false;
        FChanged.notify_all();
    }
    void Fail() {
        std::lock_guard lock(FLock);
        FFail = true;
    }
    std::vector<std::string> Blocks() {
        std::lock_guard lock(FLock);
        return FBlocks;
    }
    std::string Text() {
        std::string all;
        for (const auto& block : Blocks()) all += block;
        return all;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FBlocks;
    bool FHold = false;
    bool FEntered = false;
    bool FFail = false;
};

std::vector<std::string> Lines(const std::string& AText) {
    std::vector<std::string> lines;
    std::istringstream in(AText);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LogWriter, LinesFromManyThreadsArriveWholeAndInOrder) {
    TqnRecordingSink sink;
    constexpr int cThreads = 8, cLines = 2000;
    {
        TqnLogWriter writer([&](std::string_view ABlock) { return sink.Write(ABlock); }, std::chrono::milliseconds(1), 4096);
        std::vector<std::thread> threads;
        for (int t = 0; t < cThreads; ++t) {
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < cLines; ++i)
                    writer.WriteLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                     std::string(static_cast<std::size_t>(i % 97), 'x'));
            });
        }
        for (auto& thread : threads) thread.join();
    }  // the destructor writes what is left
    std::vector<int> next(cThreads, 0);
    std::size_t largest = 0;
    for (const auto& block : sink.Blocks()) {
        ASSERT_EQ(block.back(), '\n');
        largest = std::max(largest, block.size());
    }
    const auto lines = Lines(sink.Text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(cThreads * cLines));
    for (const auto& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < cThreads);
        EXPECT_EQ(i, next[t]++) << line;
        EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                            std::string(static_cast<std::size_t>(i % 97), 'x'));
    }
    // The bound holds: one block is at most the bound plus the line that crossed it.
    EXPECT_LE(largest, 4096u + 200u);
}

TEST(LogWriter, TheFirstLineGoesAtOnceAndABusySpellGoesInOneBlock) {
    TqnRecordingSink sink;
    // No write is ever due by the clock here: only the first line and Flush send anything.
    TqnLogWriter writer([&](std::string_view ABlock) { return sink.Write(ABlock); }, std::chrono::hours(1));
    writer.WriteLine("first");
    sink.WaitEntered();
    for (int i = 0; i < 100; ++i) writer.WriteLine("queued " + std::to_string(i));
    EXPECT_EQ(sink.Blocks().size(), 1u);
    writer.Flush();
    const auto blocks = sink.Blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], "first\n");
    EXPECT_EQ(Lines(blocks[1]).size(), 100u);
    EXPECT_EQ(Lines(blocks[1]).back(), "queued 99");
}

TEST(LogWriter, AStuckOutputHoldsCallersOnlyAtTheBound) {
    TqnRecordingSink sink;
    sink.Hold();
    TqnLogWriter writer([&](std::string_view ABlock) { return sink.Write(ABlock); }, std::chrono::milliseconds(1),
                        1000);
    writer.WriteLine("first");
    sink.WaitEntered();
    // Below the bound the callers go on while the output is stuck.
    for (int i = 0; i < 50; ++i) writer.WriteLine("queued " + std::to_string(i));
    std::atomic<bool> done{false};
    std::thread filler([&] {
        for (int i = 50; i < 500; ++i) writer.WriteLine("queued " + std::to_string(i));
        done = true;
    });
    sink.Release();
    filler.join();
    EXPECT_TRUE(done);
    writer.Flush();
    const auto lines = Lines(sink.Text());
    ASSERT_EQ(lines.size(), 501u);
    EXPECT_EQ(lines.back(), "queued 499");
    for (const auto& block : sink.Blocks()) EXPECT_LE(block.size(), 1000u + 20u);
}

TEST(LogWriter, ABrokenOutputDiscardsLaterLinesWithoutHanging) {
    TqnRecordingSink sink;
    sink.Fail();
    TqnLogWriter writer([&](std::string_view ABlock) { return sink.Write(ABlock); }, std::chrono::milliseconds(20), 16);
    writer.WriteLine("lost on a closed pipe");
    writer.Flush();
    for (int i = 0; i < 1000; ++i) writer.WriteLine("discarded " + std::to_string(i));
    writer.Flush();
    ASSERT_EQ(sink.Blocks().size(), 1u);
    EXPECT_EQ(sink.Blocks()[0], "lost on a closed pipe\n");
}

TEST(LogWriter, DescriptorSinkWritesEveryByteToAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string expected;
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    });
    {
        TqnLogWriter writer(TqnLogWriter::DescriptorSink(fds[1]));
        // More than a pipe holds, so writes come back short or block part-way.
        for (int i = 0; i < 3000; ++i) {
            const std::string line = "line " + std::to_string(i) + std::string(40, 'y');
            expected += line + "\n";
            writer.WriteLine(line);
        }
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace qn::apptest
