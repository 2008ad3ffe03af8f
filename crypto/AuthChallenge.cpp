#include "crypto/AuthChallenge.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>

#include "crypto/CryptApi.h"

namespace qn {

std::string TqnAuthChallengeSource::Next(std::string_view AHostName) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
        SetLastCryptErrorFromOpenSsl();
        RaiseCryptError("RAND_bytes");
    }
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Strictly increasing, also when the clock stands still or goes back.
    std::uint64_t last = FLastStamp.load();
    std::uint64_t stamp = 0;
    do {
        stamp = now > last ? now : last + 1;
    } while (!FLastStamp.compare_exchange_weak(last, stamp));

    std::string result = "<";
    char hex[3];
    for (unsigned char byte : random) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        result += hex;
    }
    result += '.';
    result += std::to_string(stamp);
    result += '@';
    result += AHostName;
    result += '>';
    return result;
}

}  // namespace qn
