/*
 * Seals and opens TLS 1.3 records after the handshake, with a key, IV and sequence number per
 * direction derived from two traffic secrets. Outgoing data is cut into records and sealed; an
 * incoming record is checked, opened and handled by its inner type: data goes to the caller's
 * stream, a key update replaces keys, an alert closes or fails the connection. Records must be
 * passed in wire order, since the nonce comes from their count. What reading has to send back is
 * appended to the caller's output string, even when the call then raises.
 */
#include "tls/TlsRecordLayer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include "tls/SslStatus.h"
#include "tls/SspiError.h"

namespace qn {

namespace {

constexpr std::uint8_t kKeyUpdate = 24;
constexpr std::uint8_t kCloseNotify = 0;
constexpr std::uint8_t kUserCanceled = 90;
constexpr std::uint8_t kWarning = 1;
constexpr std::uint8_t kFatal = 2;

struct TqnKdfCtxDeleter {
    void operator()(EVP_KDF_CTX* AContext) const noexcept { EVP_KDF_CTX_free(AContext); }
};

[[noreturn]] void RaiseInternal(const char* AWhat) {
    ERR_clear_error();
    throw EqnSSPIError(std::string("TLS record protection failed: ") + AWhat, sec::SEC_E_INTERNAL_ERROR);
}

// The algorithms are fetched once: fetching per record would take the provider store's lock
// every time. They are never changed after.
const EVP_CIPHER* CipherOf(TqnTlsRecordCipher ACipher) {
    static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    switch (ACipher) {
        case TqnTlsRecordCipher::rcAes128Gcm: return aes128;
        case TqnTlsRecordCipher::rcAes256Gcm: return aes256;
        case TqnTlsRecordCipher::rcChaCha20Poly1305: return chacha;
    }
    return nullptr;
}

EVP_KDF* Hkdf() {
    static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return hkdf;
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
void ExpandLabel(const char* ADigest, std::span<const std::uint8_t> ASecret, std::string_view ALabel,
                 std::uint8_t* AOut, std::size_t ASize) {
    // The info block is the output size in two bytes, the length of prefix and label, the two
    // texts, and a zero for the empty context. A 16-byte "key" gives 00 10, 09, "tls13 key", 00:
    // 13 bytes.
    constexpr std::string_view prefix = "tls13 ";
    std::uint8_t info[2 + 1 + 255 + 1];
    std::size_t at = 0;
    info[at++] = static_cast<std::uint8_t>(ASize >> 8);
    info[at++] = static_cast<std::uint8_t>(ASize);
    info[at++] = static_cast<std::uint8_t>(prefix.size() + ALabel.size());
    std::memcpy(info + at, prefix.data(), prefix.size());
    at += prefix.size();
    std::memcpy(info + at, ALabel.data(), ALabel.size());
    at += ALabel.size();
    info[at++] = 0;
    std::unique_ptr<EVP_KDF_CTX, TqnKdfCtxDeleter> context(Hkdf() ? EVP_KDF_CTX_new(Hkdf()) : nullptr);
    if (!context) RaiseInternal("no HKDF");
    // The traffic secret is already a pseudorandom key, so HKDF's extract step is left out;
    // running it would give keys the peer does not have.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(ADigest), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ASecret.data()), ASecret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, at),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(context.get(), AOut, ASize, params) != 1) RaiseInternal("HKDF-Expand");
}

// The record's nonce: the IV with the sequence number (big-endian) over its last 8 bytes.
void Nonce(const std::array<std::uint8_t, 12>& AIv, std::uint64_t ASequence, std::uint8_t (&ANonce)[12]) {
    // Sequence 0x0102 changes byte 11 by 0x02 and byte 10 by 0x01, while bytes 0 to 3 stay those
    // of the IV. Using a number twice under one key would repeat the nonce, which breaks the
    // protection of these ciphers.
    std::memcpy(ANonce, AIv.data(), sizeof ANonce);
    for (int i = 0; i < 8; ++i) ANonce[11 - i] ^= static_cast<std::uint8_t>(ASequence >> (8 * i));
}

// The engine's error for AReason: same status and text as when the engine itself failed.
[[noreturn]] void RaiseReason(int AReason) {
    const unsigned long error = ERR_PACK(ERR_LIB_SSL, 0, AReason);
    throw EqnSSPIError(SslErrorText(error), SslErrorToStatus(error));
}

}  // namespace

std::optional<TqnTlsRecordCipher> TqnTlsRecordLayer::CipherOfSuite(std::uint16_t ASuite) {
    switch (ASuite) {
        case 0x1301: return TqnTlsRecordCipher::rcAes128Gcm;
        case 0x1302: return TqnTlsRecordCipher::rcAes256Gcm;
        case 0x1303: return TqnTlsRecordCipher::rcChaCha20Poly1305;
        default: return std::nullopt;
    }
}

TqnTlsRecordLayer::TqnTlsRecordLayer(TqnTlsRecordCipher ACipher, std::span<const std::uint8_t> AReadSecret,
                                     std::uint64_t AReadSequence, std::span<const std::uint8_t> AWriteSecret,
                                     std::uint64_t AWriteSequence)
    : FCipher(ACipher) {
    // A secret of the wrong length is refused before it is copied into the fixed arrays. The
    // sequence numbers are the next ones to use: a secret that has already protected records must
    // not start again at 0.
    if (AReadSecret.size() != SecretSize() || AWriteSecret.size() != SecretSize()) RaiseInternal("secret size");
    std::copy(AReadSecret.begin(), AReadSecret.end(), FRead.Secret.begin());
    std::copy(AWriteSecret.begin(), AWriteSecret.end(), FWrite.Secret.begin());
    FRead.Sequence = AReadSequence;
    FWrite.Sequence = AWriteSequence;
    DeriveKeys(FRead);
    DeriveKeys(FWrite);
}

TqnTlsRecordLayer::~TqnTlsRecordLayer() {
    // OPENSSL_cleanse rather than memset, because a compiler may drop a plain write to memory that
    // is about to die.
    OPENSSL_cleanse(&FRead, sizeof FRead);
    OPENSSL_cleanse(&FWrite, sizeof FWrite);
}

// Built per call instead of kept per direction: an idle connection saves about 1.1 KB a direction.
TqnTlsRecordLayer::TqnCipherCtx TqnTlsRecordLayer::KeyedContext(const std::uint8_t* AKey, bool AEncrypt) const {
    // Sets the key but no nonce. Each record then starts with an init that passes a null cipher
    // and key, which keeps these and changes the nonce alone. An algorithm that could not be
    // fetched shows up here as a null cipher.
    TqnCipherCtx context(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = CipherOf(FCipher);
    if (!context || !cipher || EVP_CipherInit_ex2(context.get(), cipher, AKey, nullptr, AEncrypt ? 1 : 0, nullptr) != 1)
        RaiseInternal("cipher setup");
    return context;
}

std::size_t TqnTlsRecordLayer::SecretSize() const noexcept {
    // The secret's length follows the suite's hash and the key's length the cipher: 32 and 16
    // bytes for AES-128, 48 and 32 for AES-256, 32 and 32 for ChaCha20.
    return FCipher == TqnTlsRecordCipher::rcAes256Gcm ? 48 : 32;
}

std::size_t TqnTlsRecordLayer::KeySize() const noexcept {
    return FCipher == TqnTlsRecordCipher::rcAes128Gcm ? 16 : 32;
}

void TqnTlsRecordLayer::DeriveKeys(TqnDirection& ADirection) const {
    // Leaves the sequence number alone: the constructor takes it from its caller, and UpdateKeys
    // sets it to 0.
    const char* digest = SecretSize() == 48 ? "SHA384" : "SHA256";
    const std::span<const std::uint8_t> secret(ADirection.Secret.data(), SecretSize());
    ExpandLabel(digest, secret, "key", ADirection.Key.data(), KeySize());
    ExpandLabel(digest, secret, "iv", ADirection.Iv.data(), ADirection.Iv.size());
}

void TqnTlsRecordLayer::UpdateKeys(TqnDirection& ADirection) const {
    const char* digest = SecretSize() == 48 ? "SHA384" : "SHA256";
    // The next secret gets its own buffer because the old one is the input. It must be stored
    // before DeriveKeys runs, which reads it from the direction, and the count restarts at 0 as
    // the peer's does under new keys.
    std::array<std::uint8_t, 48> next{};
    ExpandLabel(digest, {ADirection.Secret.data(), SecretSize()}, "traffic upd", next.data(), SecretSize());
    ADirection.Secret = next;
    OPENSSL_cleanse(next.data(), next.size());
    ADirection.Sequence = 0;
    DeriveKeys(ADirection);
}

void TqnTlsRecordLayer::Write(const void* AData, std::size_t ASize, std::string& AOut, std::uint8_t AType) {
    if (ASize == 0) return;
    // AData must not point into AOut, as the resize may move the string's memory. If sealing
    // fails, the string is cut back to this length so that no half-built record is left in it.
    const std::size_t at = AOut.size();
    AOut.resize(at + WrittenSize(ASize));
    try {
        Write(AData, ASize, reinterpret_cast<std::uint8_t*>(AOut.data()) + at, AType);
    } catch (...) {
        AOut.resize(at);
        throw;
    }
}

void TqnTlsRecordLayer::Write(const void* AData, std::size_t ASize, std::uint8_t* ARoom, std::uint8_t AType) {
    // ARoom must have space for WrittenSize(ASize) bytes.
    if (ASize == 0) return;
    if (FWriteClosed) RaiseReason(SSL_R_PROTOCOL_IS_SHUTDOWN);
    TqnCipherCtx context = KeyedContext(FWrite.Key.data(), true);
    const auto* source = static_cast<const std::uint8_t*>(AData);
    for (std::size_t done = 0; done < ASize;) {
        // One byte more than kMaxPlaintext makes two records, the second with a single byte of
        // content. Each body also holds the type byte and the tag.
        const std::size_t piece = std::min(ASize - done, kMaxPlaintext);
        const std::size_t body = piece + 1 + kTagSize;
        ARoom[0] = kApplicationData;  // the real type is inside, encrypted
        ARoom[1] = 3;
        ARoom[2] = 3;
        ARoom[3] = static_cast<std::uint8_t>(body >> 8);
        ARoom[4] = static_cast<std::uint8_t>(body);
        std::uint8_t* text = ARoom + kHeaderSize;
        // memmove allows a piece to lie in its final place already. With several pieces the source
        // must not overlap ARoom that way: the type byte and tag of one record would overwrite the
        // start of the next piece.
        std::memmove(text, source + done, piece);
        text[piece] = AType;
        std::uint8_t nonce[12];
        Nonce(FWrite.Iv, FWrite.Sequence, nonce);
        int length = 0;
        // The header goes in first as additional data (null output), so it has to be complete by
        // now. Text and type byte are then encrypted in place, and the tag is put behind them.
        if (EVP_CipherInit_ex2(context.get(), nullptr, nullptr, nonce, 1, nullptr) != 1 ||
            EVP_EncryptUpdate(context.get(), nullptr, &length, ARoom, static_cast<int>(kHeaderSize)) != 1 ||
            EVP_EncryptUpdate(context.get(), text, &length, text, static_cast<int>(piece + 1)) != 1 ||
            EVP_EncryptFinal_ex(context.get(), text + piece + 1, &length) != 1 ||
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), text + piece + 1) != 1)
            RaiseInternal("encryption");
        // Counts records, not calls. The peer counts the same way, and a mismatch makes its tag
        // check fail.
        ++FWrite.Sequence;
        ARoom += kHeaderSize + body;
        done += piece;
    }
}

TqnTlsRecordLayer::TqnReadResult TqnTlsRecordLayer::Read(const std::uint8_t* ARecord, std::size_t ASize,
                                                         TqnStream& APlainOut, std::string& AOut) {
    // After a failure each later call raises again, while a connection closed by the peer keeps
    // answering rrClosed without looking at the bytes.
    if (FFailed) RaiseReason(SSL_R_PROTOCOL_IS_SHUTDOWN);
    if (FReadClosed) return TqnReadResult::rrClosed;
    if (ASize < kHeaderSize || ARecord[1] != 3) Fail(SSL_R_WRONG_VERSION_NUMBER, SSL_AD_PROTOCOL_VERSION, AOut);
    // Big-endian: bytes 01 17 mean 279. The upper bound is tested before the comparison with
    // ASize, so an oversized record gets its own alert, and it keeps the text within the local
    // array below.
    const std::size_t length = static_cast<std::size_t>(ARecord[3]) << 8 | ARecord[4];
    if (length > kMaxCiphertext) Fail(SSL_R_ENCRYPTED_LENGTH_TOO_LONG, SSL_AD_RECORD_OVERFLOW, AOut);
    // After the handshake everything comes protected; a plain record of any type is out of place.
    if (ARecord[0] != kApplicationData) Fail(SSL_R_UNEXPECTED_RECORD, SSL_AD_UNEXPECTED_MESSAGE, AOut);
    if (length != ASize - kHeaderSize) Fail(SSL_R_RECORD_LENGTH_MISMATCH, SSL_AD_DECODE_ERROR, AOut);
    // At least one byte must remain beside the tag, for the type; a shorter length would make
    // cipherSize zero or wrap around.
    if (length <= kTagSize) Fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SSL_AD_BAD_RECORD_MAC, AOut);

    std::uint8_t plain[kMaxCiphertext];
    const std::size_t cipherSize = length - kTagSize;
    std::uint8_t nonce[12];
    Nonce(FRead.Iv, FRead.Sequence, nonce);
    // Kept for as long as the read key stays the same. ReadHandshake and Fail drop it, and the
    // next record opened builds one from the current key.
    if (!FReadContext) FReadContext = KeyedContext(FRead.Key.data(), false);
    EVP_CIPHER_CTX* context = FReadContext.get();
    int out = 0;
    if (EVP_CipherInit_ex2(context, nullptr, nullptr, nonce, 0, nullptr) != 1 ||
        EVP_DecryptUpdate(context, nullptr, &out, ARecord, static_cast<int>(kHeaderSize)) != 1 ||
        EVP_DecryptUpdate(context, plain, &out, ARecord + kHeaderSize, static_cast<int>(cipherSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                            const_cast<std::uint8_t*>(ARecord + kHeaderSize + cipherSize)) != 1)
        RaiseInternal("decryption");
    // The text counts as genuine once the tag matches here, so until then it stays in the local
    // buffer, and a mismatch wipes it.
    if (EVP_DecryptFinal_ex(context, plain + cipherSize, &out) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(plain, cipherSize);
        Fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SSL_AD_BAD_RECORD_MAC, AOut);
    }
    ++FRead.Sequence;
    // The content type is the last byte that is not padding.
    std::size_t size = cipherSize;
    while (size > 0 && plain[size - 1] == 0) --size;
    if (size == 0) Fail(SSL_R_BAD_RECORD_TYPE, SSL_AD_UNEXPECTED_MESSAGE, AOut);
    // For example, 41 42 17 00 00 loses its two zeros, 17 is taken as the type (application data),
    // and size ends as 2.
    const std::uint8_t type = plain[--size];
    if (size > kMaxPlaintext) Fail(SSL_R_DATA_LENGTH_TOO_LONG, SSL_AD_RECORD_OVERFLOW, AOut);
    // A handshake message split across records must not be interleaved with anything else.
    if (FHandshakeSize != 0 && type != kHandshake) Fail(SSL_R_UNEXPECTED_RECORD, SSL_AD_UNEXPECTED_MESSAGE, AOut);
    // Empty data records cost a decryption and bring nothing, so kMaxEmptyRecords in a row pass
    // and the next one fails. Empty handshake and alert records are refused further down.
    if (size != 0)
        FEmptyRecords = 0;
    else if (type == kApplicationData && ++FEmptyRecords > kMaxEmptyRecords)
        Fail(SSL_R_RECORD_TOO_SMALL, SSL_AD_UNEXPECTED_MESSAGE, AOut);
    switch (type) {
        case kApplicationData:
            if (size > 0) {
                FWarningAlerts = 0;
                APlainOut.Write(plain, static_cast<std::int64_t>(size));
            }
            // rrData does not promise plaintext: an empty record, a key update and a tolerated
            // alert return it too.
            return TqnReadResult::rrData;
        case kHandshake:
            FWarningAlerts = 0;
            ReadHandshake(plain, size, AOut);
            return TqnReadResult::rrData;
        case kAlert:
            if (size != 2) Fail(SSL_R_BAD_LENGTH, SSL_AD_DECODE_ERROR, AOut);
            // Counted before the alert is looked at, so the fifth ends the connection whatever it says.
            if ((plain[0] == kWarning || plain[1] == kUserCanceled) && ++FWarningAlerts >= kMaxWarningAlerts)
                Fail(SSL_R_TOO_MANY_WARN_ALERTS, SSL_AD_UNEXPECTED_MESSAGE, AOut);
            if (plain[1] == kCloseNotify) {
                // Ends the reading side alone; this side may go on writing until it closes as
                // well.
                FReadClosed = true;
                return TqnReadResult::rrClosed;
            }
            // A closure alert like close_notify, not an error, whatever its level says.
            if (plain[1] == kUserCanceled) return TqnReadResult::rrData;
            // Any other alert ends the connection; the peer has already given up on it.
            FFailed = true;
            FWriteClosed = true;
            // No alert goes back. The reason is OpenSSL's offset of 1000 plus the alert's number,
            // as the engine reports received alerts: handshake_failure, 40, becomes 1040.
            RaiseReason(SSL_AD_REASON_OFFSET + plain[1]);
        default: Fail(SSL_R_UNEXPECTED_RECORD, SSL_AD_UNEXPECTED_MESSAGE, AOut);
    }
}

void TqnTlsRecordLayer::ReadHandshake(const std::uint8_t* AData, std::size_t ASize, std::string& AOut) {
    if (ASize == 0) Fail(SSL_R_BAD_LENGTH, SSL_AD_UNEXPECTED_MESSAGE, AOut);
    for (std::size_t at = 0; at < ASize; ++at) {
        // The message is gathered in a member, so it can span records: after 24 0 0 the count is
        // 3, and a next record with 1 1 completes a request of 1. A wrong type or length fails as
        // soon as its bytes are in.
        FHandshake[FHandshakeSize++] = AData[at];
        // The server answers nothing but key updates once the handshake is over.
        if (FHandshakeSize == 1 && FHandshake[0] != kKeyUpdate)
            Fail(SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE, AOut);
        if (FHandshakeSize == 4 && (FHandshake[1] != 0 || FHandshake[2] != 0 || FHandshake[3] != 1))
            Fail(SSL_R_LENGTH_MISMATCH, SSL_AD_DECODE_ERROR, AOut);
        if (FHandshakeSize < FHandshake.size()) continue;
        const std::uint8_t request = FHandshake[4];
        FHandshakeSize = 0;
        if (request > 1) Fail(SSL_R_BAD_KEY_UPDATE, SSL_AD_ILLEGAL_PARAMETER, AOut);
        // The read keys change behind this message: it must end its record.
        if (at + 1 != ASize) Fail(SSL_R_NOT_ON_RECORD_BOUNDARY, SSL_AD_UNEXPECTED_MESSAGE, AOut);
        // With our side closed no answer can go out, but the read keys below still change, because
        // the peer has changed its own.
        if (request == 1 && !FWriteClosed) {
            // Ours goes out under the old keys; everything after it under the new ones.
            const std::uint8_t answer[] = {kKeyUpdate, 0, 0, 1, 0};
            Write(answer, sizeof answer, AOut, kHandshake);
            UpdateKeys(FWrite);
        }
        // The kept context holds the old key and must go with it, or the next record would fail
        // its tag check.
        FReadContext.reset();
        UpdateKeys(FRead);
    }
}

void TqnTlsRecordLayer::Close(std::string& AOut) {
    if (FWriteClosed) return;
    const std::uint8_t alert[] = {kWarning, kCloseNotify};
    // Sealed before the flag is set, because Write refuses afterwards. A second call does nothing,
    // and reading stays possible.
    Write(alert, sizeof alert, AOut, kAlert);
    FWriteClosed = true;
}

void TqnTlsRecordLayer::Fail(int AReason, std::uint8_t ADescription, std::string& AOut) {
    // The alert is sealed before the flags go up, for the same reason as in Close, and is already
    // in AOut when the exception leaves, so the caller can still send it. With the sending side
    // closed there is no alert, just the error.
    if (!FWriteClosed) {
        const std::uint8_t alert[] = {kFatal, ADescription};
        try {
            Write(alert, sizeof alert, AOut, kAlert);
        } catch (const EqnSSPIError&) {
            // Nothing can be sealed any more; the connection ends without the alert.
        }
    }
    FWriteClosed = true;
    FFailed = true;
    FHandshakeSize = 0;
    FReadContext.reset();
    RaiseReason(AReason);
}

}  // namespace qn
