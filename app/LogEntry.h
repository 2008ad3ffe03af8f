#pragma once

#include <cstdint>
#include <string_view>

namespace qn {

// One line of the application's log and what it is about, for front ends that write fields
// (qnsmtpd --log-format json); the others show Text alone. The views are valid during the
// sink's call only.
struct TqnLogEntry {
    std::string_view Text;
    // What happened: start, stop, accept, command, data (the end of a message's data), reply,
    // auth, tls, stored, close, error or info.
    std::string_view Event;
    // The session id of the connection it is about (TqnUserConnection::SessionId); 0: none.
    std::uint64_t Session = 0;
    // The client's address; empty when the entry is about no connection.
    std::string_view Peer;
};

}  // namespace qn
