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
struct TqnGuardLoginDelay {
    int Min = 10;
    int Max = 5000;
    int Increment = 1000;
    bool IsIncremental = true;
    bool IsRandom = true;
};

// One address's rate-limit window.
struct TqnGuardConnectionInfo {
    std::string IP;
    int Port = 0;
    std::uint32_t Time = 0;  // tick count when the record was made
    int Count = 0;
};

// Failed logins of one user name from one address.
struct TqnGuardUserInfo : TqnGuardConnectionInfo {
    std::string UserName;
    int LastDelay = 0;
};

}  // namespace qn
