#include "server/ServerGuard.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <strings.h>
#include <thread>

#include "platform/TickCount.h"

namespace qn {
namespace {

bool ContainsText(const std::vector<std::string>& AList, const std::string& AText) {
    return std::any_of(AList.begin(), AList.end(), [&](const std::string& ALine) {
        return ALine.size() == AText.size() && strcasecmp(ALine.c_str(), AText.c_str()) == 0;
    });
}

}  // namespace

TqnServerGuard::TqnServerGuard()
    : FRandom(static_cast<std::mt19937::result_type>(std::chrono::steady_clock::now().time_since_epoch().count())),
      FLink(std::make_shared<TqnServerGuardLink>()) {
    FLink->Guard = this;
}

TqnServerGuard::~TqnServerGuard() {
    std::unique_lock lock(FLink->Lock);
    FLink->Guard = nullptr;
}

#define QN_GUARD_PROPERTY(Type, Name)                  \
    Type TqnServerGuard::Name() const {                \
        std::lock_guard lock(FGuardLock);              \
        return F##Name;                                \
    }                                                  \
    void TqnServerGuard::Set##Name(const Type& AValue) { \
        std::lock_guard lock(FGuardLock);              \
        F##Name = AValue;                              \
    }

QN_GUARD_PROPERTY(TqnGuardConnectionLimit, ConnectionLimit)
QN_GUARD_PROPERTY(TqnGuardLoginDelay, LoginDelay)
QN_GUARD_PROPERTY(std::vector<std::string>, WhiteIPList)
QN_GUARD_PROPERTY(std::vector<std::string>, BlackIPList)
QN_GUARD_PROPERTY(std::vector<std::string>, LockedUsers)
#undef QN_GUARD_PROPERTY

#define QN_GUARD_FLAG(Name)                    \
    bool TqnServerGuard::Name() const {        \
        std::lock_guard lock(FGuardLock);      \
        return F##Name;                        \
    }                                          \
    void TqnServerGuard::Set##Name(bool AValue) { \
        std::lock_guard lock(FGuardLock);      \
        F##Name = AValue;                      \
    }

QN_GUARD_FLAG(AllowWhiteListOnly)
QN_GUARD_FLAG(EnableConnectCheck)
QN_GUARD_FLAG(EnableLoginCheck)
#undef QN_GUARD_FLAG

std::vector<TqnGuardConnectionInfo> TqnServerGuard::ConnectionRecords() const {
    std::lock_guard lock(FGuardLock);
    return FConnectionRecords;
}

std::vector<TqnGuardUserInfo> TqnServerGuard::UserRecords() const {
    std::lock_guard lock(FGuardLock);
    return FUserRecords;
}

std::string TqnServerGuard::MakeWildcard(const std::string& AIP) {
    auto dot = AIP.rfind('.');
    if (dot == std::string::npos) return AIP;
    return AIP.substr(0, dot) + ".*";
}

bool TqnServerGuard::IsBlackListed(const std::string& AIP, int APort, std::uint32_t ATime, TqnRaised& ARaised) {
    if (!ContainsText(FBlackIPList, AIP) && !ContainsText(FBlackIPList, MakeWildcard(AIP))) return false;
    ARaised.Connection(OnBlockConnection, AIP, APort, ATime);
    return true;
}

bool TqnServerGuard::IsWhiteListed(const std::string& AIP, int APort, std::uint32_t ATime, TqnRaised& ARaised) {
    if (!ContainsText(FWhiteIPList, AIP) && !ContainsText(FWhiteIPList, MakeWildcard(AIP))) return false;
    ARaised.Connection(OnAllowConnection, AIP, APort, ATime);
    return true;
}

void TqnServerGuard::TqnRaised::Connection(const TqnGuardConnectionEvent& AEvent, const std::string& AIP, int APort,
                                           std::uint32_t ATime) {
    if (AEvent) FCalls.push_back([&AEvent, this, AIP, APort, ATime] { AEvent(FGuard, AIP, APort, ATime); });
}

void TqnServerGuard::TqnRaised::User(const TqnGuardUserEvent& AEvent, const std::string& AUserName,
                                     const std::string& AIP, int APort, std::uint32_t ATime) {
    if (AEvent) {
        FCalls.push_back([&AEvent, this, AUserName, AIP, APort, ATime] { AEvent(FGuard, AUserName, AIP, APort, ATime); });
    }
}

void TqnServerGuard::TqnRaised::Raise() {
    for (auto& call : FCalls) call();
    FCalls.clear();
}

bool TqnServerGuard::CanConnect(const std::string& AIP, int APort) {
    if (!EnableConnectCheck()) return true;
    const std::uint32_t now = GetTickCount();

    // Every event runs with the guard's lock free, so a handler may call back into it.
    bool allowed = false, handled = false;
    if (OnCanConnect) OnCanConnect(this, AIP, APort, now, allowed, handled);
    if (handled) return allowed;

    TqnRaised raised(this);
    const bool result = CheckConnection(AIP, APort, now, raised);
    raised.Raise();
    return result;
}

bool TqnServerGuard::CheckConnection(const std::string& AIP, int APort, std::uint32_t ANow, TqnRaised& ARaised) {
    std::lock_guard lock(FGuardLock);
    if (AIP.empty()) {
        ARaised.Connection(OnBlockConnection, AIP, APort, ANow);
        return false;
    }
    if (IsBlackListed(AIP, APort, ANow, ARaised)) return false;
    if (IsWhiteListed(AIP, APort, ANow, ARaised)) return true;
    if (FAllowWhiteListOnly) return false;

    // Windows are fixed: a record expires Period ms after it was made, at the first check
    // of any address after that.
    std::erase_if(FConnectionRecords, [&](const TqnGuardConnectionInfo& ARecord) {
        const auto age = static_cast<std::int32_t>(ANow - ARecord.Time);
        if (age < FConnectionLimit.Period) return false;
        ARaised.Connection(OnRemoveConnection, AIP, APort, ANow);
        return true;
    });
    auto record = std::find_if(FConnectionRecords.rbegin(), FConnectionRecords.rend(),
                               [&](const TqnGuardConnectionInfo& ARecord) { return ARecord.IP == AIP; });
    TqnGuardConnectionInfo* entry = nullptr;
    if (record == FConnectionRecords.rend()) {
        FConnectionRecords.push_back(TqnGuardConnectionInfo{AIP, APort, ANow, 0});
        ARaised.Connection(OnAddConnection, AIP, APort, ANow);
        entry = &FConnectionRecords.back();
    } else {
        entry = &*record;
    }
    ++entry->Count;
    const bool result = entry->Count <= FConnectionLimit.Max;
    ARaised.Connection(result ? OnAllowConnection : OnBlockConnection, AIP, APort, ANow);
    return result;
}

bool TqnServerGuard::CanLogin(const std::string& AUserName, bool AIsAuthorized, const std::string& AIP, int APort) {
    if (!EnableLoginCheck()) return AIsAuthorized;
    const std::uint32_t now = GetTickCount() & 0xFFFFu;

    bool allowed = false, handled = false;
    if (OnCanLogin) OnCanLogin(this, AUserName, AIP, APort, now, allowed, handled);
    if (handled) return allowed;

    TqnRaised raised(this);
    std::optional<TqnGuardUserInfo> failed;
    const bool result = CheckLogin(AUserName, AIsAuthorized, AIP, APort, now, raised, failed);
    raised.Raise();
    if (!failed) return result;
    const int delay = ComputeDelay(*failed);
    // Outside the lock: a delayed login holds up only its own thread.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return false;
}

bool TqnServerGuard::CheckLogin(const std::string& AUserName, bool AIsAuthorized, const std::string& AIP, int APort,
                                std::uint32_t ANow, TqnRaised& ARaised, std::optional<TqnGuardUserInfo>& AFailed) {
    std::lock_guard lock(FGuardLock);
    if (IsBlackListed(AIP, APort, ANow, ARaised)) return false;
    if (ContainsText(FLockedUsers, AUserName)) {
        ARaised.User(OnLockUser, AUserName, AIP, APort, ANow);
        return false;
    }
    auto matches = [&](const TqnGuardUserInfo& ARecord) { return ARecord.UserName == AUserName && ARecord.IP == AIP; };
    if (AIsAuthorized) {
        std::erase_if(FUserRecords, [&](const TqnGuardUserInfo& ARecord) {
            if (!matches(ARecord)) return false;
            ARaised.User(OnRemoveUser, AUserName, AIP, APort, ANow);
            return true;
        });
        return true;
    }
    auto record = std::find_if(FUserRecords.rbegin(), FUserRecords.rend(), matches);
    if (record == FUserRecords.rend()) {
        TqnGuardUserInfo added;
        added.IP = AIP;
        added.Port = APort;
        added.Time = ANow;
        added.UserName = AUserName;
        FUserRecords.push_back(added);
        ARaised.User(OnAddUser, AUserName, AIP, APort, ANow);
        AFailed = FUserRecords.back();
    } else {
        AFailed = *record;
    }
    return false;
}

int TqnServerGuard::ComputeDelay(TqnGuardUserInfo& ARecord) {
    // The handler sees a copy, with the lock free; the delay is stored back afterwards.
    int delay = 0;
    bool handled = false;
    if (OnGetDelay) OnGetDelay(this, &ARecord, delay, handled);
    std::lock_guard lock(FGuardLock);
    if (!handled) {
        delay = 0;
        if (FLoginDelay.IsRandom && FLoginDelay.Min < FLoginDelay.Max) {
            delay = std::uniform_int_distribution<int>(FLoginDelay.Min, FLoginDelay.Max - 1)(FRandom);
        }
        if (FLoginDelay.IsIncremental) delay = ARecord.LastDelay + delay + FLoginDelay.Increment;
    }
    for (auto it = FUserRecords.rbegin(); it != FUserRecords.rend(); ++it) {
        if (it->UserName == ARecord.UserName && it->IP == ARecord.IP) {
            it->LastDelay = delay;
            break;
        }
    }
    return delay;
}

void TqnServerGuard::Reset() {
    std::lock_guard lock(FGuardLock);
    FConnectionRecords.clear();
    FUserRecords.clear();
}

}  // namespace qn
