#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// What a server allows one client and all of them together. One struct for every layer: the
// TCP server reads it, the command and TLS layers ask the server for it; nobody keeps a copy
// of single fields. Times are milliseconds; 0 or less switches the check off. A plain value:
// the server publishes it (TqnPublishedValue) and readers never change it.
struct TqnServerLimits {
    // Unsent output above which a connection is no longer read until its peer takes it.
    std::int64_t MaxUnsentOutput = 256 * 1024;
    // A peer that takes none of the waiting output for this long is dropped.
    int SendTimeOut = 300000;
    // A command line (or an exchange line) must be complete this long after its first byte.
    int CommandTimeOut = 300000;
    // A data block must be complete within DataTimeOut plus one second per MinDataRate bytes
    // received, so a trickle of bytes cannot hold the connection.
    int DataTimeOut = 180000;
    std::int64_t MinDataRate = 1024;  // bytes per second; 0 or less: no rate check
    // Whole-session limit, counted from the accept.
    int MaxSessionTime = 3600000;
    // Commands (units of input) one read round runs before it yields its worker.
    int MaxUnitsPerRound = 32;
    // The longest command line, its line end included (RFC 5321's 512), and the longest line
    // of an exchange such as an AUTH answer (RFC 4954's 12,288), which is also the bound of a
    // command whose table entry takes exchange-sized lines (AUTH with an initial response).
    // A longer line is drained to its end without being kept and is answered as too long. 0
    // or less: 1 MiB. A MaxDataSize below them applies instead.
    int MaxCommandLine = 512;
    int MaxExchangeLine = 12288;
    // A worker whose read round got every reply out waits this many microseconds on the socket
    // for the client's next input and reads it itself, instead of handing the connection back
    // to the listener (two wake-ups and two notification changes per command). Only while no
    // other work waits for a worker; 0 or less: the connection goes back at once. At most
    // 100000 (0.1 s) is used: a stop waits for every worker.
    int ReadLingerMicroseconds = 2000;
    // Connections in total and from one client address; 0 or less: no limit. Addresses (or
    // networks such as 10.0.0.0/8) in LimitExemptions are not counted per address.
    int MaxConnections = 1000;
    int MaxConnectionsPerAddress = 50;
    std::vector<std::string> LimitExemptions{"127.0.0.0/8", "::1"};

    bool operator==(const TqnServerLimits&) const = default;
};

// Why the server ends a connection on its own.
enum class TqnServerCloseReason {
    crIdleTimeOut,
    crCommandTimeOut,
    crDataTimeOut,
    crSessionLimit,
    crSendTimeOut,
    crTooManyConnections,
    crTooManyFromAddress,
};

// True when AIP (a literal IPv4 or IPv6 address) is one of AList's addresses or lies in one of
// its networks ("a.b.c.d/n", "x::y/n"). Entries that are no address are ignored.
bool AddressInList(const std::string& AIP, const std::vector<std::string>& AList);

}  // namespace qn
