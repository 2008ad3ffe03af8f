/*
 * Decides whether an address may connect and whether a login may pass, from address lists, locked
 * names and counted records. CanConnect and CheckLogin first ask an optional handler, then judge
 * under FGuardLock while events are only queued in a TqnRaised, and raise them once the lock is
 * free. A counted login failure is copied out of the records, and ComputeDelay turns that copy
 * into a waiting time and stores it back. CanLogin sleeps for that time itself, while CheckLogin
 * leaves the waiting to its caller.
 */
#include "server/ServerGuard.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <strings.h>
#include <thread>

#include "platform/TickCount.h"

namespace qn {
namespace {

// Matches whole entries without regard to case; an empty list matches nothing.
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
    // Taking the link's lock waits for a current holder, so code that reads Guard and uses it
    // under that lock finds either null or a guard whose members still exist.
    std::unique_lock lock(FLink->Lock);
    FLink->Guard = nullptr;
}

// Each getter returns a copy and each setter replaces the whole value under the lock. Reading a
// value, changing it and setting it back is therefore three steps, and a change made in between by
// another thread is overwritten.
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

// Replaces the part after the last dot: a.b.c.d becomes a.b.c.*, and text without a dot comes back
// unchanged. A list entry can thus cover just the last part; a.b.* does not match a.b.c.d.
std::string TqnServerGuard::MakeWildcard(const std::string& AIP) {
    auto dot = AIP.rfind('.');
    if (dot == std::string::npos) return AIP;
    return AIP.substr(0, dot) + ".*";
}

// Reads the list without locking, so the caller must hold FGuardLock; the event is queued, not
// called.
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
    // The queued call refers to the handler and to this object, so both must stay in place until
    // Raise. The address is copied.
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
    // The getter takes and frees FGuardLock itself, so it must not be called with the lock held.
    if (!EnableConnectCheck()) return true;
    const std::uint32_t now = Now();

    // Every event runs with the guard's lock free, so a handler may call back into it.
    bool allowed = false, handled = false;
    if (OnCanConnect) OnCanConnect(this, AIP, APort, now, allowed, handled);
    // A handler that settles the question bypasses the lists and leaves no record.
    if (handled) return allowed;

    TqnRaised raised(this);
    const bool result = CheckConnection(AIP, APort, now, raised);
    raised.Raise();
    return result;
}

// The order decides: an address on both lists is refused, and a white-listed one is admitted
// without being counted against the limit.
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
        // Signed, so a record stamped slightly after ANow by another thread counts as young: 1000
        // - 1003 is -3, not a huge age. At exactly Period ms the record goes.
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
        // Taken after push_back, which may move the records to new memory.
        entry = &FConnectionRecords.back();
    } else {
        entry = &*record;
    }
    // Refused attempts count too but do not extend the window. With Max 6 the sixth connection
    // passes and the seventh is refused until the record expires.
    ++entry->Count;
    const bool result = entry->Count <= FConnectionLimit.Max;
    ARaised.Connection(result ? OnAllowConnection : OnBlockConnection, AIP, APort, ANow);
    return result;
}

bool TqnServerGuard::CanLogin(const std::string& AUserName, bool AIsAuthorized, const std::string& AIP, int APort) {
    const TqnGuardLoginVerdict verdict = CheckLogin(AUserName, AIsAuthorized, AIP, APort);
    // Outside the lock: a delayed login holds up only its own thread.
    if (!verdict.Allowed && verdict.DelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(verdict.DelayMs));
    return verdict.Allowed;
}

TqnGuardLoginVerdict TqnServerGuard::CheckLogin(const std::string& AUserName, bool AIsAuthorized,
                                                const std::string& AIP, int APort) {
    TqnGuardLoginVerdict verdict;
    if (!EnableLoginCheck()) {
        // With the check off, the credentials alone decide and nothing is counted.
        verdict.Allowed = AIsAuthorized;
        return verdict;
    }
    const std::uint32_t tick = Now();
    // Events and a record's Time carry only the low 16 bits: tick 70000 becomes 4464. That count
    // wraps about every 65.5 seconds, so lock periods are measured with the full tick.
    const std::uint32_t now = tick & 0xFFFFu;

    bool allowed = false, handled = false;
    if (OnCanLogin) OnCanLogin(this, AUserName, AIP, APort, now, allowed, handled);
    if (handled) {
        verdict.Allowed = allowed;
        return verdict;
    }

    TqnRaised raised(this);
    // Filled only for a counted failure. Refusals by a list or a lock leave it empty and keep the
    // delay JudgeLogin gave them.
    std::optional<TqnGuardUserInfo> failed;
    int addressDelay = 0;
    verdict = JudgeLogin(AUserName, AIsAuthorized, AIP, APort, tick, now, raised, failed, addressDelay);
    // The events go out before the delay is computed, because OnGetDelay is a handler as well and
    // also runs with the lock free.
    raised.Raise();
    if (failed) verdict.DelayMs = ComputeDelay(*failed, addressDelay);
    return verdict;
}

std::vector<TqnGuardUserInfo> TqnServerGuard::AddressRecords() const {
    std::lock_guard lock(FGuardLock);
    return FAddressRecords;
}

void TqnServerGuard::ExpireLoginRecords(std::uint32_t ATick) {
    // A period of zero or less makes every record stale, so a lock is gone by the next check.
    const auto period = static_cast<std::uint32_t>(std::max(FLoginDelay.LockPeriod, 0));
    auto stale = [&](const TqnGuardUserInfo& ARecord) { return ATick - ARecord.LastFailureTick >= period; };
    std::erase_if(FUserRecords, stale);
    std::erase_if(FAddressRecords, stale);
}

// Needs FGuardLock, for the settings and for FRandom, whose state each draw changes. With
// Increment 1000 and draws of 300 and 200, a first failure gives 1300 and the second 1300 + 200 +
// 1000 = 2500. With both flags off the result is 0.
int TqnServerGuard::NextDelay(int ALastDelay) {
    int delay = 0;
    // The distribution includes both bounds and needs them in order, hence this test and Max - 1
    // as the upper bound.
    if (FLoginDelay.IsRandom && FLoginDelay.Min < FLoginDelay.Max)
        delay = std::uniform_int_distribution<int>(FLoginDelay.Min, FLoginDelay.Max - 1)(FRandom);
    if (FLoginDelay.IsIncremental) {
        // In a wide type: delays grow without a limit of their own.
        const long long grown = static_cast<long long>(ALastDelay) + delay + FLoginDelay.Increment;
        // Stops at the largest int, and a negative Increment cannot take the delay below 0.
        delay = static_cast<int>(std::clamp<long long>(grown, 0, 0x7FFFFFFF));
    }
    return delay;
}

// Keeps one record per address with an empty user name. Call it only with AddressLockAfter above
// 0, as a limit of 0 would lock at the first failure.
int TqnServerGuard::CountAddressFailure(const std::string& AIP, int APort, std::uint32_t ATick, std::uint32_t ANow,
                                        bool& ALocked) {
    auto found = std::find_if(FAddressRecords.begin(), FAddressRecords.end(),
                              [&](const TqnGuardUserInfo& ARecord) { return ARecord.IP == AIP; });
    if (found == FAddressRecords.end()) {
        TqnGuardUserInfo record;
        record.IP = AIP;
        record.Port = APort;
        record.Time = ANow;
        FAddressRecords.push_back(record);
        // push_back may have invalidated the iterator, so it is taken anew.
        found = FAddressRecords.end() - 1;
    }
    ++found->Count;
    found->LastFailureTick = ATick;
    found->LastDelay = NextDelay(found->LastDelay);
    // True only for the failure that sets the lock, so the caller reports each lock once.
    ALocked = !found->Locked && found->Count >= FLoginDelay.AddressLockAfter;
    if (ALocked) found->Locked = true;
    return found->LastDelay;
}

// Checks run from the black list over locked names and time-limited locks to the credentials, so a
// correct password helps only when none of the earlier checks refuses. The white list plays no
// part in logins.
TqnGuardLoginVerdict TqnServerGuard::JudgeLogin(const std::string& AUserName, bool AIsAuthorized,
                                                const std::string& AIP, int APort, std::uint32_t ATick,
                                                std::uint32_t ANow, TqnRaised& ARaised,
                                                std::optional<TqnGuardUserInfo>& AFailed, int& AAddressDelay) {
    std::lock_guard lock(FGuardLock);
    TqnGuardLoginVerdict refused;
    if (IsBlackListed(AIP, APort, ANow, ARaised)) return refused;
    if (ContainsText(FLockedUsers, AUserName)) {
        ARaised.User(OnLockUser, AUserName, AIP, APort, ANow);
        return refused;
    }
    auto matches = [&](const TqnGuardUserInfo& ARecord) { return ARecord.UserName == AUserName && ARecord.IP == AIP; };
    if (FLoginDelay.LockAfter > 0 || FLoginDelay.AddressLockAfter > 0) {
        // Must come before the lock test, or a lock whose period has ended would still refuse.
        ExpireLoginRecords(ATick);
        // A lock refuses the right password too: a guesser learns nothing until it is over.
        // Each such refusal waits one increment, so a client that keeps trying only idles.
        const int lockedDelay = std::max(
            0, FLoginDelay.MaxDelay > 0 ? std::min(FLoginDelay.Increment, FLoginDelay.MaxDelay) : FLoginDelay.Increment);
        const bool locked =
            std::any_of(FUserRecords.begin(), FUserRecords.end(),
                        [&](const TqnGuardUserInfo& ARecord) { return matches(ARecord) && ARecord.Locked; }) ||
            std::any_of(FAddressRecords.begin(), FAddressRecords.end(),
                        [&](const TqnGuardUserInfo& ARecord) { return ARecord.IP == AIP && ARecord.Locked; });
        // Returns before anything is counted or stamped, so retrying during a lock does not
        // prolong it. With Increment 1000 and MaxDelay 400 the refusal waits 400 ms.
        if (locked) return {false, lockedDelay, true};
    }
    if (AIsAuthorized) {
        // A success forgets this pair's failures, and its delay starts anew. The address record
        // stays, so logging in to one account does not wipe out failures counted for others from
        // that address.
        std::erase_if(FUserRecords, [&](const TqnGuardUserInfo& ARecord) {
            if (!matches(ARecord)) return false;
            ARaised.User(OnRemoveUser, AUserName, AIP, APort, ANow);
            return true;
        });
        return {true, 0, false};
    }
    auto record = std::find_if(FUserRecords.rbegin(), FUserRecords.rend(), matches);
    TqnGuardUserInfo* entry = nullptr;
    if (record == FUserRecords.rend()) {
        TqnGuardUserInfo added;
        added.IP = AIP;
        added.Port = APort;
        added.Time = ANow;
        added.UserName = AUserName;
        FUserRecords.push_back(added);
        ARaised.User(OnAddUser, AUserName, AIP, APort, ANow);
        entry = &FUserRecords.back();
    } else {
        entry = &*record;
    }
    ++entry->Count;
    entry->LastFailureTick = ATick;
    // With LockAfter 5 the fifth failure sets the lock but is itself answered as an ordinary
    // failure; the next attempt is the first refused as Locked.
    if (FLoginDelay.LockAfter > 0 && !entry->Locked && entry->Count >= FLoginDelay.LockAfter) {
        entry->Locked = true;
        ARaised.User(OnLockLogin, AUserName, AIP, APort, ANow);
    }
    // A copy, because the entry may move or be erased once the lock is released. It still holds
    // the previous LastDelay, from which the next one grows.
    AFailed = *entry;
    if (FLoginDelay.AddressLockAfter > 0) {
        bool addressLocked = false;
        AAddressDelay = CountAddressFailure(AIP, APort, ATick, ANow, addressLocked);
        // The empty user name tells handlers that the whole address is locked.
        if (addressLocked) ARaised.User(OnLockLogin, "", AIP, APort, ANow);
    }
    return refused;
}

int TqnServerGuard::ComputeDelay(TqnGuardUserInfo& ARecord, int AAddressDelay) {
    // The handler sees a copy, with the lock free; the delay is stored back afterwards. Its
    // answer stands as it is.
    int delay = 0;
    bool handled = false;
    if (OnGetDelay) OnGetDelay(this, &ARecord, delay, handled);
    std::lock_guard lock(FGuardLock);
    if (!handled) delay = NextDelay(ARecord.LastDelay);
    // The record may have been erased while the lock was free; then nothing is stored.
    for (auto it = FUserRecords.rbegin(); it != FUserRecords.rend(); ++it) {
        if (it->UserName == ARecord.UserName && it->IP == ARecord.IP) {
            // Stored before the cap, so the delay keeps growing underneath: from 4000 with
            // Increment 1000, no random part and MaxDelay 3000, 5000 is stored and 3000 returned.
            it->LastDelay = delay;
            break;
        }
    }
    if (handled) return std::max(delay, 0);
    // The larger delay wins, so a fresh user name does not start low on an address with many
    // failures: 1300 for the pair and 9000 for the address give 9000, or 5000 under a MaxDelay of
    // 5000.
    delay = std::max(delay, AAddressDelay);
    if (FLoginDelay.MaxDelay > 0) delay = std::min(delay, FLoginDelay.MaxDelay);
    return std::max(delay, 0);
}

// Dropping the records also ends the locks they carry and the open rate-limit windows; settings
// and lists stay.
void TqnServerGuard::Reset() {
    std::lock_guard lock(FGuardLock);
    FConnectionRecords.clear();
    FUserRecords.clear();
    FAddressRecords.clear();
}

}  // namespace qn
