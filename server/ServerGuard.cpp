#include "server/ServerGuard.h"

#include <algorithm>
#include <chrono>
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

bool TqnServerGuard::IsBlackListed(const std::string& AIP, int APort, std::uint32_t ATime) {
    if (!ContainsText(FBlackIPList, AIP) && !ContainsText(FBlackIPList, MakeWildcard(AIP))) return false;
    if (OnBlockConnection) OnBlockConnection(this, AIP, APort, ATime);
    return true;
}

bool TqnServerGuard::IsWhiteListed(const std::string& AIP, int APort, std::uint32_t ATime) {
    if (!ContainsText(FWhiteIPList, AIP) && !ContainsText(FWhiteIPList, MakeWildcard(AIP))) return false;
    if (OnAllowConnection) OnAllowConnection(this, AIP, APort, ATime);
    return true;
}

bool TqnServerGuard::CanConnect(const std::string& AIP, int APort) {
    std::lock_guard lock(FGuardLock);
    if (!FEnableConnectCheck) return true;
    const std::uint32_t now = Now();

    bool allowed = false, handled = false;
    if (OnCanConnect) OnCanConnect(this, AIP, APort, now, allowed, handled);
    if (handled) return allowed;

    if (AIP.empty()) {
        if (OnBlockConnection) OnBlockConnection(this, AIP, APort, now);
        return false;
    }
    if (IsBlackListed(AIP, APort, now)) return false;
    if (IsWhiteListed(AIP, APort, now)) return true;
    if (FAllowWhiteListOnly) return false;

    // Windows are fixed: a record expires Period ms after it was made, at the first check
    // of any address after that. Handlers run between steps, so indexes are re-checked.
    for (std::size_t i = FConnectionRecords.size(); i-- > 0;) {
        if (i >= FConnectionRecords.size()) continue;
        const auto age = static_cast<std::int32_t>(now - FConnectionRecords[i].Time);
        if (age >= FConnectionLimit.Period) {
            FConnectionRecords.erase(FConnectionRecords.begin() + static_cast<std::ptrdiff_t>(i));
            if (OnRemoveConnection) OnRemoveConnection(this, AIP, APort, now);
        }
    }
    auto findRecord = [&]() -> TqnGuardConnectionInfo* {
        for (auto it = FConnectionRecords.rbegin(); it != FConnectionRecords.rend(); ++it) {
            if (it->IP == AIP) return &*it;
        }
        return nullptr;
    };
    TqnGuardConnectionInfo* record = findRecord();
    if (!record) {
        FConnectionRecords.push_back(TqnGuardConnectionInfo{AIP, APort, now, 0});
        if (OnAddConnection) OnAddConnection(this, AIP, APort, now);
        record = findRecord();
        if (!record) {  // a handler reset the guard meanwhile
            FConnectionRecords.push_back(TqnGuardConnectionInfo{AIP, APort, now, 0});
            record = &FConnectionRecords.back();
        }
    }
    ++record->Count;
    const bool result = record->Count <= FConnectionLimit.Max;
    if (result) {
        if (OnAllowConnection) OnAllowConnection(this, AIP, APort, now);
    } else {
        if (OnBlockConnection) OnBlockConnection(this, AIP, APort, now);
    }
    return result;
}

bool TqnServerGuard::CanLogin(const std::string& AUserName, bool AIsAuthorized, const std::string& AIP, int APort) {
    const TqnGuardLoginVerdict verdict = CheckLogin(AUserName, AIsAuthorized, AIP, APort);
    // Outside the lock: a delayed login holds up only its own thread.
    if (!verdict.Allowed && verdict.DelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(verdict.DelayMs));
    return verdict.Allowed;
}

std::uint32_t TqnServerGuard::Now() const { return FClock ? FClock() : GetTickCount(); }

void TqnServerGuard::SetClock(std::function<std::uint32_t()> AClock) {
    std::lock_guard lock(FGuardLock);
    FClock = std::move(AClock);
}

std::vector<TqnGuardUserInfo> TqnServerGuard::AddressRecords() const {
    std::lock_guard lock(FGuardLock);
    return FAddressRecords;
}

void TqnServerGuard::ExpireLoginRecords(std::uint32_t ANow) {
    const auto period = static_cast<std::uint32_t>(std::max(FLoginDelay.LockPeriod, 0));
    auto stale = [&](const TqnGuardUserInfo& ARecord) { return ANow - ARecord.LastFailureTick >= period; };
    std::erase_if(FUserRecords, stale);
    std::erase_if(FAddressRecords, stale);
}

int TqnServerGuard::NextDelay(int ALastDelay) {
    int delay = 0;
    if (FLoginDelay.IsRandom && FLoginDelay.Min < FLoginDelay.Max)
        delay = std::uniform_int_distribution<int>(FLoginDelay.Min, FLoginDelay.Max - 1)(FRandom);
    if (FLoginDelay.IsIncremental) {
        // In a wide type: delays grow without a limit of their own.
        const long long grown = static_cast<long long>(ALastDelay) + delay + FLoginDelay.Increment;
        delay = static_cast<int>(std::clamp<long long>(grown, 0, 0x7FFFFFFF));
    }
    return delay;
}

int TqnServerGuard::CountAddressFailure(const std::string& AIP, int APort, std::uint32_t ANow,
                                        std::uint32_t AEventTime) {
    auto found = std::find_if(FAddressRecords.begin(), FAddressRecords.end(),
                              [&](const TqnGuardUserInfo& ARecord) { return ARecord.IP == AIP; });
    if (found == FAddressRecords.end()) {
        TqnGuardUserInfo record;
        record.IP = AIP;
        record.Port = APort;
        record.Time = AEventTime;
        FAddressRecords.push_back(record);
        found = FAddressRecords.end() - 1;
    }
    ++found->Count;
    found->LastFailureTick = ANow;
    found->LastDelay = NextDelay(found->LastDelay);
    return found->LastDelay;
}

TqnGuardLoginVerdict TqnServerGuard::CheckLogin(const std::string& AUserName, bool AIsAuthorized,
                                                const std::string& AIP, int APort) {
    TqnGuardLoginVerdict verdict;
    std::lock_guard lock(FGuardLock);
    if (!FEnableLoginCheck) {
        verdict.Allowed = AIsAuthorized;
        return verdict;
    }
    const std::uint32_t tick = Now();
    const std::uint32_t now = tick & 0xFFFFu;

    bool allowed = false, handled = false;
    if (OnCanLogin) OnCanLogin(this, AUserName, AIP, APort, now, allowed, handled);
    if (handled) {
        verdict.Allowed = allowed;
        return verdict;
    }

    if (IsBlackListed(AIP, APort, now)) return verdict;
    if (ContainsText(FLockedUsers, AUserName)) {
        if (OnLockUser) OnLockUser(this, AUserName, AIP, APort, now);
        return verdict;
    }

    auto matches = [&](const TqnGuardUserInfo& ARecord) { return ARecord.UserName == AUserName && ARecord.IP == AIP; };
    const bool locking = FLoginDelay.LockAfter > 0 || FLoginDelay.AddressLockAfter > 0;
    if (locking) {
        ExpireLoginRecords(tick);
        // A lock refuses the right password too: a guesser learns nothing until it is over.
        // Each such refusal waits one increment, so a client that keeps trying only idles.
        const int lockedDelay = std::max(
            0, FLoginDelay.MaxDelay > 0 ? std::min(FLoginDelay.Increment, FLoginDelay.MaxDelay) : FLoginDelay.Increment);
        for (const auto& record : FUserRecords) {
            if (matches(record) && record.Locked) return {false, lockedDelay, true};
        }
        for (const auto& record : FAddressRecords) {
            if (record.IP == AIP && record.Locked) return {false, lockedDelay, true};
        }
    }

    for (std::size_t i = FUserRecords.size(); i-- > 0;) {
        if (i >= FUserRecords.size() || !matches(FUserRecords[i]) || !AIsAuthorized) continue;
        FUserRecords.erase(FUserRecords.begin() + static_cast<std::ptrdiff_t>(i));
        if (OnRemoveUser) OnRemoveUser(this, AUserName, AIP, APort, now);
    }
    if (AIsAuthorized) {
        verdict.Allowed = true;
        return verdict;
    }

    auto findRecord = [&]() -> std::ptrdiff_t {
        for (std::size_t i = FUserRecords.size(); i-- > 0;) {
            if (matches(FUserRecords[i])) return static_cast<std::ptrdiff_t>(i);
        }
        return -1;
    };
    std::ptrdiff_t index = findRecord();
    if (index < 0) {
        TqnGuardUserInfo record;
        record.IP = AIP;
        record.Port = APort;
        record.Time = now;
        record.UserName = AUserName;
        FUserRecords.push_back(record);
        if (OnAddUser) OnAddUser(this, AUserName, AIP, APort, now);
        index = findRecord();
    }
    if (index < 0) return verdict;  // a handler reset the guard meanwhile
    {
        TqnGuardUserInfo& record = FUserRecords[static_cast<std::size_t>(index)];
        ++record.Count;
        record.LastFailureTick = tick;
    }
    handled = false;
    int delay = 0;
    if (OnGetDelay) {
        // The application's answer stands as it is.
        OnGetDelay(this, &FUserRecords[static_cast<std::size_t>(index)], delay, handled);
        if (handled) FUserRecords[static_cast<std::size_t>(index)].LastDelay = delay;
    }
    if (!handled) {
        delay = NextDelay(FUserRecords[static_cast<std::size_t>(index)].LastDelay);
        FUserRecords[static_cast<std::size_t>(index)].LastDelay = delay;
    }
    bool lockUser = false;
    bool lockAddress = false;
    {
        TqnGuardUserInfo& record = FUserRecords[static_cast<std::size_t>(index)];
        if (FLoginDelay.LockAfter > 0 && !record.Locked && record.Count >= FLoginDelay.LockAfter)
            lockUser = record.Locked = true;
    }
    if (FLoginDelay.AddressLockAfter > 0) {
        const int addressDelay = CountAddressFailure(AIP, APort, tick, now);
        if (!handled) delay = std::max(delay, addressDelay);
        auto& address = *std::find_if(FAddressRecords.begin(), FAddressRecords.end(),
                                      [&](const TqnGuardUserInfo& ARecord) { return ARecord.IP == AIP; });
        if (!address.Locked && address.Count >= FLoginDelay.AddressLockAfter) lockAddress = address.Locked = true;
    }
    if (!handled && FLoginDelay.MaxDelay > 0) delay = std::min(delay, FLoginDelay.MaxDelay);
    verdict.DelayMs = std::max(delay, 0);
    if (lockUser && OnLockLogin) OnLockLogin(this, AUserName, AIP, APort, now);
    if (lockAddress && OnLockLogin) OnLockLogin(this, "", AIP, APort, now);
    return verdict;
}

void TqnServerGuard::Reset() {
    std::lock_guard lock(FGuardLock);
    FConnectionRecords.clear();
    FUserRecords.clear();
    FAddressRecords.clear();
}

}  // namespace qn
