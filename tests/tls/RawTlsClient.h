#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "crypto/Certificate.h"
#include "tls/TlsSspi.h"

namespace qn::test {

// An OpenSSL client driven by hand, for what the library's own client does not do: offering
// chosen suites, resuming a session, and sealing records of any kind, as a misbehaving peer
// would. Memory BIOs against a server session, or a blocking socket.
class RawTlsClient {
public:
    struct Options {
        int MinVersion = 0;
        int MaxVersion = TLS1_2_VERSION;
        std::string Ciphers;  // empty: the library's default
        TqnCertificate* Certificate = nullptr;
        SSL_SESSION* Session = nullptr;  // offered for resumption (not taken over)
        bool AnyProtocol = false;        // security level 0, so TLS 1.0 and 1.1 are possible
    };

    explicit RawTlsClient(const Options& AOptions);
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;
    ~RawTlsClient();

    // Runs the handshake in memory against AServer, which gets AServerCerts when it asks;
    // what the server raises comes through. Returns whether the client completed it.
    bool HandshakeWith(TqnTlsServerSspi& AServer, TqnCertificateList* AServerCerts);
    // Runs the handshake over a connected blocking socket.
    bool HandshakeOver(int AFd);

    SSL* Ssl() const { return FSsl; }
    bool Reused() const { return SSL_session_reused(FSsl) == 1; }
    std::string CipherName() const;
    // A new reference to the session, for a later client to resume (SSL_SESSION_free it).
    SSL_SESSION* TakeSession() const { return SSL_get1_session(FSsl); }

    // One TLS 1.2 AES-GCM record of AType holding APlain, sealed with the client's write key and
    // its next sequence number; the engine itself must write nothing more meanwhile.
    std::string SealRecord(unsigned char AType, std::string_view APlain);
    // Memory mode: what the client wrote so far, and bytes from the server.
    std::string TakeOutput();
    void Feed(std::string_view ABytes);

private:
    void DeriveKeys();

    SSL_CTX* FCtx = nullptr;
    SSL* FSsl = nullptr;
    BIO* FInput = nullptr;   // owned by FSsl (memory mode)
    BIO* FOutput = nullptr;  // owned by FSsl (memory mode)
    unsigned char FKey[32] = {};
    unsigned char FSalt[4] = {};
    std::size_t FKeyLength = 0;
    std::uint64_t FSequence = 1;  // the client's Finished was record 0 of the epoch
};

// A TLS 1.2 ClientHello handshake message: what a renegotiating client sends.
std::string RenegotiationHello();

}  // namespace qn::test
