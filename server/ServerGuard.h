#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/Export.h"
#include "platform/TickCount.h"
#include "server/GuardSettings.h"

namespace qn QN_EXPORT {

class TqnServerGuard;

using TqnGuardCanConnectEvent = std::function<void(TqnServerGuard* Sender, const std::string& AIP, int APort,
                                                   std::uint32_t ATime, bool& Allowed, bool& Handled)>;
using TqnGuardConnectionEvent =
    std::function<void(TqnServerGuard* Sender, const std::string& AIP, int APort, std::uint32_t ATime)>;
using TqnGuardCanLoginEvent =
    std::function<void(TqnServerGuard* Sender, const std::string& AUserName, const std::string& AIP, int APort,
                       std::uint32_t ATime, bool& Allowed, bool& Handled)>;
using TqnGuardUserEvent = std::function<void(TqnServerGuard* Sender, const std::string& AUserName,
                                             const std::string& AIP, int APort, std::uint32_t ATime)>;
using TqnGuardGetDelayEvent =
    std::function<void(TqnServerGuard* Sender, TqnGuardUserInfo* AUser, int& ADelay, bool& Handled)>;

// What a server holds of its guard. The guard's destructor clears Guard under the exclusive
// lock, so it waits for every check that holds the shared lock and no check can start on a
// guard that is going. Lives as long as its last holder.
struct TqnServerGuardLink {
    std::shared_mutex Lock;
    TqnServerGuard* Guard = nullptr;  // under Lock
};

// Decides whether a client address may connect and whether a login may go through: black and
// white address lists (with a one-level wildcard), a per-address connection-rate limit, locked
// user names and a growing delay after failed logins.
class TqnServerGuard {
public:
    TqnServerGuard();
    TqnServerGuard(const TqnServerGuard&) = delete;
    TqnServerGuard& operator=(const TqnServerGuard&) = delete;
    virtual ~TqnServerGuard();

    TqnGuardConnectionLimit ConnectionLimit() const;
    void SetConnectionLimit(const TqnGuardConnectionLimit& AValue);
    TqnGuardLoginDelay LoginDelay() const;
    void SetLoginDelay(const TqnGuardLoginDelay& AValue);
    std::vector<std::string> WhiteIPList() const;
    void SetWhiteIPList(const std::vector<std::string>& AValue);
    std::vector<std::string> BlackIPList() const;
    void SetBlackIPList(const std::vector<std::string>& AValue);
    std::vector<std::string> LockedUsers() const;
    void SetLockedUsers(const std::vector<std::string>& AValue);
    bool AllowWhiteListOnly() const;
    void SetAllowWhiteListOnly(bool AValue);
    bool EnableConnectCheck() const;
    void SetEnableConnectCheck(bool AValue);
    bool EnableLoginCheck() const;
    void SetEnableLoginCheck(bool AValue);

    // Snapshots of the records, oldest first. The address records count the failed logins of
    // all user names from one address; they are kept only while AddressLockAfter is set.
    std::vector<TqnGuardConnectionInfo> ConnectionRecords() const;
    std::vector<TqnGuardUserInfo> UserRecords() const;
    std::vector<TqnGuardUserInfo> AddressRecords() const;
    // The millisecond tick count of the checks (GetTickCount unless replaced). Set before use.
    void SetClock(std::function<std::uint32_t()> AClock) { FClock = std::move(AClock); }

    // APort is the server's listening port. False: refuse the client.
    virtual bool CanConnect(const std::string& AIP, int APort);
    // After a login check with result AIsAuthorized. A refused login sleeps the calling
    // thread for the login delay (outside the guard's lock) before it returns false: CheckLogin
    // and a timer of the caller's serve a server better.
    virtual bool CanLogin(const std::string& AUserName, bool AIsAuthorized, const std::string& AIP, int APort);
    // Forgets all records, raising no events.
    virtual void Reset();
    // The decision of CanLogin without the wait: whether the login goes through, how long its
    // refusal should wait, and whether a lock refused it. The SMTP server asks this and
    // answers a refusal from a timer once the delay is over, so no thread waits.
    virtual TqnGuardLoginVerdict CheckLogin(const std::string& AUserName, bool AIsAuthorized, const std::string& AIP,
                                            int APort);

    // The link servers hold; it lets go of this guard when the guard is destroyed.
    std::shared_ptr<TqnServerGuardLink> Link() const { return FLink; }

    // 192.168.1.10 -> 192.168.1.*; an address without a dot stays as it is.
    static std::string MakeWildcard(const std::string& AIP);

    TqnGuardCanConnectEvent OnCanConnect;
    TqnGuardConnectionEvent OnAllowConnection;
    TqnGuardConnectionEvent OnBlockConnection;
    TqnGuardConnectionEvent OnAddConnection;
    TqnGuardConnectionEvent OnRemoveConnection;
    TqnGuardCanLoginEvent OnCanLogin;
    TqnGuardUserEvent OnLockUser;
    TqnGuardUserEvent OnAddUser;
    TqnGuardUserEvent OnRemoveUser;
    TqnGuardGetDelayEvent OnGetDelay;
    // A failed login locked AUserName's logins from AIP (LockAfter), or, with AUserName
    // empty, every login from AIP (AddressLockAfter).
    TqnGuardUserEvent OnLockLogin;

private:
    // Events found while the lock is held, raised in order once it is free.
    class TqnRaised {
    public:
        explicit TqnRaised(TqnServerGuard* AGuard) : FGuard(AGuard) {}
        void Connection(const TqnGuardConnectionEvent& AEvent, const std::string& AIP, int APort, std::uint32_t ATime);
        void User(const TqnGuardUserEvent& AEvent, const std::string& AUserName, const std::string& AIP, int APort,
                  std::uint32_t ATime);
        void Raise();

    private:
        TqnServerGuard* FGuard;
        std::vector<std::function<void()>> FCalls;
    };

    // The steps of the checks that take GuardLock themselves.
    bool CheckConnection(const std::string& AIP, int APort, std::uint32_t ANow, TqnRaised& ARaised);
    // ATick: the full tick count, ANow its low 16 bits. AFailed: a copy of the failed
    // login's record, whose delay is still to come; AAddressDelay the address record's.
    TqnGuardLoginVerdict JudgeLogin(const std::string& AUserName, bool AIsAuthorized, const std::string& AIP,
                                    int APort, std::uint32_t ATick, std::uint32_t ANow, TqnRaised& ARaised,
                                    std::optional<TqnGuardUserInfo>& AFailed, int& AAddressDelay);
    // Takes GuardLock after the OnGetDelay handler; stores the record's own delay in it and
    // returns the delay of the refusal (the address's when that is longer, capped).
    int ComputeDelay(TqnGuardUserInfo& ARecord, int AAddressDelay);
    // These need GuardLock held. The delay formula applied to a record's previous delay:
    int NextDelay(int ALastDelay);
    // Drops the user and address records without a failure for LockPeriod (locks on).
    void ExpireLoginRecords(std::uint32_t ATick);
    // Counts a failure in AIP's address record; its delay, and whether it locked the address.
    int CountAddressFailure(const std::string& AIP, int APort, std::uint32_t ATick, std::uint32_t ANow,
                            bool& ALocked);
    std::uint32_t Now() const { return FClock ? FClock() : GetTickCount(); }
    // Both need GuardLock held.
    bool IsBlackListed(const std::string& AIP, int APort, std::uint32_t ATime, TqnRaised& ARaised);
    bool IsWhiteListed(const std::string& AIP, int APort, std::uint32_t ATime, TqnRaised& ARaised);

    // Guards every setting and record below; never held while an event runs, so handlers may
    // call back into the guard. Any thread may call the public operations.
    mutable std::mutex FGuardLock;
    TqnGuardConnectionLimit FConnectionLimit;
    TqnGuardLoginDelay FLoginDelay;
    std::vector<std::string> FWhiteIPList;
    std::vector<std::string> FBlackIPList;
    std::vector<std::string> FLockedUsers;
    bool FAllowWhiteListOnly = false;
    bool FEnableConnectCheck = true;
    bool FEnableLoginCheck = true;
    std::vector<TqnGuardConnectionInfo> FConnectionRecords;
    std::vector<TqnGuardUserInfo> FUserRecords;
    std::vector<TqnGuardUserInfo> FAddressRecords;
    // Set before use; read without the lock.
    std::function<std::uint32_t()> FClock;
    std::mt19937 FRandom;

    std::shared_ptr<TqnServerGuardLink> FLink;
};

}  // namespace qn
