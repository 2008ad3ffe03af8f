/*
 * Filters connections and logins through a fixed sequence of checks, in which the first decisive
 * one ends the call. CanConnect asks the handler, then the black list, the white list and finally
 * the per-address counter; CanLogin asks the handler, the black list and the locked users before
 * it looks at the login result. Settings and records share one recursive lock, which is held while
 * handlers run. A handler may therefore call back and change the records, so positions in them are
 * looked up or range-checked again after an event.
 */
#include "server/ServerGuard.h"

#include <algorithm>
#include <chrono>
#include <strings.h>
#include <thread>

#include "platform/TickCount.h"

namespace qn {
namespace {

// Compares whole entries without regard to case; an empty list contains nothing.
bool ContainsText(const std::vector<std::string>& AList, const std::string& AText) {
    return std::any_of(AList.begin(), AList.end(), [&](const std::string& ALine) {
        return ALine.size() == AText.size() && strcasecmp(ALine.c_str(), AText.c_str()) == 0;
    });
}

}  // namespace

TqnServerGuard::TqnServerGuard()
    : FRandom(static_cast<std::mt19937::result_type>(std::chrono::steady_clock::now().time_since_epoch().count())),
      FLink(std::make_shared<TqnServerGuardLink>()) {
    // Needs no lock, as nobody else can hold the link yet.
    FLink->Guard = this;
}

TqnServerGuard::~TqnServerGuard() {
    // Waits for running checks, which hold this lock shared. The local lock is released at the end
    // of the body, before the FLink member lets go of the link that contains the mutex.
    std::unique_lock lock(FLink->Lock);
    FLink->Guard = nullptr;
}

// The getter returns a copy made under the lock, so a caller can keep it while another thread sets
// a new value. Setting a value leaves the existing records alone; a new limit or delay applies to
// them from the next check.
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
    // Without a dot the wildcard equals the address, and the second lookup merely repeats the
    // first.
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
    const std::uint32_t now = GetTickCount();

    bool allowed = false, handled = false;
    if (OnCanConnect) OnCanConnect(this, AIP, APort, now, allowed, handled);
    // A handler that sets handled has the last word: lists and counter are skipped and no record
    // is made.
    if (handled) return allowed;

    if (AIP.empty()) {
        if (OnBlockConnection) OnBlockConnection(this, AIP, APort, now);
        return false;
    }
    // The black list goes first, so an address on both lists is refused.
    if (IsBlackListed(AIP, APort, now)) return false;
    // White-listed addresses return before the counter and are never rate-limited.
    if (IsWhiteListed(AIP, APort, now)) return true;
    if (FAllowWhiteListOnly) return false;

    // Windows are fixed: a record expires Period ms after it was made, at the first check
    // of any address after that. Handlers run between steps, so indexes are re-checked.
    for (std::size_t i = FConnectionRecords.size(); i-- > 0;) {
        if (i >= FConnectionRecords.size()) continue;
        // Unsigned subtraction survives the wrap of the tick count: a record made at 0xFFFFFF00
        // and checked at 0x00000100 has age 0x200, that is 512 ms.
        const auto age = static_cast<std::int32_t>(now - FConnectionRecords[i].Time);
        if (age >= FConnectionLimit.Period) {
            FConnectionRecords.erase(FConnectionRecords.begin() + static_cast<std::ptrdiff_t>(i));
            if (OnRemoveConnection) OnRemoveConnection(this, AIP, APort, now);
        }
    }
    // Returns a pointer into the vector, which an insertion, an erasure or a Reset can invalidate;
    // hence the new search after OnAddConnection.
    auto findRecord = [&]() -> TqnGuardConnectionInfo* {
        for (auto it = FConnectionRecords.rbegin(); it != FConnectionRecords.rend(); ++it) {
            if (it->IP == AIP) return &*it;
        }
        return nullptr;
    };
    TqnGuardConnectionInfo* record = findRecord();
    if (!record) {
        // Starts at 0 because the increment below counts this attempt too.
        FConnectionRecords.push_back(TqnGuardConnectionInfo{AIP, APort, now, 0});
        if (OnAddConnection) OnAddConnection(this, AIP, APort, now);
        record = findRecord();
        if (!record) {  // a handler reset the guard meanwhile
            FConnectionRecords.push_back(TqnGuardConnectionInfo{AIP, APort, now, 0});
            record = &FConnectionRecords.back();
        }
    }
    // Refused attempts count as well, but Time stays, so they do not prolong the window. With Max
    // 6 the sixth attempt gives 6 and passes, the seventh gives 7 and is refused.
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
    // Declared outside the locked block so that the sleep can follow the unlock.
    int delay = 0;
    {
        std::lock_guard lock(FGuardLock);
        // With the check off, the login result passes through unchanged and nothing is recorded.
        if (!FEnableLoginCheck) return AIsAuthorized;
        const std::uint32_t now = GetTickCount() & 0xFFFFu;

        bool allowed = false, handled = false;
        if (OnCanLogin) OnCanLogin(this, AUserName, AIP, APort, now, allowed, handled);
        if (handled) return allowed;

        if (IsBlackListed(AIP, APort, now)) return false;
        // A locked user is refused even with a correct login, and without a delay.
        if (ContainsText(FLockedUsers, AUserName)) {
            if (OnLockUser) OnLockUser(this, AUserName, AIP, APort, now);
            return false;
        }

        auto matches = [&](const TqnGuardUserInfo& ARecord) {
            return ARecord.UserName == AUserName && ARecord.IP == AIP;
        };
        // Runs backwards so that an erasure does not shift the entries still to visit. Only a
        // successful login erases, which makes the delay start afresh after the next failure.
        for (std::size_t i = FUserRecords.size(); i-- > 0;) {
            if (i >= FUserRecords.size() || !matches(FUserRecords[i]) || !AIsAuthorized) continue;
            FUserRecords.erase(FUserRecords.begin() + static_cast<std::ptrdiff_t>(i));
            if (OnRemoveUser) OnRemoveUser(this, AUserName, AIP, APort, now);
        }
        if (AIsAuthorized) return true;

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
            // Still -1 if the handler cleared the records; the login is then refused without a
            // delay.
            index = findRecord();
        }
        if (index >= 0) delay = ComputeDelay(static_cast<std::size_t>(index));
    }
    // Outside the lock: a delayed login holds up only its own thread.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return false;
}

int TqnServerGuard::ComputeDelay(std::size_t AUserIndex) {
    int delay = 0;
    bool handled = false;
    // The handler gets a pointer into FUserRecords, good only while the records are not changed.
    if (OnGetDelay) OnGetDelay(this, &FUserRecords[AUserIndex], delay, handled);
    if (!handled) {
        // Discards a delay that the handler set without claiming it as handled.
        delay = 0;
        // The distribution needs its lower bound not above its upper one; with Min at or above Max
        // the random part is 0.
        if (FLoginDelay.IsRandom && FLoginDelay.Min < FLoginDelay.Max) {
            delay = std::uniform_int_distribution<int>(FLoginDelay.Min, FLoginDelay.Max - 1)(FRandom);
        }
        if (FLoginDelay.IsIncremental && AUserIndex < FUserRecords.size()) {
            // Grows with each failure: with the default increment and random parts of 300 and 200,
            // the delays are 0 + 300 + 1000 = 1300 ms, then 1300 + 200 + 1000 = 2500 ms.
            delay = FUserRecords[AUserIndex].LastDelay + delay + FLoginDelay.Increment;
        }
    }
    // A handler's delay is stored too, so the next incremental delay builds on it. The range check
    // covers a handler that removed records.
    if (AUserIndex < FUserRecords.size()) FUserRecords[AUserIndex].LastDelay = delay;
    return delay;
}

void TqnServerGuard::Reset() {
    // Also works from inside a handler, since the lock is recursive; settings and lists stay.
    std::lock_guard lock(FGuardLock);
    FConnectionRecords.clear();
    FUserRecords.clear();
}

}  // namespace qn
