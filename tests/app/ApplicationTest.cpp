// The application core in-process: log lines under load and while stopping, and the queue that
// carries them to a window.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BusyClients.h"
#include "SmtpTestSupport.h"
#include "app/LogQueue.h"
#include "app/SmtpApplication.h"

namespace qn::apptest {
namespace {

using smtptest::TempDir;

class CollectedLog {
public:
    TqnSmtpApplication::TqnLogSink Sink() {
        return [this](const std::string& ALine) {
            std::lock_guard lock(FLock);
            FLines.push_back(ALine);
        };
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(FLock);
        return FLines;
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FLines;
};

TqnAppSettings PlainSettings(const TempDir& ADir, int APort) {
    TqnAppSettings settings;
    settings.Port = APort;
    settings.UseTLS = TqnServerTlsMode::stNone;
    settings.MailBoxDir = ADir / "mailbox";
    settings.RelayDir = ADir / "mailbox/RelayQueue";
    settings.HostName = "mx.test";
    return settings;
}

// 20 clients keep commands going while the operator stops the server: every line is whole,
// none that a client saw answered is missing, "Stop Server" comes last and the connections
// Stop closes are not logged.
TEST(Application, StopUnderTwentyLoggingClients) {
    TempDir dir;
    CollectedLog log;
    TqnSmtpApplication application(log.Sink());
    application.Start(PlainSettings(dir, smtptest::FindFreePort()));
    const int port = application.Server().Port();

    constexpr int kClients = 20;
    BusyClients clients(port, kClients);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!clients.Busy(20 * kClients) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    application.Stop();
    clients.Join();
    ASSERT_GE(clients.Answered(), 20 * kClients);
    ExpectBusyLog(log.Lines(), kClients, clients.Answered());
}

// Lines arrive in push order; a reader that falls behind keeps the newest; only the push
// into an empty queue asks for a wake-up.
TEST(LogQueue, KeepsOrderAndNewestAndWakesOncePerBatch) {
    TqnLogQueue queue(3);
    EXPECT_TRUE(queue.Push("a"));
    EXPECT_FALSE(queue.Push("b"));
    EXPECT_EQ(queue.TakeAll(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(queue.TakeAll().empty());
    for (const char* line : {"1", "2", "3", "4", "5"}) queue.Push(line);
    EXPECT_EQ(queue.TakeAll(), (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_TRUE(queue.Push("next"));

    // Many writers: each writer's lines stay in its own order.
    TqnLogQueue shared(100000);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 1000; ++i) shared.Push(std::to_string(w) + ":" + std::to_string(i));
        });
    std::vector<std::string> taken;
    while (taken.size() < 4000) {
        auto batch = shared.TakeAll();
        taken.insert(taken.end(), batch.begin(), batch.end());
    }
    for (auto& writer : writers) writer.join();
    int next[4] = {0, 0, 0, 0};
    for (const auto& line : taken) {
        const int w = line[0] - '0';
        EXPECT_EQ(line.substr(2), std::to_string(next[w]++));
    }
}

}  // namespace
}  // namespace qn::apptest
