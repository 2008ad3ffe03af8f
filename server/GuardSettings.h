#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Rate limit of the connection check: at most Max connections per address within one fixed
// window of Period milliseconds.
struct TqnGuardConnectionLimit {
    int Max = 6;
    int Period = 60000;
};

// Delay after a failed login: a random part from Min to Max - 1 ms (when IsRandom), and,
// when IsIncremental, the previous delay plus Increment on top.
//
// The rest bounds guessing (all 0, the defaults: no bound, as before). MaxDelay caps one
// delay. LockAfter failed logins of one user name from one address refuse that pair's logins,
// the right password too, until LockPeriod ms have passed since the failure that locked it;
// AddressLockAfter failures from one address, whatever the user names, do the same for every
// login from it. A login from another address is never slowed or refused by them. With a
// lock on, records without a failure for LockPeriod ms are forgotten. A refusal by a lock
// waits one Increment (at most MaxDelay) and counts no failure.
struct TqnGuardLoginDelay {
    int Min = 10;
    int Max = 5000;
    int Increment = 1000;
    bool IsIncremental = true;
    bool IsRandom = true;
    int MaxDelay = 0;
    int LockAfter = 0;
    int AddressLockAfter = 0;
    int LockPeriod = 15 * 60 * 1000;
};

// The answer of a login check that leaves the waiting to the caller.
struct TqnGuardLoginVerdict {
    bool Allowed = false;
    // Milliseconds the refusal should wait before it is answered.
    int DelayMs = 0;
    // Refused for now by a lock, whatever the credentials: a temporary failure.
    bool Locked = false;
};

// One address's rate-limit window.
struct TqnGuardConnectionInfo {
    std::string IP;
    int Port = 0;
    std::uint32_t Time = 0;  // tick count when the record was made
    int Count = 0;
};

// Failed logins of one user name from one address (Count: the failures), or of every user
// name from one address (UserName empty, in the address records).
struct TqnGuardUserInfo : TqnGuardConnectionInfo {
    std::string UserName;
    int LastDelay = 0;
    // Full tick count of the last failure, and whether that failure set a lock.
    std::uint32_t LastFailureTick = 0;
    bool Locked = false;
};

}  // namespace qn
