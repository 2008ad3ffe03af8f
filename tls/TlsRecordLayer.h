#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "platform/Export.h"
#include "platform/Stream.h"

namespace qn QN_EXPORT {

// The AEAD suites of TLS 1.3 this layer protects records with.
enum class TqnTlsRecordCipher : std::uint8_t { rcAes128Gcm, rcAes256Gcm, rcChaCha20Poly1305 };

// TLS 1.3 record protection of an established connection, once the engine that made the
// handshake has gone: it seals and opens application records, answers and applies key
// updates, sends and takes close_notify, and ends the connection with the fatal alert the
// protocol asks for on anything else. Between calls it holds only the traffic secrets, keys,
// IVs and sequence numbers of the two directions (wiped when it goes): a cipher context lives
// for one Write, or for the Reads of one round until ReleaseContexts. Faults raise EqnSSPIError with the engine's own status and text for them, after the
// alert owed to the peer has been appended to the output.
// Not locked: used by the one thread that drives its session.
class TqnTlsRecordLayer {
public:
    static constexpr std::size_t kHeaderSize = 5;
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::size_t kMaxPlaintext = 16384;
    // Longest record body allowed: the plaintext, the inner content type, padding and the tag.
    static constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
    static constexpr std::uint8_t kAlert = 21;
    static constexpr std::uint8_t kHandshake = 22;
    static constexpr std::uint8_t kApplicationData = 23;
    // Records that carry nothing move no data and cost a decryption each: as the engine does,
    // more than 32 empty application records in a row, or a fifth warning alert (user_canceled
    // at any level counts as one) without data or a handshake message between, end the
    // connection with unexpected_message.
    static constexpr int kMaxEmptyRecords = 32;
    static constexpr int kMaxWarningAlerts = 5;

    // The cipher of a TLS 1.3 suite (its two-byte number), none when this layer has no such suite.
    static std::optional<TqnTlsRecordCipher> CipherOfSuite(std::uint16_t ASuite);

    // Reads with AReadSecret's keys from record AReadSequence on, writes with AWriteSecret's
    // from AWriteSequence on. The secrets are copied.
    TqnTlsRecordLayer(TqnTlsRecordCipher ACipher, std::span<const std::uint8_t> AReadSecret, std::uint64_t AReadSequence,
                      std::span<const std::uint8_t> AWriteSecret, std::uint64_t AWriteSequence);
    TqnTlsRecordLayer(const TqnTlsRecordLayer&) = delete;
    TqnTlsRecordLayer& operator=(const TqnTlsRecordLayer&) = delete;
    ~TqnTlsRecordLayer();

    // Records of AType (at most kMaxPlaintext bytes each) carrying ASize bytes of AData,
    // appended to AOut.
    void Write(const void* AData, std::size_t ASize, std::string& AOut, std::uint8_t AType = kApplicationData);
    // The same records into ARoom, which holds WrittenSize(ASize) bytes.
    void Write(const void* AData, std::size_t ASize, std::uint8_t* ARoom, std::uint8_t AType = kApplicationData);
    // Bytes of the records that carry ASize bytes of plaintext.
    static constexpr std::size_t WrittenSize(std::size_t ASize) {
        const std::size_t records = ASize == 0 ? 0 : (ASize + kMaxPlaintext - 1) / kMaxPlaintext;
        return ASize + records * (kHeaderSize + 1 + kTagSize);
    }

    enum class TqnReadResult : std::uint8_t { rrData, rrClosed };
    // One whole record, header included: application data goes to APlainOut, records owed to
    // the peer (the answer to a key update, a fatal alert) to the end of AOut.
    TqnReadResult Read(const std::uint8_t* ARecord, std::size_t ASize, TqnStream& APlainOut, std::string& AOut);
    // Our close_notify appended to AOut; nothing when the connection failed or we closed before.
    void Close(std::string& AOut);
    // Frees the cipher context the last Reads kept (about 1.1 KB), as the end of a round of reads.
    void ReleaseContexts() noexcept { FReadContext.reset(); }

private:
    struct TqnCipherCtxDeleter {
        void operator()(EVP_CIPHER_CTX* AContext) const noexcept { EVP_CIPHER_CTX_free(AContext); }
    };
    using TqnCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TqnCipherCtxDeleter>;
    // A context for AKey, ready for a nonce.
    TqnCipherCtx KeyedContext(const std::uint8_t* AKey, bool AEncrypt) const;

    // One direction's protection.
    struct TqnDirection {
        std::array<std::uint8_t, 48> Secret{};
        std::array<std::uint8_t, 32> Key{};
        std::array<std::uint8_t, 12> Iv{};
        std::uint64_t Sequence = 0;
    };

    std::size_t SecretSize() const noexcept;
    std::size_t KeySize() const noexcept;
    // Key and IV from the direction's secret.
    void DeriveKeys(TqnDirection& ADirection) const;
    // The next traffic secret of the direction (a key update), with its key and IV.
    void UpdateKeys(TqnDirection& ADirection) const;
    // The handshake bytes of a record: only key updates are taken, and they must end it.
    void ReadHandshake(const std::uint8_t* AData, std::size_t ASize, std::string& AOut);
    // Sends the fatal alert ADescription (when we still may write) and raises the engine's
    // error AReason.
    [[noreturn]] void Fail(int AReason, std::uint8_t ADescription, std::string& AOut);

    TqnDirection FRead;
    // Keyed with FRead's key while a round of reads lasts.
    TqnCipherCtx FReadContext;
    TqnDirection FWrite;
    TqnTlsRecordCipher FCipher;
    // A handshake message header split across records (at most a key update's 5 bytes).
    std::array<std::uint8_t, 5> FHandshake{};
    std::uint8_t FHandshakeSize = 0;
    // Empty application records in a row; any other record ends the run.
    std::uint8_t FEmptyRecords = 0;
    // Warning alerts since the last data or handshake bytes.
    std::uint8_t FWarningAlerts = 0;
    bool FWriteClosed = false;
    // The peer's close_notify came: nothing after it is read.
    bool FReadClosed = false;
    // A fatal alert went or came: the connection is over both ways.
    bool FFailed = false;
};

}  // namespace qn
