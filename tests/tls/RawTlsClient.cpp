/*
 * A TLS client on OpenSSL that accepts whatever certificate the server shows. The handshake runs
 * either in memory against a TqnTlsServerSspi, with HandshakeWith carrying the bytes both ways, or
 * over a connected socket through HandshakeOver. After a TLS 1.2 handshake with AES-GCM,
 * SealRecord derives the client's write key and builds encrypted records by hand, with a sequence
 * count of its own beside the one inside OpenSSL.
 */
#include "RawTlsClient.h"

#include <stdexcept>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "platform/Stream.h"

namespace qn::test {

RawTlsClient::RawTlsClient(const Options& AOptions) {
    FCtx = SSL_CTX_new(TLS_client_method());
    if (!FCtx) throw std::runtime_error("SSL_CTX_new");
    // At higher security levels OpenSSL can refuse old protocol versions and weak ciphers even
    // when the version range and cipher list allow them.
    if (AOptions.AnyProtocol) SSL_CTX_set_security_level(FCtx, 0);
    if (AOptions.MinVersion) SSL_CTX_set_min_proto_version(FCtx, AOptions.MinVersion);
    if (AOptions.MaxVersion) SSL_CTX_set_max_proto_version(FCtx, AOptions.MaxVersion);
    // This list governs TLS 1.2 and below; TLS 1.3 suites are configured separately and stay as
    // they are.
    if (!AOptions.Ciphers.empty() && SSL_CTX_set_cipher_list(FCtx, AOptions.Ciphers.c_str()) != 1)
        throw std::runtime_error("cipher list");
    SSL_CTX_set_verify(FCtx, SSL_VERIFY_NONE, nullptr);
    FSsl = SSL_new(FCtx);
    if (AOptions.Certificate) {
        // OpenSSL takes its own reference to the key, so this one may be released at the end of
        // the block.
        EvpPkeyPtr key = AOptions.Certificate->PrivateKey();
        if (SSL_use_certificate(FSsl, AOptions.Certificate->X509Cert()) != 1 || SSL_use_PrivateKey(FSsl, key.get()) != 1)
            throw std::runtime_error("client certificate");
    }
    if (AOptions.Session && SSL_set_session(FSsl, AOptions.Session) != 1) throw std::runtime_error("session");
    SSL_set_connect_state(FSsl);
}

RawTlsClient::~RawTlsClient() {
    OPENSSL_cleanse(FKey, sizeof FKey);
    // Ended as if closed properly: the library keeps the session resumable then.
    SSL_set_shutdown(FSsl, SSL_SENT_SHUTDOWN);
    SSL_free(FSsl);
    SSL_CTX_free(FCtx);
}

std::string RawTlsClient::CipherName() const {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(FSsl);
    return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

std::string RawTlsClient::TakeOutput() {
    std::string out;
    if (!FOutput) return out;
    char buffer[4096];
    for (int n; (n = BIO_read(FOutput, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

void RawTlsClient::Feed(std::string_view ABytes) {
    if (!ABytes.empty()) BIO_write(FInput, ABytes.data(), static_cast<int>(ABytes.size()));
}

bool RawTlsClient::HandshakeWith(TqnTlsServerSspi& AServer, TqnCertificateList* AServerCerts) {
    FInput = BIO_new(BIO_s_mem());
    FOutput = BIO_new(BIO_s_mem());
    // An empty input buffer must read as "try again", not as end of stream; otherwise the
    // handshake would fail instead of reporting SSL_ERROR_WANT_READ.
    BIO_set_mem_eof_return(FInput, -1);
    // FSsl owns both buffers from here on and SSL_free releases them, so the destructor does not
    // free them itself.
    SSL_set_bio(FSsl, FInput, FOutput);
    TqnTlsState server = tsAwaitingPeer;
    for (int round = 0; round < 20; ++round) {
        const int done = SSL_do_handshake(FSsl);
        std::string toServer = TakeOutput();
        // The client can finish first, with its last message still undelivered. In TLS 1.3, round
        // 1 returns 1 with that message in toServer, the server becomes ready on reading it, and
        // round 2 finds nothing left to send.
        if (done == 1 && server == tsReady && toServer.empty()) return true;
        if (done != 1 && SSL_get_error(FSsl, done) != SSL_ERROR_WANT_READ) return false;
        if (toServer.empty()) continue;
        TqnMemoryStream data(toServer);
        server = AServer.Handshake(data, nullptr, false);
        // The server asks for its certificate only after seeing the client's first message, so the
        // step is repeated with the list. The reply comes back in the same stream.
        if (server == tsNeedCertificate) server = AServer.Handshake(data, AServerCerts, true);
        Feed(data.View());
    }
    return false;
}

bool RawTlsClient::HandshakeOver(int AFd) {
    // The descriptor stays with the caller: SSL_free does not close a socket set this way.
    SSL_set_fd(FSsl, AFd);
    return SSL_connect(FSsl) == 1;
}

void RawTlsClient::DeriveKeys() {
    // A key length other than 0 marks the keys as derived, so later records reuse them.
    if (FKeyLength) return;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(FSsl);
    if (SSL_version(FSsl) != TLS1_2_VERSION || !cipher) throw std::runtime_error("TLS 1.2 with AES-GCM only");
    const std::string name = SSL_CIPHER_get_name(cipher);
    if (name.find("AES128-GCM") != std::string::npos)
        FKeyLength = 16;
    else if (name.find("AES256-GCM") != std::string::npos)
        FKeyLength = 32;
    else
        throw std::runtime_error("TLS 1.2 with AES-GCM only");
    unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
    const std::size_t masterLength = SSL_SESSION_get_master_key(SSL_get_session(FSsl), master, sizeof master);
    // key_block = PRF(master, "key expansion" + server random + client random):
    // client key, server key, client salt, server salt.
    std::string seed = "key expansion";
    unsigned char random[SSL3_RANDOM_SIZE];
    SSL_get_server_random(FSsl, random, sizeof random);
    // The server random comes first here, the reverse of the order used for the master secret.
    seed.append(reinterpret_cast<char*>(random), sizeof random);
    SSL_get_client_random(FSsl, random, sizeof random);
    seed.append(reinterpret_cast<char*>(random), sizeof random);
    // GCM needs no MAC keys, so the block is two keys and two 4-byte salts: 40 bytes for AES-128,
    // 72 for AES-256.
    std::vector<unsigned char> block(2 * FKeyLength + 8);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    // A writable array, as the parameter constructor takes a non-const pointer; SHA384 has the
    // same length and fits.
    char digest[] = "SHA256";
    if (name.find("SHA384") != std::string::npos) std::snprintf(digest, sizeof digest, "SHA384");
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, masterLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = context && EVP_KDF_derive(context, block.data(), block.size(), params) == 1;
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    OPENSSL_cleanse(master, sizeof master);
    if (!ok) throw std::runtime_error("key block");
    std::copy(block.begin(), block.begin() + static_cast<long>(FKeyLength), FKey);
    // Skips both keys: with AES-128 the client salt is bytes 32 to 35.
    std::copy(block.begin() + static_cast<long>(2 * FKeyLength), block.begin() + static_cast<long>(2 * FKeyLength + 4),
              FSalt);
}

std::string RawTlsClient::SealRecord(unsigned char AType, std::string_view APlain) {
    DeriveKeys();
    unsigned char explicitNonce[8];
    // The sequence number, high byte first, also serves as the explicit nonce. The server
    // authenticates with its own count, so FSequence must equal the number of records already sent
    // under this key.
    for (int i = 0; i < 8; ++i) explicitNonce[i] = static_cast<unsigned char>(FSequence >> (56 - 8 * i));
    unsigned char nonce[12];
    std::copy(FSalt, FSalt + 4, nonce);
    std::copy(explicitNonce, explicitNonce + 8, nonce + 4);
    const auto length = static_cast<unsigned>(APlain.size());
    unsigned char aad[13];
    std::copy(explicitNonce, explicitNonce + 8, aad);  // the sequence number
    aad[8] = AType;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = static_cast<unsigned char>(length >> 8);
    aad[12] = static_cast<unsigned char>(length);

    // Header 5, nonce 8, text, tag 16. For 5 bytes of text the record has 34 bytes and its header
    // says 29, while the authenticated length above is the plain 5.
    std::string record(5 + 8 + APlain.size() + 16, '\0');
    const unsigned body = static_cast<unsigned>(record.size() - 5);
    record[0] = static_cast<char>(AType);
    record[1] = 3;
    record[2] = 3;
    record[3] = static_cast<char>(body >> 8);
    record[4] = static_cast<char>(body);
    std::copy(explicitNonce, explicitNonce + 8, record.begin() + 5);
    auto* out = reinterpret_cast<unsigned char*>(record.data()) + 13;
    // The update without an output buffer feeds the authenticated header and must come before the
    // text. The tag exists only after the final call and goes right behind the ciphertext.
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok =
        cipher &&
        EVP_EncryptInit_ex(cipher, FKeyLength == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, FKey, nonce) == 1 &&
        EVP_EncryptUpdate(cipher, nullptr, &n, aad, sizeof aad) == 1 &&
        EVP_EncryptUpdate(cipher, out, &n, reinterpret_cast<const unsigned char*>(APlain.data()),
                          static_cast<int>(APlain.size())) == 1 &&
        EVP_EncryptFinal_ex(cipher, out + n, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, out + APlain.size()) == 1;
    EVP_CIPHER_CTX_free(cipher);
    if (!ok) throw std::runtime_error("seal");
    // Counted only once the record is complete, so a failed call uses up no number.
    ++FSequence;
    return record;
}

std::string RenegotiationHello() {
    std::string body;
    body += "\x03\x03";                 // client version
    body += std::string(32, '\x42');    // random
    body += '\0';                       // no session id
    // The explicit lengths here and below keep the zero bytes, at which a plain literal would end.
    body += std::string("\x00\x02\xC0\x2F", 4);  // one suite
    body += std::string("\x01\x00", 2);          // no compression
    std::string message = "\x01";
    // High byte of the three-byte length. The body has 2 + 32 + 1 + 4 + 2 = 41 bytes, so the
    // message has 45. It carries no record header, which SealRecord adds.
    message += '\0';
    message += static_cast<char>(body.size() >> 8);
    message += static_cast<char>(body.size());
    return message + body;
}

}  // namespace qn::test
