#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// CRAM-MD5 challenges of the RFC 2195 form "<random.timestamp@host>": 16 bytes of OpenSSL's
// random generator in hexadecimal, then the time in microseconds. The timestamp grows with
// every challenge of a source, so no two challenges of one source are alike even if the
// random part ever repeated. Any thread; FLastStamp is the only state.
class TqnAuthChallengeSource {
public:
    // Raises EqnCryptError when the random generator fails.
    std::string Next(std::string_view AHostName);

private:
    std::atomic<std::uint64_t> FLastStamp{0};
};

}  // namespace qn
