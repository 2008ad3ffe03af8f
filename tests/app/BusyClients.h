#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "SmtpTestSupport.h"

namespace qn::apptest {

// Clients that greet and then send NOOP after NOOP until the server closes them, counting the
// answers they get; the operator stops the server meanwhile. Each stops asking after
// kMaxNoops answers and waits for the close, so that the log of a fast machine stays below
// the window's line cap (which would drop the start lines the checks look at).
class BusyClients {
public:
    static constexpr int kMaxNoops = 200;

    BusyClients(int APort, int ACount) {
        for (int i = 0; i < ACount; ++i)
            FThreads.emplace_back([this, APort, i] {
                smtptest::LineClient client;
                if (!client.Connect(APort)) return;
                client.ReadReply();
                ++FGreeted;
                client.SendLine("EHLO client" + std::to_string(i) + ".test");
                client.ReadReply();
                for (int n = 0; n < kMaxNoops; ++n) {
                    if (!client.SendLine("NOOP") || client.ReadReply() != std::vector<std::string>{"250 OK"}) return;
                    ++FAnswered;
                }
                client.WaitForClose(60000);
            });
    }
    ~BusyClients() { Join(); }

    int Answered() const { return FAnswered; }
    // Clients the server has greeted: on a loaded machine the first ones may have had many
    // answers before the last one connects.
    int Greeted() const { return FGreeted; }
    // Enough answers, and every client in.
    bool Busy(int AAnswers) const { return FGreeted == static_cast<int>(FThreads.size()) && FAnswered >= AAnswers; }
    void Join() {
        for (auto& thread : FThreads)
            if (thread.joinable()) thread.join();
    }

private:
    std::atomic<int> FAnswered{0};
    std::atomic<int> FGreeted{0};
    std::vector<std::thread> FThreads;
};

// The log of a BusyClients run that Stop ended: the start lines, then only whole lines of the
// known kinds, every client's arrival, at least as many NOOP commands and replies as the
// clients saw answered, no close line (Stop closed them all), and "Stop Server" last.
inline void ExpectBusyLog(const std::vector<std::string>& ALines, int AClients, int AAnswered) {
    ASSERT_GE(ALines.size(), 3u);
    EXPECT_EQ(ALines[0], "==================");
    EXPECT_EQ(ALines[1], "Start Server");
    EXPECT_EQ(ALines.back(), "Stop Server");
    const std::regex whole(
        "Accept Connection\\. Host: 127\\.0\\.0\\.1|Command: EHLO client[0-9]+\\.test|Command: NOOP |"
        "Reply: 220 .*|Reply: 250 .*");
    int accepted = 0, noops = 0, noopReplies = 0;
    for (std::size_t i = 2; i + 1 < ALines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(ALines[i], whole)) << "torn or unexpected line: " << ALines[i];
        accepted += ALines[i].starts_with("Accept Connection");
        noops += ALines[i] == "Command: NOOP ";
        noopReplies += ALines[i] == "Reply: 250 OK";
    }
    EXPECT_EQ(accepted, AClients);
    EXPECT_GE(noops, AAnswered);
    EXPECT_GE(noopReplies, AAnswered);
}

}  // namespace qn::apptest
