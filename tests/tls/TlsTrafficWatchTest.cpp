// The watch of a TLS 1.3 server engine: its secrets and record counts must let our record
// layer carry on exactly where the engine stopped, also after tickets and application records
// the engine protected itself.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "TlsTestSupport.h"
#include "crypto/Certificate.h"
#include "tls/TlsRecordLayer.h"
#include "tls/TlsTrafficWatch.h"

namespace qn {
namespace {

struct CtxFree {
    void operator()(SSL_CTX* A) const { SSL_CTX_free(A); }
};
struct SslFree {
    void operator()(SSL* A) const { SSL_free(A); }
};

// One end of a connection over memory BIOs.
struct Engine {
    // SSL_set_bio hands both BIOs over to the SSL object, which frees them. In and Out are
    // therefore plain pointers, valid only as long as Ssl lives.
    explicit Engine(SSL_CTX* AContext) : Ssl(SSL_new(AContext)), In(BIO_new(BIO_s_mem())), Out(BIO_new(BIO_s_mem())) {
        SSL_set_bio(Ssl.get(), In, Out);
    }
    // Drains all that the engine has written so far, which may be several records or none; an
    // empty string is then a normal result.
    std::string Take() {
        std::string bytes(static_cast<std::size_t>(BIO_ctrl_pending(Out)), '\0');
        if (!bytes.empty()) BIO_read(Out, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    void Give(const std::string& ABytes) { BIO_write(In, ABytes.data(), static_cast<int>(ABytes.size())); }
    // Reads until SSL_read has no more application data. Tickets and key updates in the input are
    // processed on the way, and an error ends the loop just like an empty input, so a record that
    // fails to decrypt shows up as missing text.
    std::string Read() {
        std::string text;
        char buffer[4096];
        for (int n; (n = SSL_read(Ssl.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    void Write(const std::string& AText) { SSL_write(Ssl.get(), AText.data(), static_cast<int>(AText.size())); }

    std::unique_ptr<SSL, SslFree> Ssl;
    BIO* In;
    BIO* Out;
};

class TlsTrafficWatchTest : public test::CertificatePairTest {
protected:
    // Joins two engines into a finished TLS 1.3 connection with Watch listening on the server
    // side. The callbacks and the app data must be in place before the first SSL_do_handshake,
    // because the secrets and the first records appear during the handshake.
    void SetUp() override {
        SSL_CTX_set_min_proto_version(ServerContext.get(), TLS1_3_VERSION);
        SSL_CTX_set_min_proto_version(ClientContext.get(), TLS1_3_VERSION);
        SSL_CTX_use_certificate(ServerContext.get(), FServerCert->X509Cert());
        SSL_CTX_use_PrivateKey(ServerContext.get(), FServerCert->PrivateKey().get());
        SSL_CTX_set_num_tickets(ServerContext.get(), 3);  // three records under the application keys
        // A key log callback has no argument of its own, so it finds the watch through the app
        // data of the connection.
        SSL_CTX_set_keylog_callback(ServerContext.get(), [](const SSL* ASsl, const char* ALine) {
            static_cast<TqnTlsTrafficWatch*>(SSL_get_app_data(ASsl))->OnKeyLogLine(ASsl, ALine);
        });
        Server = std::make_unique<Engine>(ServerContext.get());
        Client = std::make_unique<Engine>(ClientContext.get());
        SSL_set_app_data(Server->Ssl.get(), &Watch);
        SSL_set_msg_callback(Server->Ssl.get(), [](int AWrite, int, int AType, const void* ABytes, std::size_t ALength,
                                                   SSL*, void* AWatch) {
            static_cast<TqnTlsTrafficWatch*>(AWatch)->OnMessage(AWrite != 0, AType, ABytes, ALength);
        });
        SSL_set_msg_callback_arg(Server->Ssl.get(), &Watch);
        SSL_set_accept_state(Server->Ssl.get());
        SSL_set_connect_state(Client->Ssl.get());
        // The return values are ignored because an unfinished handshake reports an error whenever
        // it waits for input. Rounds after the end do nothing, and the two assertions below tell
        // whether it got there.
        for (int round = 0; round < 10; ++round) {
            SSL_do_handshake(Client->Ssl.get());
            Server->Give(Client->Take());
            SSL_do_handshake(Server->Ssl.get());
            Client->Give(Server->Take());
        }
        ASSERT_TRUE(SSL_is_init_finished(Server->Ssl.get()));
        ASSERT_TRUE(SSL_is_init_finished(Client->Ssl.get()));
    }

    // Our layer from the watch's figures, in the engine's place.
    std::unique_ptr<TqnTlsRecordLayer> TakeOver() {
        // The suite is known only after the handshake. The server reads with the client's secret
        // and writes with its own, so each secret is paired with the record count of that
        // direction.
        const auto cipher =
            TqnTlsRecordLayer::CipherOfSuite(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(Server->Ssl.get())));
        return std::make_unique<TqnTlsRecordLayer>(*cipher, Watch.ClientSecret(), Watch.ReadRecords(),
                                                   Watch.ServerSecret(), Watch.WriteRecords());
    }

    std::unique_ptr<SSL_CTX, CtxFree> ServerContext{SSL_CTX_new(TLS_server_method())};
    std::unique_ptr<SSL_CTX, CtxFree> ClientContext{SSL_CTX_new(TLS_client_method())};
    TqnTlsTrafficWatch Watch;
    std::unique_ptr<Engine> Server;
    std::unique_ptr<Engine> Client;
};

TEST_F(TlsTrafficWatchTest, OurLayerGoesOnWhereTheEngineStopped) {
    // Tickets and records of both sides through the engines first.
    for (int i = 0; i < 5; ++i) {
        Client->Write("client " + std::to_string(i));
        Server->Give(Client->Take());
        EXPECT_EQ(Server->Read(), "client " + std::to_string(i));
    }
    for (int i = 0; i < 2; ++i) {
        Server->Write("server " + std::to_string(i));
        Client->Give(Server->Take());
        EXPECT_EQ(Client->Read(), "server " + std::to_string(i));
    }
    ASSERT_TRUE(Watch.Ready());
    // Five client writes make five records read. The handshake's own records are not in the
    // figures, as they are protected with other keys.
    EXPECT_EQ(Watch.ReadRecords(), 5u);
    EXPECT_EQ(Watch.WriteRecords(), 5u);  // three tickets and two records
    // Sequence numbers start at 0, so after five records each way the layer must go on with number
    // 5. The number enters the nonce, and a count off by one would make the first record
    // unreadable. From here on the server engine is left out.
    auto layer = TakeOver();
    for (int i = 0; i < 20; ++i) {
        std::string records;
        layer->Write("ours", 4, records);
        Client->Give(records);
        ASSERT_EQ(Client->Read(), "ours");
        Client->Write("theirs");
        const std::string record = Client->Take();
        TqnMemoryStream plain;
        std::string owed;
        layer->Read(reinterpret_cast<const std::uint8_t*>(record.data()), record.size(), plain, owed);
        ASSERT_EQ(plain.ToString(), "theirs");
    }
}

TEST_F(TlsTrafficWatchTest, AKeyUpdateThroughTheEngineMakesItStale) {
    ASSERT_TRUE(Watch.Ready());
    // This only schedules the update: the next write sends the KeyUpdate message ahead of its
    // data, so "x" already travels under the new key.
    SSL_key_update(Client->Ssl.get(), SSL_KEY_UPDATE_NOT_REQUESTED);
    Client->Write("x");
    Server->Give(Client->Take());
    // The server has to read before the watch can notice, since the update is handled inside
    // SSL_read. The client's earlier secret no longer fits the connection then, and Ready() must
    // turn false with it.
    EXPECT_EQ(Server->Read(), "x");
    EXPECT_TRUE(Watch.Stale());
    EXPECT_FALSE(Watch.Ready());
}

}  // namespace
}  // namespace qn
