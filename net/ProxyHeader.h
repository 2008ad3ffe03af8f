#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// The PROXY protocol header (versions 1 and 2) that a TCP load balancer such as HAProxy sends
// before the client's first byte, naming the client's own address. Only a peer that is one of
// the operator's balancers may send it (TqnProxySources); from anyone else it would let a
// client choose the address the server logs, checks and writes into trace lines.

// What the text form ("PROXY TCP4 ...") or the binary form said.
struct TqnProxyHeader {
    int Version = 0;         // 1 or 2
    // LOCAL (v2) or UNKNOWN (v1): the balancer's own connection, e.g. a health check; the
    // connection keeps its socket addresses.
    bool Local = false;
    std::string SourceIP;    // the client
    int SourcePort = 0;
    std::string DestIP;      // the address the client connected to
    int DestPort = 0;
    std::size_t Length = 0;  // bytes the header takes at the start of the data
};

enum class TqnProxyParseStatus { psIncomplete, psComplete, psInvalid };

// Reads a header at the start of AData: psComplete with AHeader filled; psIncomplete while
// AData is a proper beginning of one (read more and call again); psInvalid for anything else,
// including a text line over 107 bytes, a binary header over 4 KiB, unknown versions, commands
// or families, and addresses or ports that are not valid. Never reads past AData.
TqnProxyParseStatus ParseProxyHeader(std::string_view AData, TqnProxyHeader& AHeader);

// The addresses whose PROXY headers are believed: IPv4 or IPv6 addresses, each optionally with
// a prefix length ("10.0.0.0/8", "fd00::/8"). Read-only after Parse; any thread may call
// Contains.
class TqnProxySources {
public:
    // Takes a comma-separated list; false (and the list unchanged) when an entry is not valid.
    bool Parse(const std::string& AList);
    bool Empty() const { return FEntries.empty(); }
    // AAddress is the text form of a peer address (IPv4-mapped IPv6 counts as IPv4).
    bool Contains(const std::string& AAddress) const;

private:
    struct TqnEntry {
        std::vector<unsigned char> Bytes;  // 4 or 16
        int PrefixBits = 0;
    };
    std::vector<TqnEntry> FEntries;
};

}  // namespace qn
