#include "app/web/EventHub.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace qn::web {

// One open event stream. Read runs on the HTTP server's threads, Push and Close on any; FLock
// guards everything below it.
class TqnEventSubscriber : public TqnHttpStream {
public:
    explicit TqnEventSubscriber(bool AClosed) : FClosed(AClosed) { FPending = ": events of qnsmtpd\nretry: 3000\n\n"; }

    long Read(char* ABuffer, std::size_t ASize, const std::function<void()>& AWait) override {
        std::lock_guard lock(FLock);
        if (FOffset < FPending.size()) {
            const std::size_t count = std::min(ASize, FPending.size() - FOffset);
            std::memcpy(ABuffer, FPending.data() + FOffset, count);
            FOffset += count;
            if (FOffset == FPending.size()) {
                FPending.clear();
                FOffset = 0;
            }
            return static_cast<long>(count);
        }
        if (FClosed) return -1;
        // Under the lock, so a Push cannot come between the look and the wait and be missed.
        FWaiting = true;
        AWait();
        return 0;
    }

    void Attach(std::function<void()> AWake) override {
        std::lock_guard lock(FLock);
        FWake = std::move(AWake);
    }

    void Detach() override {
        std::lock_guard lock(FLock);
        FWake = nullptr;
        FClosed = true;
        FWaiting = false;
    }

    // False once the stream is closed (the hub forgets it).
    bool Push(const std::string& AText) {
        std::lock_guard lock(FLock);
        if (FClosed) return false;
        if (FPending.size() - FOffset + AText.size() > TqnEventHub::cMaxBacklog) {
            // The client stopped reading: end its stream rather than buffer without bound.
            FClosed = true;
        } else {
            FPending += AText;
        }
        WakeLocked();
        return !FClosed;
    }

    void Close() {
        std::lock_guard lock(FLock);
        FClosed = true;
        WakeLocked();
    }

private:
    void WakeLocked() {
        if (!FWaiting || !FWake) return;
        FWaiting = false;
        FWake();
    }

    std::mutex FLock;
    std::string FPending;
    std::size_t FOffset = 0;
    bool FWaiting = false;
    bool FClosed;
    std::function<void()> FWake;
};

TqnEventHub::~TqnEventHub() { Close(); }

std::shared_ptr<TqnHttpStream> TqnEventHub::Subscribe() {
    std::lock_guard lock(FLock);
    auto subscriber = std::make_shared<TqnEventSubscriber>(FClosed);
    if (!FClosed) {
        std::erase_if(FSubscribers, [](const auto& AWeak) { return AWeak.expired(); });
        FSubscribers.push_back(subscriber);
    }
    return subscriber;
}

std::vector<std::shared_ptr<TqnEventSubscriber>> TqnEventHub::Live() {
    std::lock_guard lock(FLock);
    std::vector<std::shared_ptr<TqnEventSubscriber>> live;
    for (const auto& weak : FSubscribers)
        if (auto subscriber = weak.lock()) live.push_back(std::move(subscriber));
    return live;
}

void TqnEventHub::Publish(const std::string& AEvent) {
    // The subscribers' locks are taken without the hub's: a wake-up may wait for the HTTP
    // server, whose threads may be subscribing meanwhile.
    for (const auto& subscriber : Live()) subscriber->Push(AEvent);
}

void TqnEventHub::Ping() { Publish(": ping\n\n"); }

void TqnEventHub::Close() {
    std::vector<std::weak_ptr<TqnEventSubscriber>> subscribers;
    {
        std::lock_guard lock(FLock);
        FClosed = true;
        subscribers.swap(FSubscribers);
    }
    for (const auto& weak : subscribers)
        if (auto subscriber = weak.lock()) subscriber->Close();
}

std::string FormatServerSentEvent(const std::string& AType, const std::string& AId, const std::string& AData) {
    std::string text;
    if (!AType.empty()) text += "event: " + AType + "\n";
    if (!AId.empty()) text += "id: " + AId + "\n";
    std::size_t start = 0;
    while (true) {
        const std::size_t end = AData.find('\n', start);
        text += "data: " + AData.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return text + "\n";
}

}  // namespace qn::web
