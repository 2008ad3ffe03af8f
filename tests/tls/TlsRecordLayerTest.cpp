// A TLS 1.3 server session hands its records to our own layer once the handshake is over; an
// OpenSSL client over memory BIOs checks every record that layer writes and writes the records
// it reads, so sequence numbers, keys, key updates and alerts are judged by another implementation.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TlsTestSupport.h"
#include "crypto/Certificate.h"
#include "tls/SslStatus.h"
#include "tls/SspiError.h"
#include "tls/TlsFlags.h"
#include "tls/TlsRecordLayer.h"
#include "tls/TlsSspi.h"

namespace qn {
namespace {

using test::Seal;

// Seven shares no factor with 26, so 26 neighbouring bytes run through 26 different letters, and
// the i / 251 term shifts the pattern by one every 251 bytes. A lost, doubled or swapped piece
// then shows up in a plain string comparison. Index 0 gives 'a', 1 gives 'h', 4 gives 'c' (28 % 26
// = 2) and 251 gives 'q' (1758 % 26 = 16).
std::string Numbered(std::size_t ASize) {
    std::string text(ASize, '\0');
    for (std::size_t i = 0; i < ASize; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// Two digits make one byte, so "0aff" becomes 10 and 255. The i + 1 bound leaves out an odd digit
// at the end, and an empty text gives no bytes.
std::vector<std::uint8_t> FromHex(std::string_view AHex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < AHex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(AHex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// One end of a connection in OpenSSL over memory BIOs.
class OpenSslEnd {
public:
    SSL* Ssl() const { return FSsl.get(); }
    // A memory BIO grows as needed, so a whole flight or many records go in at once. They are only
    // looked at when the SSL next reads or shakes hands.
    void Give(std::string_view ABytes) { BIO_write(FIn, ABytes.data(), static_cast<int>(ABytes.size())); }
    // Drains everything written since the last call, which may be several records in one string,
    // or an empty string when nothing is waiting.
    std::string Take() {
        std::string bytes(static_cast<std::size_t>(BIO_ctrl_pending(FOut)), '\0');
        if (!bytes.empty()) BIO_read(FOut, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    // Without partial writes enabled, and with a memory BIO that takes every byte, SSL_write
    // returns the full length. A text above 16384 bytes leaves as several records in FOut.
    void Write(std::string_view AText) {
        ASSERT_EQ(SSL_write(FSsl.get(), AText.data(), static_cast<int>(AText.size())), static_cast<int>(AText.size()));
    }
    // All plaintext the given records carry; ALast gets the SSL_get_error of the final read.
    std::string Read(int* ALast = nullptr) {
        std::string text;
        char buffer[4096];
        for (;;) {
            // One call returns data from at most one record and at most 4096 bytes, so the loop
            // goes on until the BIO runs dry, the peer closes or an error comes up. Key updates
            // and alerts among the records are handled by OpenSSL inside this call.
            const int n = SSL_read(FSsl.get(), buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            // SSL_get_error needs the result of the call just made and also looks at this thread's
            // error queue. An error left there by an earlier step would turn a plain end of input
            // into SSL_ERROR_SSL.
            if (ALast) *ALast = SSL_get_error(FSsl.get(), n);
            return text;
        }
    }

protected:
    // Only the context is made here. The derived constructors set versions, suites, callbacks and
    // certificates on it first and call Open last, because SSL_new copies the context's settings
    // at that moment.
    explicit OpenSslEnd(bool AServer) : FContext(SSL_CTX_new(AServer ? TLS_server_method() : TLS_client_method())) {}
    void Open(bool AServer) {
        FSsl.reset(SSL_new(FContext.get()));
        // Stored as an OpenSslEnd pointer, since that is the type of this here. Whoever reads it
        // back from the void pointer must cast to OpenSslEnd first and only then to the derived
        // class.
        SSL_set_app_data(FSsl.get(), this);
        FIn = BIO_new(BIO_s_mem());
        FOut = BIO_new(BIO_s_mem());
        // From here the SSL owns both BIOs and frees them with itself.
        SSL_set_bio(FSsl.get(), FIn, FOut);
        if (AServer)
            SSL_set_accept_state(FSsl.get());
        else
            SSL_set_connect_state(FSsl.get());
    }

    struct CtxFree {
        void operator()(SSL_CTX* A) const { SSL_CTX_free(A); }
    };
    struct SslFree {
        void operator()(SSL* A) const { SSL_free(A); }
    };
    std::unique_ptr<SSL_CTX, CtxFree> FContext;
    std::unique_ptr<SSL, SslFree> FSsl;
    // Borrowed from FSsl, so neither is freed here, and both are valid only as long as FSsl lives.
    BIO* FIn = nullptr;
    BIO* FOut = nullptr;
};

// A client that keeps its own application traffic secrets (test memory only) so that a test
// can forge records no real client would send.
class OpenSslClient : public OpenSslEnd {
public:
    // A null ASuite keeps OpenSSL's default TLS 1.3 suites, which suits a connection held to TLS
    // 1.2 by AMaxVersion.
    OpenSslClient(const char* ASuite, int AMaxVersion) : OpenSslEnd(false) {
        SSL_CTX_set_min_proto_version(FContext.get(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(FContext.get(), AMaxVersion);
        if (ASuite) SSL_CTX_set_ciphersuites(FContext.get(), ASuite);
        // The callback is a plain function pointer, so the lambda can capture nothing and finds
        // its client through the app data set in Open.
        SSL_CTX_set_keylog_callback(FContext.get(), [](const SSL* ASsl, const char* ALine) {
            auto* self = static_cast<OpenSslClient*>(static_cast<OpenSslEnd*>(SSL_get_app_data(ASsl)));
            const std::string_view line(ALine);
            // A key log line is a label, the client random and the secret in hex, parted by
            // spaces, so the secret is what follows the last space. It is decoded only for the two
            // labels below. The lines of a TLS 1.2 handshake match neither and leave both secrets
            // empty.
            const auto secret = [&] { return FromHex(line.substr(line.rfind(' ') + 1)); };
            if (line.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) self->ClientSecret = secret();
            if (line.starts_with("SERVER_TRAFFIC_SECRET_0 ")) self->ServerSecret = secret();
        });
        Open(false);
    }

    // The client's next secret, as after a key update it sent (HKDF-Expand-Label "traffic upd").
    void UpdateClientSecret() {
        const std::string label = "tls13 traffic upd";
        // The info block is a two-byte output length, the label length, the label and an empty
        // context given by its zero length. For a 32-byte secret it starts 00 20 11, as the label
        // has 17 characters. The braces matter, because a string literal would end at the first
        // zero byte.
        std::string info{'\0', static_cast<char>(ClientSecret.size()), static_cast<char>(label.size())};
        info += label;
        info += '\0';
        std::unique_ptr<EVP_KDF, void (*)(EVP_KDF*)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
        std::unique_ptr<EVP_KDF_CTX, void (*)(EVP_KDF_CTX*)> context(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
        // Expand only: the traffic secret is already a pseudorandom key, so the extract step of
        // HKDF must not run on it again.
        int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
        char digest[] = "SHA256";
        char digest384[] = "SHA384";
        // The parameters hold pointers, not copies, so mode, the digest names, info and
        // ClientSecret must stay alive and unchanged until the derive call. The digest follows the
        // secret's length: 48 bytes mean SHA-384, otherwise SHA-256.
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, ClientSecret.size() == 48 ? digest384 : digest, 0),
            OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ClientSecret.data(), ClientSecret.size()),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
            OSSL_PARAM_construct_end(),
        };
        // A buffer of its own, because the key parameter still points into ClientSecret while the
        // next secret is derived.
        std::vector<std::uint8_t> next(ClientSecret.size());
        ASSERT_EQ(EVP_KDF_derive(context.get(), next.data(), next.size(), params), 1);
        ClientSecret = next;
    }

    // Filled by the key log callback during the handshake and moved on by UpdateClientSecret. It
    // has to match the keys the server currently reads with, or forged records fail their tag
    // check.
    std::vector<std::uint8_t> ClientSecret;
    // Stays at the first generation, so it opens the server's records only until the server
    // updates its own sending key.
    std::vector<std::uint8_t> ServerSecret;
};

// OpenSSL's own TLS 1.3 server, the reference for what a server takes after the handshake.
// It sends no session tickets, so its first record after the handshake is its answer.
class OpenSslServer : public OpenSslEnd {
public:
    OpenSslServer(const TqnCertificate& ACertificate, const char* ASuite) : OpenSslEnd(true) {
        SSL_CTX_set_min_proto_version(FContext.get(), TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(FContext.get(), ASuite);
        // A ticket would use up the server's record number 0, and the reader in the tests, which
        // starts counting at 0, could not open the alert that follows.
        SSL_CTX_set_num_tickets(FContext.get(), 0);
        // The context takes its own reference to the key, so this one may be released when the
        // constructor ends. The checks below are EXPECT because googletest's ASSERT macros cannot
        // be used in a constructor.
        const EvpPkeyPtr key = ACertificate.PrivateKey();
        EXPECT_EQ(SSL_CTX_use_certificate(FContext.get(), ACertificate.X509Cert()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(FContext.get(), key.get()), 1);
        Open(true);
    }
};

// Connect replaces both ends, so a test may call it again for each suite or case and start with
// fresh keys and with sequence numbers at zero. Forger takes its secrets from whatever Client is
// current.
class TlsRecordLayer : public test::CertificatePairTest {
protected:
    // Handshake; the client's first data (AEarly) travels with its Finished, so it arrives
    // while the engine still holds the session and is read after the switch.
    void Connect(const char* ASuite, int AMaxVersion = TLS1_3_VERSION, const std::string& AEarly = {},
                 bool AClientCertificate = false) {
        Client = std::make_unique<OpenSslClient>(ASuite, AMaxVersion);
        Server = std::make_unique<TqnTlsServerSspi>();
        Server->SetTLSFlags({TqnTlsFlag::tfUseTLS12, TqnTlsFlag::tfUseTLS13});
        Server->SetCredentialCache(Cache);
        if (AClientCertificate) {
            Server->SetRequireClientCertificate(true);
            SSL_use_certificate(Client->Ssl(), FClientCert->X509Cert());
            SSL_use_PrivateKey(Client->Ssl(), FClientCert->PrivateKey().get());
        }
        // The list outlives a single Connect, so the certificate is added only the first time.
        if (ServerCerts.Count() == 0) ServerCerts.Add(FServerCert);
        bool earlySent = false;
        TqnTlsState state = tsAwaitingPeer;
        // The round limit makes a handshake that gets stuck fail at the assertion below instead of
        // looping forever.
        for (int round = 0; round < 10 && state != tsReady; ++round) {
            // In TLS 1.3 the client is done as soon as it has written its Finished, before the
            // server has seen it. Writing AEarly now puts it in the same BIO behind the Finished,
            // and one Take carries both.
            if (SSL_do_handshake(Client->Ssl()) == 1 && !AEarly.empty() && !earlySent) {
                Client->Write(AEarly);
                earlySent = true;
            }
            TqnMemoryStream data(Client->Take());
            if (data.Size() == 0) continue;
            // The same stream brings the client's bytes in and carries the server's answer out.
            // When the server asks for a certificate, the call is repeated on that stream with the
            // last argument true.
            state = Server->Handshake(data, &ServerCerts, false);
            if (state == tsNeedCertificate) state = Server->Handshake(data, &ServerCerts, true);
            Client->Give(data.ToString());
        }
        ASSERT_EQ(state, tsReady);
        // The client may still have to read the server's last flight, as in TLS 1.2 where the
        // server finishes last, so this call completes its side.
        ASSERT_EQ(SSL_do_handshake(Client->Ssl()), 1);
    }

    // The server's plaintext of ARecords, taken in one Decrypt.
    std::string Open(const std::string& ARecords) {
        // The same stream is passed as input and as the place for unread bytes. An empty ARecords
        // is allowed and yields data the server already holds.
        TqnMemoryStream in(ARecords), plain;
        EXPECT_EQ(Server->Decrypt(in, plain, in), tsReady);
        return plain.ToString();
    }
    std::string ClientToServer(const std::string& AText) {
        Client->Write(AText);
        return Open(Client->Take());
    }
    std::string ServerToClient(const std::string& AText) {
        Client->Give(Seal(*Server, AText));
        return Client->Read();
    }
    // Records only a forging client makes, sealed with the client's keys.
    std::unique_ptr<TqnTlsRecordLayer> Forger(std::uint64_t AClientRecords = 0, std::uint64_t AServerRecords = 0) {
        // The lookup result is dereferenced unchecked, so a forger can be made only after a
        // handshake with a suite the record layer knows, and not for a TLS 1.2 connection.
        const auto cipher = TqnTlsRecordLayer::CipherOfSuite(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(Client->Ssl())));
        // The roles are the client's: it reads with the server's secret and writes with the
        // client's. The counts are the record numbers each direction starts from. The zero
        // defaults fit only while no record has passed under those secrets, since the number goes
        // into each record's nonce.
        return std::make_unique<TqnTlsRecordLayer>(*cipher, Client->ServerSecret, AServerRecords, Client->ClientSecret,
                                                   AClientRecords);
    }

    // Shared by the servers that successive Connect calls create within one test.
    std::shared_ptr<TqnTlsCredentialCache> Cache = std::make_shared<TqnTlsCredentialCache>();
    std::unique_ptr<TqnTlsServerSspi> Server;
    TqnCertificateList ServerCerts{false};
    std::unique_ptr<OpenSslClient> Client;
};

// The second suite is the one with SHA-384 and 48-byte secrets, the others use 32 bytes, so the
// index a test picks also decides the key schedule it exercises.
constexpr const char* kSuites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};

TEST_F(TlsRecordLayer, DataBothWaysAcrossTheSwitchInEverySuiteAndSize) {
    for (const char* suite : kSuites) {
        SCOPED_TRACE(suite);
        Connect(suite, TLS1_3_VERSION, "EHLO first\r\n");
        ASSERT_TRUE(Server->OwnsRecordLayer());
        EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(Client->Ssl())), suite);
        EXPECT_EQ(Server->ProtocolVersion(), TLS1_3_VERSION);
        EXPECT_EQ(Server->GetStreamSizes().Header, 5);
        // The trailer is the 16-byte authentication tag plus the one byte of inner content type
        // that TLS 1.3 puts behind the plaintext.
        EXPECT_EQ(Server->GetStreamSizes().Trailer, 17);
        EXPECT_EQ(Open(""), "EHLO first\r\n");  // came with the Finished, read by our layer
        // 16384 bytes is the most plaintext one record holds, so 16385 needs a second record for
        // its last byte, and the client cuts 100 KiB (102400 bytes) into seven.
        for (std::size_t size : {1u, 16384u, 16385u, 100u * 1024u}) {
            const std::string text = Numbered(size);
            EXPECT_EQ(ClientToServer(text), text) << size;
            EXPECT_EQ(ServerToClient(text), text) << size;
        }
        // Many records each way, alternating, keep both sequence numbers in step.
        for (int i = 0; i < 300; ++i) {
            // Three hundred rounds carry each sequence number past 255, so its second byte comes
            // into use as well.
            const std::string line = "line " + std::to_string(i) + "\r\n";
            ASSERT_EQ(ClientToServer(line), line);
            ASSERT_EQ(ServerToClient("250 " + line), "250 " + line);
        }
    }
}

TEST_F(TlsRecordLayer, RecordsSplitAcrossReadsAreJoined) {
    Connect(kSuites[1]);
    ASSERT_TRUE(Server->OwnsRecordLayer());
    // One byte at a time splits even the five-byte header. 16389 is the header plus a full 16384
    // bytes, so the first piece of a full record (16406 bytes) stops just short of its 17-byte
    // trailer.
    for (std::size_t piece : {1u, 7u, 1000u, 16389u}) {
        SCOPED_TRACE(piece);
        // Each piece costs a Decrypt call, so the one-byte case gets a short text: 3000 bytes plus
        // 22 of framing make 3022 calls.
        const std::string text = Numbered(piece == 1 ? 3000 : 100 * 1024);
        Client->Write(text);
        const std::string records = Client->Take();
        // Fed as a socket would hand them over, the rest of a read kept by the caller.
        std::string pending, received;
        for (std::size_t at = 0; at < records.size(); at += piece) {
            pending += records.substr(at, piece);
            TqnMemoryStream in(pending), plain;
            // tsPartialData means bytes of an unfinished record were left over, and they replace
            // pending. tsReady means all was used up. tsIncompleteRecord means there is no whole
            // record yet, so pending stays as it is and the next piece is added to it.
            const TqnTlsState state = Server->Decrypt(in, plain, in);
            received += plain.ToString();
            if (state == tsPartialData)
                pending = in.ToString();
            else if (state == tsReady)
                pending.clear();
            else
                ASSERT_EQ(state, tsIncompleteRecord);
        }
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(received, text);
    }
}

TEST_F(TlsRecordLayer, ClientKeyUpdatesWithAndWithoutARequest) {
    for (int type : {SSL_KEY_UPDATE_NOT_REQUESTED, SSL_KEY_UPDATE_REQUESTED}) {
        SCOPED_TRACE(type);
        Connect(kSuites[0]);
        ASSERT_TRUE(Server->OwnsRecordLayer());
        // The second round derives its keys from the first update's secret, so a server that moved
        // on wrongly, or only once, fails here.
        for (int round = 0; round < 2; ++round) {
            // This only schedules the update. It leaves with the next SSL_write, so the server
            // gets the key update and the data sealed under the new keys in a single Decrypt.
            ASSERT_EQ(SSL_key_update(Client->Ssl(), type), 1);
            EXPECT_EQ(ClientToServer("after update\r\n"), "after update\r\n");
            // Asked for it, the server answers with its own update, and seals under the new keys.
            ASSERT_EQ(Server->HasPendingOutput(), type == SSL_KEY_UPDATE_REQUESTED);
            TqnMemoryStream answer;
            Server->TakePendingOutput(answer);
            // The answer must reach the client before the server's next data, which is already
            // sealed under the new key. Without a request the answer is empty and this adds
            // nothing.
            Client->Give(answer.ToString());
            EXPECT_EQ(ServerToClient("250 still here\r\n"), "250 still here\r\n");
        }
    }
}

TEST_F(TlsRecordLayer, CloseNotifyBothWays) {
    // The client closes first: the server sees the close and still sends its own.
    Connect(kSuites[2]);
    ASSERT_TRUE(Server->OwnsRecordLayer());
    // Zero means the client's close_notify is written but the server's has not come yet. The call
    // after the server's token returns 1, as both directions are then closed.
    EXPECT_EQ(SSL_shutdown(Client->Ssl()), 0);
    {
        // The added text is no valid record, so the call would fail if the server went on parsing
        // behind the close_notify.
        TqnMemoryStream in(Client->Take() + "ignored after the close"), plain;
        EXPECT_EQ(Server->Decrypt(in, plain, in), tsClosed);
        EXPECT_EQ(Server->Status(), sec::SEC_I_CONTEXT_EXPIRED);
        EXPECT_EQ(plain.Size(), 0);
    }
    TqnMemoryStream token;
    EXPECT_EQ(Server->Shutdown(token), tsShutdownToken);
    Client->Give(token.ToString());
    EXPECT_EQ(SSL_shutdown(Client->Ssl()), 1);

    // The server closes first.
    Connect(kSuites[2]);
    ASSERT_TRUE(Server->OwnsRecordLayer());
    TqnMemoryStream first;
    EXPECT_EQ(Server->Shutdown(first), tsShutdownToken);
    Client->Give(first.ToString());
    int last = 0;
    EXPECT_EQ(Client->Read(&last), "");
    EXPECT_EQ(last, SSL_ERROR_ZERO_RETURN);
}

TEST_F(TlsRecordLayer, TamperedRecordEndsTheConnectionWithBadRecordMac) {
    Connect(kSuites[0]);
    ASSERT_TRUE(Server->OwnsRecordLayer());
    Client->Write("MAIL FROM:<a@b>\r\n");
    std::string records = Client->Take();
    // Index 8 is the fourth byte after the five-byte header. Type, version and length stay valid,
    // so only the tag check can notice the change.
    records[8] ^= 0x01;
    TqnMemoryStream in(records), plain;
    try {
        Server->Decrypt(in, plain, in);
        FAIL() << "a tampered record was accepted";
    } catch (const EqnSSPIError& e) {
        EXPECT_EQ(e.ErrorNumber(), sec::SEC_E_DECRYPT_FAILURE);
    }
    EXPECT_EQ(plain.Size(), 0);
    // The fatal alert is owed to the peer, which reads it as such.
    ASSERT_TRUE(Server->HasPendingOutput());
    TqnMemoryStream alert;
    Server->TakePendingOutput(alert);
    Client->Give(alert.ToString());
    int last = 0;
    Client->Read(&last);
    EXPECT_EQ(last, SSL_ERROR_SSL);
    // OpenSSL reports a received alert as reason 1000 plus its number, here 1020 for
    // bad_record_mac. The peek leaves the entry queued, hence the clear that follows, which keeps
    // it out of later SSL_get_error results.
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_AD_REASON_OFFSET + SSL_AD_BAD_RECORD_MAC);
    ERR_clear_error();
    // Nothing more is read or written on it, and no close token follows the alert.
    TqnMemoryStream again(records), none;
    EXPECT_THROW(Server->Decrypt(again, none, again), EqnSSPIError);
    EXPECT_THROW(Seal(*Server, "x"), EqnSSPIError);
    TqnMemoryStream token;
    // tsReady instead of tsShutdownToken tells that there is no token to send.
    EXPECT_EQ(Server->Shutdown(token), tsReady);
}

// Records a well-behaved client never sends, each answered with the alert and the status the
// engine gives them.
TEST_F(TlsRecordLayer, ForbiddenRecordsAreRefusedWithTheirAlert) {
    struct Case {
        const char* Name;
        std::uint8_t Type;
        std::string Content;
        int Alert;  // 0: refused without an alert of ours (the peer sent a fatal one)
        int Status;
        int Times = 1;  // the record is sent this many times; the last one is refused
    };
    // The length is given because the message holds zero bytes: type 24, a three-byte length of 1,
    // then 0 for an update that asks for none in return.
    const std::string keyUpdate("\x18\x00\x00\x01\x00", 5);
    // Type is the inner content type, sealed inside the record: 20 ChangeCipherSpec, 21 alert, 22
    // handshake, 23 application data. An alert is its level and number, so 02 28 is a fatal
    // handshake_failure. The empty run needs one record more than its constant to be refused,
    // while the warning run is refused on reaching its constant.
    const Case cases[] = {
        {"a new ClientHello", 22, std::string("\x01\x00\x00\x02\x03\x03", 6), SSL_AD_UNEXPECTED_MESSAGE,
         sec::SEC_E_ILLEGAL_MESSAGE},
        {"a certificate", 22, std::string("\x0b\x00\x00\x00", 4), SSL_AD_UNEXPECTED_MESSAGE, sec::SEC_E_ILLEGAL_MESSAGE},
        {"a key update of another kind", 22, std::string("\x18\x00\x00\x01\x02", 5), SSL_AD_ILLEGAL_PARAMETER,
         sec::SEC_E_INVALID_TOKEN},
        {"a key update of the wrong length", 22, std::string("\x18\x00\x00\x02\x00\x00", 6), SSL_AD_DECODE_ERROR,
         sec::SEC_E_ILLEGAL_MESSAGE},
        {"a key update not at the end of its record", 22, keyUpdate + keyUpdate, SSL_AD_UNEXPECTED_MESSAGE,
         sec::SEC_E_INVALID_TOKEN},
        {"a ChangeCipherSpec inside", 20, "\x01", SSL_AD_UNEXPECTED_MESSAGE, sec::SEC_E_ILLEGAL_MESSAGE},
        {"an unknown inner type", 99, "x", SSL_AD_UNEXPECTED_MESSAGE, sec::SEC_E_ILLEGAL_MESSAGE},
        {"an empty handshake record", 22, "", SSL_AD_UNEXPECTED_MESSAGE, sec::SEC_E_INVALID_TOKEN},
        {"an alert of three bytes", 21, "\x02\x28\x01", SSL_AD_DECODE_ERROR, sec::SEC_E_INVALID_TOKEN},
        {"the client's fatal alert", 21, "\x02\x28", 0, sec::SEC_E_ALGORITHM_MISMATCH},
        {"empty application records past the limit", 23, "", SSL_AD_UNEXPECTED_MESSAGE, sec::SEC_E_INVALID_TOKEN,
         TqnTlsRecordLayer::kMaxEmptyRecords + 1},
        {"warning alerts up to the limit", 21, "\x01\x5a", SSL_AD_UNEXPECTED_MESSAGE, sec::SEC_E_INVALID_TOKEN,
         TqnTlsRecordLayer::kMaxWarningAlerts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Connect(kSuites[1]);
        ASSERT_TRUE(Server->OwnsRecordLayer());
        // One forger writes all repeats of a case, so its sequence number advances along with the
        // server's.
        auto forger = Forger();
        std::string records;
        for (int i = 0; i < c.Times; ++i) {
            if (c.Content.empty()) {
                // Our layer seals nothing for no bytes: a zero-length record carries the type alone.
                const std::uint8_t type = c.Type;
                const std::size_t at = records.size();
                // Grown before data() is taken below, as resizing may move the string's storage.
                records.resize(at + TqnTlsRecordLayer::WrittenSize(1));
                // The one content byte is the wanted type and the type argument is 0. A TLS 1.3
                // reader drops trailing zeros and takes the last other byte as the type, so 23
                // followed by 0 reads as application data with no content.
                forger->Write(&type, 1, reinterpret_cast<std::uint8_t*>(records.data()) + at, 0);  // type, then padding
            } else {
                forger->Write(c.Content.data(), c.Content.size(), records, c.Type);
            }
        }
        TqnMemoryStream in(records), plain;
        // Stays 0 when nothing is thrown, which no case expects, so an accepted record fails the
        // comparison below.
        int status = 0;
        try {
            Server->Decrypt(in, plain, in);
        } catch (const EqnSSPIError& e) {
            status = e.ErrorNumber();
        }
        EXPECT_EQ(status, c.Status);
        ASSERT_EQ(Server->HasPendingOutput(), c.Alert != 0);
        if (c.Alert == 0) continue;
        TqnMemoryStream alert;
        Server->TakePendingOutput(alert);
        TqnMemoryStream received;
        std::string none;
        try {
            // Reading a fatal alert makes the layer throw, and the text names the alert. The
            // forger still expects server record 0, so this also shows the alert is the first
            // record the server wrote.
            forger->Read(alert.Memory(), static_cast<std::size_t>(alert.Size()), received, none);
            ADD_FAILURE() << "no alert";
        } catch (const EqnSSPIError& e) {
            EXPECT_EQ(e.what(), SslErrorText(ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + c.Alert)));
        }
    }
}

TEST_F(TlsRecordLayer, UnprotectedOrOversizedRecordsAreRefused) {
    struct Case {
        const char* Name;
        std::string Record;
        int Alert;
    };
    // The length 0x4101 is 16641, one above the 16384 + 256 that TLS 1.3 allows for a protected
    // record. Five bytes cannot hold a 16-byte tag. In the last case "GET /" is taken as a header,
    // whose version bytes 'E' and 'T' belong to no TLS version.
    const Case cases[] = {
        {"a plain handshake record", std::string("\x16\x03\x03\x00\x04\x18\x00\x00\x01", 9), SSL_AD_UNEXPECTED_MESSAGE},
        {"a record longer than the limit", std::string("\x17\x03\x03\x41\x01", 5) + std::string(0x4101, 'x'),
         SSL_AD_RECORD_OVERFLOW},
        {"a record shorter than its tag", std::string("\x17\x03\x03\x00\x05", 5) + "12345", SSL_AD_BAD_RECORD_MAC},
        {"no record at all", std::string("GET / HTTP/1.1\r\n"), SSL_AD_PROTOCOL_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Connect(kSuites[0]);
        ASSERT_TRUE(Server->OwnsRecordLayer());
        TqnMemoryStream in(c.Record), plain;
        EXPECT_THROW(Server->Decrypt(in, plain, in), EqnSSPIError);
        ASSERT_TRUE(Server->HasPendingOutput());
        TqnMemoryStream alert;
        Server->TakePendingOutput(alert);
        std::string none;
        TqnMemoryStream received;
        try {
            // Although the refused input was not protected, the alert is sealed with the server's
            // keys, so a fresh forger is needed to open it.
            Forger()->Read(alert.Memory(), static_cast<std::size_t>(alert.Size()), received, none);
            ADD_FAILURE() << "no alert";
        } catch (const EqnSSPIError& e) {
            EXPECT_EQ(e.what(), SslErrorText(ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + c.Alert)));
        }
    }
}

TEST_F(TlsRecordLayer, UserCanceledWarningIsPassedOver) {
    Connect(kSuites[2]);
    auto forger = Forger();
    std::string records;
    forger->Write("\x01\x5a", 2, records, TqnTlsRecordLayer::kAlert);
    // Without a type argument the record is application data. Both records go into one Decrypt, so
    // the warning must neither stop the call nor leave anything in the plaintext.
    forger->Write("QUIT\r\n", 6, records);
    EXPECT_EQ(Open(records), "QUIT\r\n");
}

// Runs of records that carry nothing (empty application records, warnings) are taken up to
// the engine's limits and no further: OpenSSL's own server gets the same records and must
// end the connection at the same record with the same alert, or take them all as ours does.
TEST_F(TlsRecordLayer, RunsOfEmptyRecordsAndWarningsEndWhereTheEnginesDo) {
    // One letter per record: e empty application data, d data, k key update, w user_canceled
    // warning, u user_canceled at the fatal level, c warning close_notify, C fatal
    // close_notify, n warning no_renegotiation.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);  // for the texts of the table
    const auto times = [](int ACount, char AKind) { return std::string(static_cast<std::size_t>(ACount), AKind); };
    const std::string refusedByUs = "refused at %: " + SslErrorText(ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET +
                                                                                          SSL_AD_UNEXPECTED_MESSAGE));
    // Fills in the zero-based index of the refused record. With 33 empty records, 0 to 31 pass and
    // 32 is refused. In "uuuudwwwwu" the data at 4 resets the count, the warnings at 5 to 8 make
    // four, and the fifth at 9 is refused.
    const auto refused = [&](int AIndex) {
        std::string text = refusedByUs;
        return text.replace(text.find('%'), 1, std::to_string(AIndex));
    };
    // End is the exact text run returns. "refused at 1" with nothing behind it means the
    // connection failed without an alert being sent back.
    const struct {
        const char* Name;
        std::string Records;
        std::string End;
    } cases[] = {
        {"32 empty records, data, 32 more", times(32, 'e') + "d" + times(32, 'e'), "accepted"},
        {"33 empty records", times(33, 'e'), refused(32)},
        {"a warning ends a run of empty records", times(20, 'e') + "w" + times(20, 'e'), "accepted"},
        {"a key update ends a run of empty records", times(20, 'e') + "k" + times(20, 'e'), "accepted"},
        {"four warnings, data, four more", "wwwwdwwww", "accepted"},
        {"five warnings", "wwwww", refused(4)},
        {"user_canceled at the fatal level is passed over, and counted", "uuuudwwwwu", refused(9)},
        {"empty records do not end a run of warnings", "wwwweew", refused(6)},
        {"a key update ends a run of warnings", "wwwwkwwww", "accepted"},
        {"a warning close_notify as the fifth warning", "wwwwc", refused(4)},
        {"a fatal close_notify is not counted", "wwwwCd", "closed at 4"},
        {"a warning of another kind ends the connection", "wn", "refused at 1"},
    };
    // Each record goes in on its own, so the one that ends the connection is known.
    struct TqnTaken {
        // With both flags false the record was taken and the connection goes on.
        bool Closed = false;
        bool Refused = false;
        std::string Alert;  // what the server sent when it refused
    };
    // Feeds the kinds one by one through AFeed and describes the first record that ends the
    // connection, or returns "accepted". It forges with the secrets of the current Client, so that
    // client must have finished its handshake with the end AFeed talks to.
    const auto run = [&](const std::string& AKinds, const std::function<TqnTaken(const std::string&)>& AFeed) {
        auto forger = Forger();
        for (std::size_t i = 0; i < AKinds.size(); ++i) {
            std::string record;
            const std::uint8_t data = TqnTlsRecordLayer::kApplicationData;
            switch (AKinds[i]) {
                case 'e':
                    record.resize(TqnTlsRecordLayer::WrittenSize(1));
                    forger->Write(&data, 1, reinterpret_cast<std::uint8_t*>(record.data()), 0);  // type, then padding
                    break;
                case 'd': forger->Write("x", 1, record); break;
                case 'k': forger->Write("\x18\x00\x00\x01\x00", 5, record, TqnTlsRecordLayer::kHandshake); break;
                case 'w': forger->Write("\x01\x5a", 2, record, TqnTlsRecordLayer::kAlert); break;
                case 'u': forger->Write("\x02\x5a", 2, record, TqnTlsRecordLayer::kAlert); break;
                case 'c': forger->Write("\x01\x00", 2, record, TqnTlsRecordLayer::kAlert); break;
                case 'C': forger->Write("\x02\x00", 2, record, TqnTlsRecordLayer::kAlert); break;
                case 'n': forger->Write("\x01\x64", 2, record, TqnTlsRecordLayer::kAlert); break;
            }
            // The key update itself is still sealed under the old key. After it the secret moves
            // on, and a new forger starts again at record number 0, as the server does for its new
            // read key.
            if (AKinds[i] == 'k') {
                Client->UpdateClientSecret();
                forger = Forger();
            }
            const TqnTaken taken = AFeed(record);
            const std::string at = " at " + std::to_string(i);
            if (taken.Closed) return "closed" + at;
            if (!taken.Refused) continue;
            if (taken.Alert.empty()) return "refused" + at;
            // The server's alert, read with its keys: its first record since the handshake.
            TqnMemoryStream plain;
            std::string none;
            try {
                // A key update of kind 'k' asks for no answer, so the server's sending key is
                // still the first one and its alert is record 0.
                Forger()->Read(reinterpret_cast<const std::uint8_t*>(taken.Alert.data()), taken.Alert.size(), plain, none);
            } catch (const EqnSSPIError& e) {
                return "refused" + at + ": " + e.what();
            }
            return "refused" + at + ", then a record that is no alert";
        }
        // An explicit string, because every return of the lambda must deduce the same type.
        return std::string("accepted");
    };
    const auto ours = [this](const std::string& ARecord) {
        TqnTaken taken;
        TqnMemoryStream in(ARecord), plain;
        try {
            taken.Closed = Server->Decrypt(in, plain, in) == tsClosed;
        } catch (const EqnSSPIError&) {
            // TakePendingOutput may give nothing here, and the empty Alert tells run that the
            // server refused without sending an alert.
            taken.Refused = true;
            TqnMemoryStream alert;
            Server->TakePendingOutput(alert);
            taken.Alert = alert.ToString();
        }
        return taken;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Connect(kSuites[0]);
        ASSERT_TRUE(Server->OwnsRecordLayer());
        EXPECT_EQ(run(c.Records, ours), c.End);

        // Replaces the client just used against our server, so that Forger inside run takes the
        // secrets of the connection to OpenSSL's server.
        Client = std::make_unique<OpenSslClient>(kSuites[0], TLS1_3_VERSION);
        OpenSslServer engine(*FServerCert, kSuites[0]);
        // Each round carries one flight each way. Four are more than the handshake needs, and the
        // calls after its end do nothing, so the two assertions below decide whether it succeeded.
        for (int round = 0; round < 4; ++round) {
            SSL_do_handshake(Client->Ssl());
            engine.Give(Client->Take());
            SSL_do_handshake(engine.Ssl());
            Client->Give(engine.Take());
        }
        ASSERT_EQ(SSL_do_handshake(Client->Ssl()), 1);
        ASSERT_EQ(SSL_is_init_finished(engine.Ssl()), 1);
        const auto theirs = [&engine](const std::string& ARecord) {
            TqnTaken taken;
            engine.Give(ARecord);
            int last = 0;
            // The queue is emptied before the read so that SSL_get_error judges this record alone,
            // and again afterwards so that nothing is left for the next one.
            ERR_clear_error();
            engine.Read(&last);
            ERR_clear_error();
            // A close_notify at the fatal level shuts the engine down too, though it reports no ZERO_RETURN.
            taken.Refused = last == SSL_ERROR_SSL;
            // run looks at Closed first, so a refusal must be kept out of it, even if the shutdown
            // flag is set as well.
            taken.Closed = !taken.Refused && (last == SSL_ERROR_ZERO_RETURN ||
                                              (SSL_get_shutdown(engine.Ssl()) & SSL_RECEIVED_SHUTDOWN) != 0);
            taken.Alert = engine.Take();
            return taken;
        };
        EXPECT_EQ(run(c.Records, theirs), c.End) << "OpenSSL's server";
    }
}

TEST_F(TlsRecordLayer, Tls12StaysWithTheEngine) {
    Connect(nullptr, TLS1_2_VERSION);
    EXPECT_FALSE(Server->OwnsRecordLayer());
    EXPECT_EQ(Server->ProtocolVersion(), TLS1_2_VERSION);
    // 20000 bytes do not fit in one record, so each direction carries at least two. The ownership
    // check is repeated at the end to show that passing data does not trigger the switch.
    EXPECT_EQ(ClientToServer(Numbered(20000)), Numbered(20000));
    EXPECT_EQ(ServerToClient(Numbered(20000)), Numbered(20000));
    EXPECT_FALSE(Server->OwnsRecordLayer());
}

TEST_F(TlsRecordLayer, ClientCertificateOutlivesTheEngine) {
    Connect(kSuites[0], TLS1_3_VERSION, {}, true);
    EXPECT_TRUE(Server->OwnsRecordLayer());
    ASSERT_NE(Server->PeerCertificate(), nullptr);
    EXPECT_EQ(X509_cmp(Server->PeerCertificate()->X509Cert(), FClientCert->X509Cert()), 0);
    // Kept to show that asking for the certificate again after the switch leaves the status as it
    // was, and the exchange below shows that the connection still works.
    const std::int32_t status = Server->Status();
    Server->QueryRemoteCertificate();
    EXPECT_EQ(Server->Status(), status);
    EXPECT_EQ(ClientToServer("NOOP\r\n"), "NOOP\r\n");
}

}  // namespace
}  // namespace qn
