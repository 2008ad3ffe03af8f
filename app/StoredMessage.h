#pragma once

#include <cstdint>
#include <string>

namespace qn {

// One message file the store has just written and named.
struct TqnStoredMessage {
    std::string Path;      // of the ".MSG" file
    std::string UserName;  // the account whose mailbox holds it; empty for the relay folder
    std::int64_t Size = 0;  // bytes of the ".MSG" file
};

}  // namespace qn
