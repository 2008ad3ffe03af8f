/*
 * Runs server and client sessions against each other in memory, and against a raw client where
 * offers, tickets or records have to be controlled by hand. Handshake and Decrypt work in place:
 * the stream brings the peer's bytes in and takes the answer or the unread remainder out. Settings
 * and certificates go in before the handshake. Faults in the protocol come out as EqnSSPIError,
 * with any alert still owed fetched through TakePendingOutput, while a verdict on a certificate is
 * left in Status and Verified. Tests that compare several settings build a new pair of sessions
 * for each case.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "RawTlsClient.h"
#include "TlsTestSupport.h"
#include "crypto/Certificate.h"
#include "tls/SspiError.h"
#include "tls/TlsSspi.h"

namespace qn {
namespace {

using test::Seal;

// Holds one server and one client session for tests that need a single connection. Tests with
// several connections use local sessions and share only the certificate lists or a cache.
class TlsSession : public test::CertificatePairTest {
protected:
    // Trust, required certificates and extra certificates have to be set before this call, since
    // it runs the whole handshake. The server's certificate is added last, behind any extras a
    // test has put into the list.
    void Connect(TqnTlsFlags AFlags = cDefaultTlsFlags) {
        Server.SetTLSFlags(AFlags);
        Client.SetTLSFlags(AFlags);
        ServerCerts.Add(FServerCert);
        test::Handshake(Server, Client, &ServerCerts, &ClientCerts);
    }

    TqnTlsServerSspi Server;
    TqnTlsClientSspi Client;
    TqnCertificateList ServerCerts{false};
    TqnCertificateList ClientCerts{false};
};

TEST_F(TlsSession, HandshakeThenDataBothWaysThenCloseToken) {
    Connect();
    EXPECT_TRUE(Server.Verified());  // no client certificate asked for
    EXPECT_EQ(Server.Status(), 0);
    EXPECT_EQ(Server.PeerCertificate(), nullptr);
    EXPECT_EQ(Server.ProtocolVersion(), TLS1_2_VERSION);  // highest of the default flags
    EXPECT_EQ(Server.PackageIndex(), 0);
    EXPECT_EQ(Server.CredentialCertificateCount(), 1);

    TqnMemoryStream in(Seal(Client, "hello server")), plain;
    EXPECT_EQ(Server.Decrypt(in, plain, in), tsReady);
    EXPECT_EQ(plain.ToString(), "hello server");
    TqnMemoryStream back(Seal(Server, "hello client")), plainBack;
    EXPECT_EQ(Client.Decrypt(back, plainBack, back), tsReady);
    EXPECT_EQ(plainBack.ToString(), "hello client");

    const TqnStreamSizes& sizes = Server.GetStreamSizes();
    EXPECT_GT(sizes.Header, 0);
    EXPECT_GT(sizes.Trailer, 0);
    EXPECT_EQ(sizes.MaximumMessage, 16384);

    TqnMemoryStream token;
    EXPECT_EQ(Server.Shutdown(token), tsShutdownToken);
    EXPECT_GT(token.Size(), 0);
    // Making the close token also ends the context, so the session counts as new again. That is
    // why the second Shutdown below returns tsReady and writes nothing.
    EXPECT_TRUE(Server.NewHandshake());
    TqnMemoryStream none;
    // The client reads the token as the server's close_notify; it carries no plaintext.
    EXPECT_EQ(Client.Decrypt(token, none, token), tsClosed);
    // A session without a context has no token to give.
    TqnMemoryStream empty;
    EXPECT_EQ(Server.Shutdown(empty), tsReady);
    EXPECT_EQ(empty.Size(), 0);
}

TEST_F(TlsSession, EncryptLeavesPositionsAndSplitsIntoRecords) {
    Connect();
    std::string text(40000, 'x');
    TqnMemoryStream source(text), records;
    source.SetPosition(0);
    // Two bytes already in the target show that Encrypt adds its records behind existing content
    // and leaves the position where it was. They are cut off again before the records are counted.
    records.Write(std::string_view("AB"));
    EXPECT_EQ(Client.Encrypt(source, records, 40000), tsReady);
    EXPECT_EQ(source.Position(), 0);
    EXPECT_EQ(records.Position(), 2);
    // Three records: 16384 + 16384 + 7232 bytes of plaintext.
    const std::string sealed = records.ToString().substr(2);
    int count = 0;
    // Bytes 3 and 4 of a record header hold the length, high byte first: 0x40 0x18 means 16408, so
    // the next header starts 16413 bytes further on. The casts keep a byte of 0x80 or more from
    // turning negative.
    for (std::size_t at = 0; at + 5 <= sealed.size(); ++count)
        at += 5 + ((static_cast<unsigned char>(sealed[at + 3]) << 8) | static_cast<unsigned char>(sealed[at + 4]));
    EXPECT_EQ(count, 3);
    TqnMemoryStream in(sealed), plain;
    EXPECT_EQ(Server.Decrypt(in, plain, in), tsReady);
    EXPECT_EQ(plain.ToString(), text);
}

TEST_F(TlsSession, DecryptKeepsIncompleteRecords) {
    Connect();
    // Records must be opened in the order they were sealed, because each uses the next sequence
    // number. Sealing all three here fixes the order for the rest of the test.
    const std::string one = Seal(Client, "first"), two = Seal(Client, "second"), three = Seal(Client, "third");

    // Five bytes are not even a record header plus one byte: nothing happens.
    TqnMemoryStream five(one.substr(0, 5)), plain;
    EXPECT_EQ(Server.Decrypt(five, plain, five), tsIncompleteRecord);
    EXPECT_EQ(five.Size(), 5);
    EXPECT_EQ(plain.Size(), 0);

    // The record split over two reads: the first part stays, the second completes it.
    TqnMemoryStream raw(one.substr(0, 9));
    EXPECT_EQ(Server.Decrypt(raw, plain, raw), tsIncompleteRecord);
    EXPECT_EQ(raw.ToString(), one.substr(0, 9));
    // New bytes go to the end, then the position returns to the start, because Decrypt reads from
    // the current position. Without the rewind it would miss the part received earlier.
    raw.Seek(0, TqnSeekOrigin::soEnd);
    raw.Write(std::string_view(one).substr(9));
    raw.SetPosition(0);
    EXPECT_EQ(Server.Decrypt(raw, plain, raw), tsReady);
    EXPECT_EQ(plain.ToString(), "first");

    // Two whole records and part of a third: both decrypted, the part is the remainder.
    const std::string next = Seal(Client, "fourth");
    TqnMemoryStream mixed(two + three + next.substr(0, 7)), plain2;
    // tsPartialData says both things at once: plaintext was produced, and the stream now holds
    // only the seven bytes of the unfinished record, ready at position 0.
    EXPECT_EQ(Server.Decrypt(mixed, plain2, mixed), tsPartialData);
    EXPECT_EQ(plain2.ToString(), "secondthird");
    EXPECT_EQ(mixed.ToString(), next.substr(0, 7));
    EXPECT_EQ(mixed.Position(), 0);
    mixed.Seek(0, TqnSeekOrigin::soEnd);
    mixed.Write(std::string_view(next).substr(7));
    mixed.SetPosition(0);
    EXPECT_EQ(Server.Decrypt(mixed, plain2, mixed), tsReady);
    // Decrypt appends to its output, so the earlier plaintext is still in front. A caller that
    // wants only new data has to use an empty stream.
    EXPECT_EQ(plain2.ToString(), "secondthirdfourth");

    // One record and three bytes.
    const std::string fifth = Seal(Client, "fifth"), sixth = Seal(Client, "sixth");
    // Three bytes are less than a record header, so the remainder has to be kept even when its
    // length cannot be read yet.
    TqnMemoryStream tail(fifth + sixth.substr(0, 3)), plain3;
    EXPECT_EQ(Server.Decrypt(tail, plain3, tail), tsPartialData);
    EXPECT_EQ(plain3.ToString(), "fifth");
    EXPECT_EQ(tail.ToString(), sixth.substr(0, 3));
}

// The engine takes received handshake bytes as they come, so nothing piles up for the next
// round to copy again, however finely the peer splits its messages.
TEST_F(TlsSession, HandshakeInputIsConsumedAsItArrives) {
    ServerCerts.Add(FServerCert);
    TqnMemoryStream hello;
    // An empty input starts the client, which puts its hello into the same stream.
    ASSERT_EQ(Client.Handshake(hello, nullptr, false), tsTokenReady);
    const std::string clientHello = hello.ToString();
    // Makes sure that the 30 bytes sent first are really only a part of the hello.
    ASSERT_GT(clientHello.size(), 40u);

    TqnMemoryStream raw(clientHello.substr(0, 30));
    EXPECT_EQ(Server.Handshake(raw, &ServerCerts, false), tsIncompleteHandshake);
    EXPECT_EQ(raw.Size(), 0);  // the engine has the 30 bytes
    // Sends everything but the last byte one at a time. For a hello of 200 bytes that is 30 at
    // once, then 169 calls for indexes 30 to 198, and index 199 is left for the call after the
    // loop. Each call must take its byte and leave the stream empty.
    for (std::size_t at = 30; at + 1 < clientHello.size(); ++at) {
        raw.Write(std::string_view(clientHello).substr(at, 1));
        raw.SetPosition(0);
        ASSERT_EQ(Server.Handshake(raw, &ServerCerts, false), tsIncompleteHandshake) << at;
        ASSERT_EQ(raw.Size(), 0) << at;
    }
    raw.Write(std::string_view(clientHello).substr(clientHello.size() - 1));
    raw.SetPosition(0);
    EXPECT_EQ(Server.Handshake(raw, &ServerCerts, false), tsTokenReady);
    // Only the complete hello brings an answer, and the stream that delivered the last byte now
    // holds it, rewound for sending.
    EXPECT_GT(raw.Size(), 0);
    EXPECT_EQ(raw.Position(), 0);
    EXPECT_FALSE(Server.NewHandshake());
}

TEST_F(TlsSession, ServerAsksForACertificateAndFailsWithoutOne) {
    TqnMemoryStream hello;
    Client.Handshake(hello, nullptr, false);
    // Without a certificate the server asks for one instead of failing, and an empty list counts
    // the same as none. The same hello is offered each time; only the last argument, true, turns
    // the missing certificate into an error.
    EXPECT_EQ(Server.Handshake(hello, nullptr, false), tsNeedCertificate);
    EXPECT_EQ(Server.Handshake(hello, &ServerCerts, false), tsNeedCertificate);
    try {
        Server.Handshake(hello, &ServerCerts, true);
        FAIL();
    } catch (const EqnSSPIError& e) {
        EXPECT_EQ(e.ErrorNumber(), sec::SEC_E_NO_CREDENTIALS);
    }
}

TEST_F(TlsSession, ExtraCertificatesGoIntoTheCredentials) {
    auto extra1 = test::MakeCertificate("CN=extra one");
    auto extra2 = test::MakeCertificate("CN=extra two");
    ServerCerts.Add(extra1.get());
    ServerCerts.Add(extra2.get());
    Server.SetSendRootCertificate(true);
    Connect();
    // The two extras and the server's own certificate, which Connect adds.
    EXPECT_EQ(Server.CredentialCertificateCount(), 3);
    ASSERT_NE(Client.PeerCertificate(), nullptr);
    // The certificate appended last signs; the extras travel as its chain.
    EXPECT_EQ(Client.PeerCertificate()->SubjectName(), "localhost");
}

TEST_F(TlsSession, GarbageFailsWithTheStatusOfTheFault) {
    TqnMemoryStream plainText(std::string("EHLO client.example\r\n"));
    ServerCerts.Add(FServerCert);
    try {
        Server.Handshake(plainText, &ServerCerts, false);
        FAIL();
    } catch (const EqnSSPIError& e) {
        EXPECT_EQ(e.ErrorNumber(), sec::SEC_E_ILLEGAL_MESSAGE);
        EXPECT_NE(std::string(e.what()), "");
    }
    // A client hello that is no such thing: the engine's fatal alert waits to be sent.
    TqnTlsServerSspi refusing;
    // The record is framed correctly, five bytes long as its header says, but the ClientHello in
    // it has a body of one byte, too short even for the version field. The fault is therefore
    // found in the message and not in the record header.
    TqnMemoryStream malformed(std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10));
    EXPECT_THROW(refusing.Handshake(malformed, &ServerCerts, true), EqnSSPIError);
    ASSERT_TRUE(refusing.HasPendingOutput());
    TqnMemoryStream alert;
    refusing.TakePendingOutput(alert);
    // Five bytes of header and two of alert: no keys exist yet, so the alert goes out unencrypted
    // and its level can be read directly.
    ASSERT_EQ(alert.Size(), 7);
    EXPECT_EQ(alert.View()[0], '\x15');  // alert record
    EXPECT_EQ(alert.View()[5], '\x02');  // fatal
    // Taking the output also clears it, so the alert cannot be sent twice.
    EXPECT_FALSE(refusing.HasPendingOutput());

    TqnTlsServerSspi server;
    TqnTlsClientSspi client;
    test::Handshake(server, client, &ServerCerts);
    std::string record = Seal(client, "tampered");
    // The second to last byte belongs to the authentication tag, and XOR with a value other than
    // zero is certain to change it.
    record[record.size() - 2] ^= 0x55;
    TqnMemoryStream in(record), plain;
    try {
        server.Decrypt(in, plain, in);
        FAIL();
    } catch (const EqnSSPIError& e) {
        EXPECT_EQ(e.ErrorNumber(), sec::SEC_E_DECRYPT_FAILURE);
    }
    // Encrypted under the session's keys: the client reads a bad_record_mac alert.
    TqnMemoryStream sealedAlert, none;
    server.TakePendingOutput(sealedAlert);
    ASSERT_GT(sealedAlert.Size(), 0);
    // Decrypt reads from the current position, so the stream is rewound before the client gets it.
    sealedAlert.SetPosition(0);
    try {
        client.Decrypt(sealedAlert, none, sealedAlert);
        FAIL();
    } catch (const EqnSSPIError& e) {
        EXPECT_NE(std::string(e.what()).find("bad record mac"), std::string::npos) << e.what();
    }
}

TEST_F(TlsSession, ProtocolFlagsAndSystemPolicyChooseTheVersion) {
    using F = TqnTlsFlag;
    // A row gives the server's flags, whether the system policy limits them, the client's flags
    // and the version both should settle on.
    struct Case {
        TqnTlsFlags Server;
        bool ServerSystem;
        TqnTlsFlags Client;
        int Version;  // 0: no common version
    };
    const Case cases[] = {
        // The default flags name TLS 1.0 to 1.2; the system policy leaves TLS 1.2.
        {cDefaultTlsFlags, true, {F::tfUseTLS12, F::tfUseTLS13}, TLS1_2_VERSION},
        {cDefaultTlsFlags, true, {F::tfUseTLS11}, 0},
        {cDefaultTlsFlags, true, {F::tfUseTLS}, 0},
        // Without it, the versions of the flags are really offered.
        {cDefaultTlsFlags, false, {F::tfUseTLS11}, TLS1_1_VERSION},
        {{F::tfUseTLS12, F::tfUseTLS13}, true, {F::tfUseTLS12, F::tfUseTLS13}, TLS1_3_VERSION},
        {{F::tfUseTLS13}, true, {}, TLS1_3_VERSION},  // no bit: the library's default set
        {{F::tfUseTLS12}, true, {F::tfUseTLS13}, TLS1_2_VERSION},
    };
    auto certificate = FServerCert;
    for (const auto& c : cases) {
        TqnTlsServerSspi server;
        TqnTlsClientSspi client;
        server.SetTLSFlags(c.Server);
        server.SetUseSystemTLSFlags(c.ServerSystem);
        client.SetTLSFlags(c.Client);
        // The client's policy switch is off in every row, so only the server's side of it is being
        // compared.
        client.SetUseSystemTLSFlags(false);
        TqnCertificateList certs(false);
        certs.Add(certificate);
        // Puts both flag sets into one number so that a failing row can be found: the server's
        // bits times 1000, plus the client's.
        SCOPED_TRACE(int(c.Server.Bits()) * 1000 + int(c.Client.Bits()));
        if (c.Version == 0) {
            // Without a common version the handshake throws, so there is no session on which data
            // could be tried.
            EXPECT_THROW(test::Handshake(server, client, &certs), EqnSSPIError);
            continue;
        }
        test::Handshake(server, client, &certs);
        EXPECT_EQ(server.ProtocolVersion(), c.Version);
        TqnMemoryStream in(Seal(client, "data")), plain;
        EXPECT_EQ(server.Decrypt(in, plain, in), tsReady);
        EXPECT_EQ(plain.ToString(), "data");
    }
}

TEST_F(TlsSession, ServerSessionsShareCredentialsThroughTheCache) {
    auto cache = std::make_shared<TqnTlsCredentialCache>();
    ServerCerts.Add(FServerCert);
    // The first session fills the cache and the second finds the same settings there, so the count
    // stays at 1. The third allows other versions and needs an entry of its own, which makes 2.
    // Data still has to pass on each connection, whether its credentials were new or shared.
    for (int i = 0; i < 3; ++i) {
        TqnTlsServerSspi server;
        TqnTlsClientSspi client;
        server.SetCredentialCache(cache);
        if (i == 2) server.SetTLSFlags({TqnTlsFlag::tfUseTLS12, TqnTlsFlag::tfUseTLS13});
        test::Handshake(server, client, &ServerCerts);
        TqnMemoryStream in(Seal(client, "cached")), plain;
        EXPECT_EQ(server.Decrypt(in, plain, in), tsReady);
        EXPECT_EQ(plain.ToString(), "cached");
        EXPECT_EQ(cache->Count(), i < 2 ? 1 : 2);  // other settings, other credentials
    }
}

TEST_F(TlsSession, ClientJudgesTheServerCertificate) {
    struct Case {
        bool Trust;
        std::string Target;
        std::uint8_t Ignored;
        std::int32_t Status;
    };
    // The handshake completes in each row, also when the certificate is refused: the client only
    // records its verdict. A caller who goes on without looking at Verified would talk to a server
    // that was not accepted.
    const Case cases[] = {
        {false, "localhost", 0, sec::CERT_E_UNTRUSTEDROOT},
        {false, "localhost", 0x08, 0},  // unknown authority ignored
        {true, "localhost", 0, 0},
        {true, "other.example", 0, sec::CERT_E_CN_NO_MATCH},
        {true, "other.example", 0x01, 0},  // name mismatch ignored
        // Addresses and names that are no host names are checked too, never waved through.
        {true, "127.0.0.1", 0, sec::CERT_E_CN_NO_MATCH},
        {true, "127.0.0.1", 0x01, 0},
        {true, DefaultTargetName(), 0, sec::CERT_E_CN_NO_MATCH},
        {false, "other.example", 0x20, 0},  // everything ignored
    };
    ServerCerts.Add(FServerCert);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target + " " + std::to_string(c.Ignored));
        TqnTlsServerSspi server;
        TqnTlsClientSspi client;
        client.SetTargetName(c.Target);
        client.SetIgnoredCertErrors(c.Ignored);
        // The server's certificate itself becomes the trusted entry, so the rows with trust depend
        // on the name alone.
        if (c.Trust) {
            TqnTrustedCertificates trusted;
            trusted.Add(*FServerCert);
            client.SetTrustedCertificates(trusted);
        }
        test::Handshake(server, client, &ServerCerts);
        EXPECT_EQ(client.Status(), c.Status);
        EXPECT_EQ(client.Verified(), c.Status == 0);
    }
}

// Adds nothing to the fixture; it only groups the tests for client certificates under their own
// name.
class ClientCertificate : public TlsSession {};

TEST_F(ClientCertificate, TrustedCertificateVerifies) {
    Server.SetRequireClientCertificate(true);
    TqnTrustedCertificates trusted;
    // The certificate is trusted directly, by being in the list itself, and not through an issuer.
    trusted.Add(*FClientCert);
    Server.SetTrustedCertificates(trusted);
    ClientCerts.Add(FClientCert);
    Connect();
    EXPECT_TRUE(Server.Verified());
    EXPECT_EQ(Server.Status(), 0);
    ASSERT_NE(Server.PeerCertificate(), nullptr);
    EXPECT_EQ(Server.PeerCertificate()->SubjectName(), "client");
}

TEST_F(ClientCertificate, UntrustedCertificateIsNotVerified) {
    Server.SetRequireClientCertificate(true);
    ClientCerts.Add(FClientCert);
    // The handshake goes through although nothing is trusted, so requiring a certificate only
    // makes sure that one is sent. Whether it is acceptable has to be read from Verified or Status
    // afterwards.
    Connect();
    EXPECT_FALSE(Server.Verified());
    EXPECT_EQ(Server.Status(), sec::CERT_E_UNTRUSTEDROOT);
    ASSERT_NE(Server.PeerCertificate(), nullptr);
}

TEST_F(ClientCertificate, MissingCertificateFailsTheHandshake) {
    Server.SetRequireClientCertificate(true);
    try {
        // A client without a certificate is stopped inside the handshake, unlike one with an
        // untrusted certificate, which gets a session that is not verified.
        Connect();
        FAIL();
    } catch (const EqnSSPIError& e) {
        EXPECT_EQ(e.ErrorNumber(), sec::SEC_E_NO_CREDENTIALS);
    }
}

// Resumption keeps the client's certificate: it is judged again, and a session made where no
// certificate was asked for never resumes where one is required.
TEST_F(ClientCertificate, ResumedTls12SessionKeepsTheClientCertificate) {
    auto cache = std::make_shared<TqnTlsCredentialCache>();
    TqnTrustedCertificates trusted;
    trusted.Add(*FClientCert);
    ServerCerts.Add(FServerCert);
    struct Result {
        bool Reused;
        SSL_SESSION* Session;
    };
    // Each call makes a new server, and only the cache connects them: it holds the ticket keys, so
    // a later server can open a ticket that an earlier one issued. Certificate and trust are
    // checked on resumed connections in the same way as on full ones.
    auto connect = [&](SSL_SESSION* AOffered, bool ARequire) {
        TqnTlsServerSspi server;
        server.SetCredentialCache(cache);
        server.SetRequireClientCertificate(ARequire);
        server.SetTrustedCertificates(trusted);
        test::RawTlsClient::Options options;
        options.Certificate = ARequire ? FClientCert : nullptr;
        options.Session = AOffered;
        test::RawTlsClient client(options);
        EXPECT_TRUE(client.HandshakeWith(server, &ServerCerts));
        EXPECT_TRUE(server.Verified());
        EXPECT_EQ(server.PeerCertificate() != nullptr, ARequire);
        if (server.PeerCertificate()) {
            EXPECT_EQ(server.PeerCertificate()->SubjectName(), "client");
        }
        // The caller owns the session it gets and has to free it.
        return Result{client.Reused(), client.TakeSession()};
    };
    const Result first = connect(nullptr, true);
    EXPECT_FALSE(first.Reused);
    // The session's state, client certificate included, travels in the ticket, which the second
    // connection offers back.
    EXPECT_TRUE(SSL_SESSION_has_ticket(first.Session));
    const Result again = connect(first.Session, true);
    EXPECT_TRUE(again.Reused);

    const Result open = connect(nullptr, false);
    // This ticket comes from a connection without a client certificate. Resuming it would skip the
    // certificate request, so the server has to fall back to a full handshake in which the client
    // shows one.
    const Result required = connect(open.Session, true);
    EXPECT_FALSE(required.Reused);  // asked for a certificate: full handshake
    // The checks above are EXPECT macros, which do not leave the function, so this line is reached
    // after a failed one too.
    for (SSL_SESSION* session : {first.Session, again.Session, open.Session, required.Session}) SSL_SESSION_free(session);
}

// Ticket keys rotate: a ticket still opens during the interval after its key retired, and no
// longer after that; the full handshake then still works.
TEST_F(TlsSession, TicketKeysRotateAndThePreviousKeyStillOpens) {
    auto cache = std::make_shared<TqnTlsCredentialCache>();
    std::int64_t now = 1'000'000;
    // The clock reads the local variable by reference, so adding to it moves time forward for the
    // ticket keys without waiting.
    cache->TicketKeys().SetClock([&now] { return now; });
    const std::int64_t interval = cache->TicketKeys().RotationInterval().count();
    EXPECT_EQ(interval, 12 * 3600);
    ServerCerts.Add(FServerCert);
    auto connect = [&](SSL_SESSION* AOffered, bool& AReused) {
        TqnTlsServerSspi server;
        server.SetCredentialCache(cache);
        test::RawTlsClient::Options options;
        options.Session = AOffered;
        test::RawTlsClient client(options);
        EXPECT_TRUE(client.HandshakeWith(server, &ServerCerts));
        AReused = client.Reused();
        return client.TakeSession();
    };
    // Starts as true so that the check for false below proves that the lambda has set it.
    bool reused = true;
    SSL_SESSION* original = connect(nullptr, reused);
    EXPECT_FALSE(reused);
    // 43200 + 3600 = 46800 seconds later a new key is in use, but the old one still opens tickets.
    // The client gets a renewed ticket under the new key.
    now += interval + 3600;  // its key is the previous one now
    SSL_SESSION* renewed = connect(original, reused);
    EXPECT_TRUE(reused);
    // The original ticket is now 46800 + 43200 = 90000 seconds old, more than two intervals of
    // 43200, while the renewed one is exactly one interval old and still opens.
    now += interval;  // its key is gone, the renewed ticket's key retired
    SSL_SESSION* fresh = connect(original, reused);
    EXPECT_FALSE(reused);
    SSL_SESSION* last = connect(renewed, reused);
    EXPECT_TRUE(reused);
    for (SSL_SESSION* session : {original, renewed, fresh, last}) SSL_SESSION_free(session);
}

TEST_F(TlsSession, DefaultSuitesAreForwardSecretAeadInTheServersOrder) {
    struct Case {
        const char* Offered;
        int ClientMax;
        TqnTlsFlags Flags;
        bool SystemFlags;
        const char* Chosen;  // nullptr: refused
    };
    using F = TqnTlsFlag;
    // In the row with three suites the client puts ChaCha20 first and the server still takes
    // AES-128-GCM, its own first choice. The last two rows offer the same suite with the same
    // flags; only the system policy differs, and with it on the connection is refused.
    const Case cases[] = {
        {"AES128-SHA", TLS1_2_VERSION, cDefaultTlsFlags, true, nullptr},         // static RSA, CBC, SHA-1
        {"AES128-GCM-SHA256", TLS1_2_VERSION, cDefaultTlsFlags, true, nullptr},  // no forward secrecy
        {"ECDHE-RSA-AES128-SHA256", TLS1_2_VERSION, cDefaultTlsFlags, true, nullptr},  // CBC
        {"ECDHE-RSA-AES128-GCM-SHA256", TLS1_2_VERSION, cDefaultTlsFlags, true, "ECDHE-RSA-AES128-GCM-SHA256"},
        // The client's order loses.
        {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", TLS1_2_VERSION,
         cDefaultTlsFlags, true, "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE-RSA-CHACHA20-POLY1305", TLS1_2_VERSION, cDefaultTlsFlags, true, "ECDHE-RSA-CHACHA20-POLY1305"},
        // Flags that really offer TLS 1.0 bring the suites it needs.
        {"ECDHE-RSA-AES128-SHA", TLS1_VERSION, TqnTlsFlags{F::tfUseTLS, F::tfUseTLS12}, false, "ECDHE-RSA-AES128-SHA"},
        {"ECDHE-RSA-AES128-SHA", TLS1_VERSION, TqnTlsFlags{F::tfUseTLS, F::tfUseTLS12}, true, nullptr},
    };
    ServerCerts.Add(FServerCert);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Offered);
        TqnTlsServerSspi server;
        server.SetTLSFlags(c.Flags);
        server.SetUseSystemTLSFlags(c.SystemFlags);
        test::RawTlsClient::Options options;
        options.MaxVersion = c.ClientMax;
        options.Ciphers = c.Offered;
        options.AnyProtocol = true;
        test::RawTlsClient client(options);
        bool done = false;
        try {
            // A refusal may show up as an exception from the server or as a handshake that does
            // not finish. Both leave done false, and the check below treats them alike.
            done = client.HandshakeWith(server, &ServerCerts);
        } catch (const EqnSSPIError&) {
        }
        EXPECT_EQ(done, c.Chosen != nullptr);
        if (c.Chosen) {
            EXPECT_EQ(client.CipherName(), c.Chosen);
        }
    }
}

// Each refused renegotiation is answered at once; the request after the third ends the session,
// also when a thousand of them come in one read.
TEST_F(TlsSession, RenegotiationRequestsAreAnsweredAndEndTheSessionAfterAFew) {
    ServerCerts.Add(FServerCert);
    const std::string hello = test::RenegotiationHello();
    // The sum is 31 bytes, the size of an alert sealed with AES-GCM under TLS 1.2, so the answers
    // can be counted by their length.
    constexpr std::size_t kSealedAlert = 5 + 8 + 2 + 16;  // header, nonce, alert, tag
    {
        test::RawTlsClient client{test::RawTlsClient::Options{}};
        ASSERT_TRUE(client.HandshakeWith(Server, &ServerCerts));
        // With a limit of three, requests 1 to 3 are refused and the session goes on, and request
        // 4 makes Decrypt throw. That last one is answered and counted as well, so each round
        // yields one alert of the same size.
        for (int i = 1; i <= TqnTlsSspi::kRenegotiationLimit + 1; ++i) {
            TqnMemoryStream in(client.SealRecord(SSL3_RT_HANDSHAKE, hello)), plain;
            if (i > TqnTlsSspi::kRenegotiationLimit) {
                EXPECT_THROW(Server.Decrypt(in, plain, in), EqnSSPIError);
            } else {
                EXPECT_EQ(Server.Decrypt(in, plain, in), tsReady);
            }
            EXPECT_EQ(Server.RefusedRenegotiations(), i);
            TqnMemoryStream answer;
            Server.TakePendingOutput(answer);
            ASSERT_EQ(answer.Size(), static_cast<std::int64_t>(kSealedAlert));
            // TLS 1.2 leaves the content type readable in the header, so an encrypted alert can be
            // recognised without the keys.
            EXPECT_EQ(answer.View()[0], SSL3_RT_ALERT);
        }
    }
    // The first session has been ended by its own requests, so the flood needs a new one.
    TqnTlsServerSspi server;
    test::RawTlsClient client{test::RawTlsClient::Options{}};
    ASSERT_TRUE(client.HandshakeWith(server, &ServerCerts));
    // The data record comes first, to show that text opened before the fault still reaches the
    // caller although Decrypt throws.
    std::string flood = client.SealRecord(SSL3_RT_APPLICATION_DATA, "NOOP\r\n");
    for (int i = 0; i < 1000; ++i) flood += client.SealRecord(SSL3_RT_HANDSHAKE, hello);
    TqnMemoryStream in(flood), plain;
    try {
        server.Decrypt(in, plain, in);
        FAIL();
    } catch (const EqnSSPIError& e) {
        EXPECT_EQ(e.ErrorNumber(), sec::SEC_E_ILLEGAL_MESSAGE);
    }
    EXPECT_EQ(plain.ToString(), "NOOP\r\n");
    // Counting stops at the request that ends the session: with a limit of three, 4 of the 1000
    // are handled and the other 996 cause no work and no answers.
    EXPECT_EQ(server.RefusedRenegotiations(), TqnTlsSspi::kRenegotiationLimit + 1);
    TqnMemoryStream answers;
    server.TakePendingOutput(answers);
    // Four alerts of 31 bytes make 124, however many requests arrived in the same read.
    EXPECT_EQ(answers.Size(), static_cast<std::int64_t>((TqnTlsSspi::kRenegotiationLimit + 1) * kSealedAlert));
}

// The name the client expects must be checked, or the check fails: never waved through.
TEST_F(TlsSession, NameChecksFailClosed) {
    // Holds a wildcard, a plain name and both kinds of address, next to a common name that appears
    // in none of them.
    auto named = test::MakeCertificateWithNames("CN=named", "DNS:*.example.com,DNS:mail.example.org,IP:127.0.0.1,IP:::1");
    struct Case {
        TqnCertificate* Certificate;
        std::string Target;
        std::uint8_t Ignored;
        std::int32_t Status;
        const char* Detail;  // in the status text
    };
    // The rows with a NUL need an explicit length, 9 + 1 + 13 = 23 for the first, or the string
    // would end at the NUL and become plain localhost. A comparison that stops there would accept
    // it, so such a target is refused as a whole. The long spelling of ::1 has to match too, which
    // means that addresses are compared by value and not as text.
    const Case cases[] = {
        {FServerCert, "localhost", 0, 0, nullptr},
        {FServerCert, "LOCALHOST", 0, 0, nullptr},
        {FServerCert, "localhost.evil", 0, sec::CERT_E_CN_NO_MATCH, nullptr},
        {named.get(), "a.example.com", 0, 0, nullptr},
        {named.get(), "mail.example.org", 0, 0, nullptr},
        {named.get(), "example.com", 0, sec::CERT_E_CN_NO_MATCH, nullptr},      // the wildcard needs a label
        {named.get(), "a.b.example.com", 0, sec::CERT_E_CN_NO_MATCH, nullptr},  // and only one
        {named.get(), "named", 0, sec::CERT_E_CN_NO_MATCH, nullptr},  // the common name is not looked at
        {named.get(), "127.0.0.1", 0, 0, nullptr},
        {named.get(), "::1", 0, 0, nullptr},
        {named.get(), "0:0:0:0:0:0:0:1", 0, 0, nullptr},
        {named.get(), "127.0.0.2", 0, sec::CERT_E_CN_NO_MATCH, nullptr},
        {FServerCert, "127.0.0.1", 0, sec::CERT_E_CN_NO_MATCH, nullptr},  // addresses only match addresses
        {FServerCert, std::string("localhost\0.evil.example", 23), 0, sec::SEC_E_WRONG_PRINCIPAL, "NUL"},
        {named.get(), std::string("127.0.0.1\0evil", 14), 0, sec::SEC_E_WRONG_PRINCIPAL, "NUL"},
        {FServerCert, "", 0, sec::SEC_E_WRONG_PRINCIPAL, "empty"},
        {FServerCert, "", 0x01, 0, nullptr},  // name check waived
        {FServerCert, std::string("evil\0x", 6), 0x01, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("target '" + c.Target + "' on " + c.Certificate->SubjectName());
        TqnCertificateList certs(false);
        certs.Add(c.Certificate);
        TqnTlsServerSspi server;
        TqnTlsClientSspi client;
        client.SetTargetName(c.Target);
        client.SetIgnoredCertErrors(c.Ignored);
        TqnTrustedCertificates trusted;
        // Each row trusts the certificate it uses, so a status other than 0 can only come from the
        // name.
        trusted.Add(*c.Certificate);
        client.SetTrustedCertificates(trusted);
        test::Handshake(server, client, &certs);
        EXPECT_EQ(client.Status(), c.Status);
        EXPECT_EQ(client.Verified(), c.Status == 0);
        // Several rows share SEC_E_WRONG_PRINCIPAL; the text tells which of the reasons was found.
        if (c.Detail) {
            EXPECT_NE(client.StatusText().find(c.Detail), std::string::npos) << client.StatusText();
        }
    }
}

}  // namespace
}  // namespace qn
