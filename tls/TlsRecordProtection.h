#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Stream.h"
#include "tls/TlsRecordLayer.h"

namespace qn {

class TqnTlsSspi;

// How an established session protects its records: by the TLS engine that made the
// handshake, or by our own TLS 1.3 record layer once the engine has gone. The session picks
// the engine's form when the handshake completes and swaps it once for ours at the switch;
// record framing, stream positions and owed output stay with the session.
// Not locked: called by the one thread that drives its session.
class TqnTlsRecordProtection {
public:
    virtual ~TqnTlsRecordProtection() = default;
    // The records for ASize bytes of AData, written at ADest's position.
    virtual void Seal(const std::uint8_t* AData, std::size_t ASize, TqnStream& ADest) = 0;
    // One whole record, header included: its plaintext to APlainOut, records owed to the peer
    // (an answer to a key update, a fatal alert) to the end of AOwed. False when it was the
    // peer's close_notify. Raises EqnSSPIError.
    virtual bool Open(const std::uint8_t* ARecord, std::size_t ASize, TqnStream& APlainOut, std::string& AOwed) = 0;
    // Our close_notify appended to AOut; nothing when none can be sent any more.
    virtual void Close(std::string& AOut) = 0;
    // The end of a round of Opens: what was kept for the round can go.
    virtual void EndRound() noexcept {}
};

// The engine's protection: its records go through the session's SSL object.
class TqnTlsEngineProtection final : public TqnTlsRecordProtection {
public:
    // ASession owns this protection and so outlives it.
    explicit TqnTlsEngineProtection(TqnTlsSspi& ASession) : FSession(ASession) {}
    void Seal(const std::uint8_t* AData, std::size_t ASize, TqnStream& ADest) override;
    bool Open(const std::uint8_t* ARecord, std::size_t ASize, TqnStream& APlainOut, std::string& AOwed) override;
    void Close(std::string& AOut) override;

private:
    TqnTlsSspi& FSession;
};

// Our own TLS 1.3 record layer's protection.
class TqnTlsOwnProtection final : public TqnTlsRecordProtection {
public:
    explicit TqnTlsOwnProtection(std::unique_ptr<TqnTlsRecordLayer> ALayer) : FLayer(std::move(ALayer)) {}
    void Seal(const std::uint8_t* AData, std::size_t ASize, TqnStream& ADest) override;
    bool Open(const std::uint8_t* ARecord, std::size_t ASize, TqnStream& APlainOut, std::string& AOwed) override;
    void Close(std::string& AOut) override { FLayer->Close(AOut); }
    void EndRound() noexcept override { FLayer->ReleaseContexts(); }

private:
    std::unique_ptr<TqnTlsRecordLayer> FLayer;
};

}  // namespace qn
