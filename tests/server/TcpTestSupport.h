/*
 * Supplies the helpers that socket server tests build on: bounded polling, a loopback client, an
 * event log and an echo server. A test drives the server through the client, while the server's
 * handlers append strings to a mutex-guarded log that the test thread waits on. Optional counters,
 * shared between the test and the connection objects, record how many were created and destroyed.
 * Waits take a time-out, so an event that never comes shows up as a false result.
 */
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/TcpServer.h"
#include "support/LoopbackSocket.h"
#include "support/ServerOnFreePort.h"

namespace qn::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the system time don't distort it. Fractions are cut off:
// 1.9 ms gives 1.
inline long long MsSince(Clock::time_point AStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - AStart).count();
}

// Polls a condition for a bounded time.
inline bool Eventually(const std::function<bool()>& ACondition, std::chrono::milliseconds ATimeout = 5s) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // time-out. A condition that itself blocks is not interrupted.
    const auto deadline = Clock::now() + ATimeout;
    while (!ACondition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Raises only the soft limit, and no further than the hard one: with soft 1024, hard 4096 and
// 10000 wanted, the result is 4096. A soft limit that is already high enough is left alone.
inline void RaiseOpenFileLimit(rlim_t AWanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= AWanted) return;
    limit.rlim_cur = std::min(AWanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A blocking loopback client whose every wait is bounded.
class TestClient {
public:
    TestClient() = default;
    // The object owns its descriptor; a copy would close the same number a second time.
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    ~TestClient() { Close(); }

    bool Connect(int APort, bool AIpV6 = false, int AReceiveBuffer = 0) {
        Close();
        FFd = ConnectLoopback(APort, {.IpV6 = AIpV6, .ReceiveBuffer = AReceiveBuffer});
        return FFd >= 0;
    }

    bool Send(const std::string& AData) {
        size_t sent = 0;
        while (sent < AData.size()) {
            // send may accept only part of the data, so the loop continues from the first unsent
            // byte. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            auto r = ::send(FFd, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
            if (r <= 0) return false;
            sent += static_cast<size_t>(r);
        }
        return true;
    }

    // Reads until the received text contains AText; false on time-out or close.
    bool ReadUntil(const std::string& AText, std::chrono::milliseconds ATimeout = 5s) {
        auto deadline = Clock::now() + ATimeout;
        // Searches everything received so far, so text that came with an earlier read matches at
        // once, without touching the socket.
        while (Received.find(AText) == std::string::npos) {
            if (!ReadSome(deadline)) return false;
        }
        return true;
    }

    // Waits for the server to close; true when the end of the stream arrived in time.
    bool WaitClosed(std::chrono::milliseconds ATimeout = 5s) {
        auto deadline = Clock::now() + ATimeout;
        // Data that still arrives is appended to Received. The loop ends on time-out as well as on
        // close, and FEof tells the two apart.
        while (ReadSome(deadline)) {
        }
        return FEof;
    }

    void ShutdownWrite() { ::shutdown(FFd, SHUT_WR); }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        // Marks the descriptor as gone, so a repeated Close or the destructor can't close a number
        // the system has since given to another file.
        FFd = -1;
    }
    int Fd() const { return FFd; }
    bool Eof() const { return FEof; }

    // Accumulates all the data read; no method here clears it.
    std::string Received;

private:
    bool ReadSome(Clock::time_point ADeadline) {
        if (FEof || FFd < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - Clock::now()).count();
        // Also keeps a negative value from poll, which would take it as an unlimited wait.
        if (left <= 0) return false;
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[65536];
        auto r = ::recv(FFd, buffer, sizeof buffer, 0);
        // Zero is an orderly close; a negative result, such as a connection reset, is also treated
        // as the end of the stream.
        if (r <= 0) {
            FEof = true;
            return false;
        }
        Received.append(buffer, static_cast<size_t>(r));
        return true;
    }

    int FFd = -1;
    bool FEof = false;
};

// Thread-safe list of event names with bounded waits.
class EventRecorder {
public:
    void Add(const std::string& AEntry) {
        {
            std::lock_guard l(FLock);
            FEntries.push_back(AEntry);
        }
        // Notifies after the lock is released, so a woken waiter can take it straight away.
        FSignal.notify_all();
    }
    std::vector<std::string> Entries() const {
        std::lock_guard l(FLock);
        return FEntries;
    }
    size_t Count(const std::string& AEntry) const {
        std::lock_guard l(FLock);
        size_t n = 0;
        for (auto& e : FEntries) n += e == AEntry;
        return n;
    }
    // ACondition runs with FLock held, so it must use the list it is given: calling Entries or
    // Count on the same recorder would lock the mutex twice.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& ACondition,
                 std::chrono::milliseconds ATimeout = 5s) {
        std::unique_lock l(FLock);
        return FSignal.wait_for(l, ATimeout, [&] { return ACondition(FEntries); });
    }
    bool WaitForCount(const std::string& AEntry, size_t ACount, std::chrono::milliseconds ATimeout = 5s) {
        return WaitFor(
            [&](const std::vector<std::string>& AEntries) {
                size_t n = 0;
                for (auto& e : AEntries) n += e == AEntry;
                // At least ACount entries are enough, so three matches satisfy a wait for two.
                return n >= ACount;
            },
            ATimeout);
    }

private:
    mutable std::mutex FLock;
    std::condition_variable FSignal;
    std::vector<std::string> FEntries;
};

// Counts connection objects, to prove none leaks.
struct ConnectionCounters {
    std::atomic<int> Created{0};
    std::atomic<int> Destroyed{0};
    std::atomic<int> WouldBlocks{0};  // WriteData calls that left output pending
};

// Updates the shared counters from its constructor, destructor and writes. It doesn't own them, so
// they must outlive every connection that points to them.
class CountedConnection : public TqnUserConnection {
public:
    explicit CountedConnection(ConnectionCounters* ACounters) : FCounters(ACounters) { ++FCounters->Created; }
    ~CountedConnection() override { ++FCounters->Destroyed; }

    bool WriteData(TqnStream* AData) override {
        bool result = TqnUserConnection::WriteData(AData);
        if (!result) ++FCounters->WouldBlocks;
        return result;
    }

private:
    ConnectionCounters* FCounters;
};

// A test class deriving from it stops the server in its own destructor, like any server class.
// Echoes what it reads and records its events ("start", "accept", "read:<data>", "close",
// "error:<code>:<message>", "stop").
class EchoServer : public TqnTcpServer {
public:
    EchoServer() { SetSessionTimeOut(0); }
    // While this body runs, virtual calls still reach the overrides below and Events still exists;
    // in the base destructor neither would hold.
    ~EchoServer() override { Stop(); }

    void DoReadConnection(const TqnUserConnectionPtr& AConnection, TqnStream* AData) override {
        TqnTcpServer::DoReadConnection(AConnection, AData);
        // The cast is unchecked, so AData must really be a TqnMemoryStream.
        auto* memory = static_cast<TqnMemoryStream*>(AData);
        // Recorded before the echo is written, so a test can see this event before the client has
        // its reply.
        Events.Add("read:" + memory->ToString());
        if (Echo) {
            // Rewinds so that the echo starts at the first byte.
            AData->SetPosition(0);
            AConnection->WriteData(AData);
        }
    }
    void DoAcceptConnection(const TqnUserConnectionPtr& AConnection, bool& Handled) override {
        TqnTcpServer::DoAcceptConnection(AConnection, Handled);
        Events.Add("accept");
    }
    void DoCloseConnection(const TqnUserConnectionPtr& AConnection) override {
        TqnTcpServer::DoCloseConnection(AConnection);
        Events.Add("close");
    }
    void DoServerError(const TqnUserConnectionPtr& AConnection, const std::exception& E) override {
        TqnTcpServer::DoServerError(AConnection, E);
        // Exceptions of other types get the number 0, and the entry also tells whether a
        // connection was involved: a std::runtime_error("boom") without one gives
        // "error:none:0:boom".
        auto* error = dynamic_cast<const EqnException*>(&E);
        Events.Add(std::string("error:") + (AConnection ? "conn:" : "none:") +
                   std::to_string(error ? error->ErrorNumber() : 0) + ":" + E.what());
    }
    void DoStart() override {
        TqnTcpServer::DoStart();
        Events.Add("start");
    }
    void DoStop() override {
        TqnTcpServer::DoStop();
        Events.Add("stop");
    }
    TqnUserConnectionPtr CreateDefaultConnection() override {
        // Counting is optional. Counters is looked at for each new connection, so set it before
        // the first one is created.
        if (!Counters) return TqnTcpServer::CreateDefaultConnection();
        return std::make_shared<CountedConnection>(Counters);
    }

    bool Echo = true;
    ConnectionCounters* Counters = nullptr;
    EventRecorder Events;
};

}  // namespace qn::test
