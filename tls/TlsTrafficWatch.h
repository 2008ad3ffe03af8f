#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/ssl.h>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// What a TLS 1.3 server session needs to take over record protection from the engine once
// the handshake is done: the two application traffic secrets, taken from the engine's key log
// lines, and how many records each direction has carried under them, counted from the
// engine's message notifications. It notices what makes those figures stale (a key update, a
// second Finished, any other post-handshake message) and then never reports ready.
// The secrets stay in this object's memory only and are wiped when it goes.
// Not locked: used by the one thread that drives its session.
class TqnTlsTrafficWatch {
public:
    static constexpr std::size_t kMaxSecret = 48;

    TqnTlsTrafficWatch() = default;
    TqnTlsTrafficWatch(const TqnTlsTrafficWatch&) = delete;
    TqnTlsTrafficWatch& operator=(const TqnTlsTrafficWatch&) = delete;
    ~TqnTlsTrafficWatch();

    // A key log line of ASsl's engine; lines of other labels or another client random are ignored.
    void OnKeyLogLine(const SSL* ASsl, const char* ALine);
    // A message notification of the engine (SSL_set_msg_callback's arguments).
    void OnMessage(bool AWrite, int AContentType, const void* ABytes, std::size_t ALength);

    // Something made the secrets or the counts stale: this session can never switch.
    bool Stale() const noexcept { return FStale; }
    // Both secrets are known and the record counts are still right.
    bool Ready() const noexcept { return FClientSize != 0 && FClientSize == FServerSize && !FStale; }
    std::span<const std::uint8_t> ClientSecret() const noexcept { return {FClientSecret.data(), FClientSize}; }
    std::span<const std::uint8_t> ServerSecret() const noexcept { return {FServerSecret.data(), FServerSize}; }
    // Records received / sent under the application keys so far.
    std::uint64_t ReadRecords() const noexcept { return FReadRecords; }
    std::uint64_t WriteRecords() const noexcept { return FWriteRecords; }

private:
    std::array<std::uint8_t, kMaxSecret> FClientSecret{};
    std::array<std::uint8_t, kMaxSecret> FServerSecret{};
    std::size_t FClientSize = 0;
    std::size_t FServerSize = 0;
    // The engine uses the application keys from its own Finished on (writing) and from the
    // peer's Finished on (reading).
    bool FWriteApplication = false;
    bool FReadApplication = false;
    std::uint64_t FReadRecords = 0;
    std::uint64_t FWriteRecords = 0;
    bool FStale = false;
};

}  // namespace qn
