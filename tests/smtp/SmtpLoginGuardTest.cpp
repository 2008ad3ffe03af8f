// A server guard's login delay on a running SMTP server: the refusal is answered by the
// server's timer, what the client pipelined behind it waits for it, and connections waiting
// out their delays take no worker from anyone else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "InProcessServer.h"
#include "SmtpTestSupport.h"
#include "mail/Encoder.h"
#include "platform/TickCount.h"
#include "server/ServerGuard.h"

namespace qn::smtptest {
namespace {

using Lines = std::vector<std::string>;

bool Eventually(const std::function<bool()>& ACondition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ACondition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string PlainLogin(const std::string& AUser, const std::string& APassword) {
    return "AUTH PLAIN " +
           TqnEncoder::EncodeText(std::string(1, '\0') + AUser + std::string(1, '\0') + APassword,
                                  TqnEncodeMethod::cmBase64);
}

TEST(SmtpLoginGuard, DelayedRefusalsHoldTheirInputAndNoWorker) {
    constexpr int kWaiting = 20;
    TqnServerGuard guard;
    TqnGuardLoginDelay settings;
    settings.IsRandom = false;
    settings.Increment = 60000;  // far beyond the test: only the moved clock ends it
    guard.SetLoginDelay(settings);
    guard.SetEnableConnectCheck(false);
    std::atomic<std::uint32_t> offset{0};
    InProcessServer server;
    TqnSmtpServer& smtp = server.Server();
    smtp.SetSaslFlags(TqnServerSaslFlags::All());
    smtp.SetGuard(&guard);
    // Two workers at most: twenty sleeping logins would leave none for anyone else.
    smtp.SetMaxThreadCount(2);
    smtp.SetClock([&] { return GetTickCount() + offset.load(); });
    std::atomic<int> refusals{0};
    smtp.OnSendResponse = [&](auto*, auto*, const std::string&, const std::string& AResponse) {
        if (AResponse.starts_with("535")) ++refusals;
    };
    ASSERT_TRUE(server.Start());

    std::vector<std::unique_ptr<LineClient>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        auto client = std::make_unique<LineClient>();
        ASSERT_TRUE(client->Connect(server.Port()));
        client->ReadReply();
        ASSERT_TRUE(client->SendLine("EHLO client.test"));
        client->ReadReply();
        // One failure per user name, each waiting the same delay; the NOOP behind it must wait
        // for the refusal.
        ASSERT_TRUE(client->Send(PlainLogin("user" + std::to_string(i), "wrong") + "\r\nNOOP\r\n"));
        waiting.push_back(std::move(client));
    }
    ASSERT_TRUE(Eventually([&] { return guard.UserRecords().size() == kWaiting; }));

    // Meanwhile another client's whole session runs at once, its login included.
    const auto start = std::chrono::steady_clock::now();
    LineClient other;
    ASSERT_TRUE(other.Connect(server.Port()));
    other.ReadReply();
    ASSERT_TRUE(other.SendLine("EHLO other.test"));
    other.ReadReply();
    ASSERT_TRUE(other.SendLine(PlainLogin("alice", "secret")));
    EXPECT_EQ(other.ReadReply(), Lines{"235 Authentication successful"});
    ASSERT_TRUE(other.SendLine("QUIT"));
    other.ReadReply();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              2000);

    EXPECT_EQ(refusals.load(), 0) << "a refusal went out before its delay";

    // The clock moves on, again until every refusal has gone (a handler still on its way to
    // the timer when the clock moved first counts from the moved clock).
    ASSERT_TRUE(Eventually([&] {
        offset += 60000;
        smtp.CheckTimeOutsNow();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return refusals.load() == kWaiting;
    }));
    for (auto& client : waiting) {
        EXPECT_EQ(client->ReadReply(), Lines{"535 Authentication failed"});
        EXPECT_EQ(client->ReadReply(), Lines{"250 OK"});
    }
}

}  // namespace
}  // namespace qn::smtptest
