#include "tls/TlsRecordProtection.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/SspiError.h"
#include "tls/TlsSspi.h"

namespace qn {

namespace {
constexpr std::size_t kMaxRecordPlaintext = 16384;
}  // namespace

void TqnTlsEngineProtection::Seal(const std::uint8_t* AData, std::size_t ASize, TqnStream& ADest) {
    SSL* ssl = FSession.FContext.get();
    FSession.TakeOutput(ADest);  // anything the engine owes the peer goes first
    for (std::size_t done = 0; done < ASize;) {
        const std::size_t piece = std::min(ASize - done, kMaxRecordPlaintext);
        ERR_clear_error();
        const int written = SSL_write(ssl, AData + done, static_cast<int>(piece));
        if (written <= 0) FSession.RaiseEngineError(SSL_get_error(ssl, written), sec::SEC_E_INTERNAL_ERROR);
        done += piece;
        FSession.TakeOutput(ADest);
    }
}

bool TqnTlsEngineProtection::Open(const std::uint8_t* ARecord, std::size_t ASize, TqnStream& APlainOut, std::string&) {
    SSL* ssl = FSession.FContext.get();
    FSession.FeedInput(ARecord, ASize);
    char plain[kMaxRecordPlaintext];
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(ssl, plain, sizeof plain);
        if (n > 0) {
            APlainOut.Write(plain, n);
            continue;
        }
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        if (error == SSL_ERROR_ZERO_RETURN) {
            // The peer's close notification: what follows it is not read any more.
            FSession.FInput.Clear();
            return false;
        }
        FSession.RaiseEngineError(error, sec::SEC_E_DECRYPT_FAILURE);
    }
    // Checked per record, so that a peer whose records each make the engine answer
    // (renegotiation requests) is stopped after a few, not after a whole read of them.
    if (FSession.FRefusedRenegotiations > TqnTlsSspi::kRenegotiationLimit)
        throw EqnSSPIError("The peer keeps asking for renegotiation, which is not supported", sec::SEC_E_ILLEGAL_MESSAGE);
    return true;
}

void TqnTlsEngineProtection::Close(std::string& AOut) {
    ERR_clear_error();
    SSL_shutdown(FSession.FContext.get());
    ERR_clear_error();
    FSession.TakeOutput(AOut);
}

void TqnTlsOwnProtection::Seal(const std::uint8_t* AData, std::size_t ASize, TqnStream& ADest) {
    auto* memory = dynamic_cast<TqnMemoryStream*>(&ADest);
    if (memory && memory->Position() == memory->Size()) {
        // Sealed straight into the destination's memory.
        const std::size_t sealed = TqnTlsRecordLayer::WrittenSize(ASize);
        FLayer->Write(AData, ASize, memory->Reserve(static_cast<std::int64_t>(sealed)));
        memory->Commit(static_cast<std::int64_t>(sealed));
        return;
    }
    std::string sealed;
    FLayer->Write(AData, ASize, sealed);
    ADest.Write(sealed.data(), static_cast<std::int64_t>(sealed.size()));
}

bool TqnTlsOwnProtection::Open(const std::uint8_t* ARecord, std::size_t ASize, TqnStream& APlainOut,
                               std::string& AOwed) {
    return FLayer->Read(ARecord, ASize, APlainOut, AOwed) != TqnTlsRecordLayer::TqnReadResult::rrClosed;
}

}  // namespace qn
