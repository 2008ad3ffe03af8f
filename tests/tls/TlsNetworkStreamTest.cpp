#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TlsTestSupport.h"
#include "net/SocketError.h"
#include "server/UserConnection.h"
#include "tls/SspiError.h"
#include <openssl/ssl.h>
#include "tls/TlsNetworkStream.h"

namespace qn {
namespace {

// A TLS stream on one end of a socket pair, a client session driven by hand on the other.
class TlsStreamPair : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FCertificate = test::MakeCertificate().release(); }
    static void TearDownTestSuite() { delete FCertificate; }

    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        Peer = fds[1];
        Connection = std::make_shared<TqnUserConnection>();
        Connection->Socket().SetHandle(fds[0], AF_UNIX);
        Connection->SetActive(true);
        auto stream = std::make_unique<TqnTlsNetworkStream>();
        Stream = stream.get();
        Connection->SetNetworkStream(std::move(stream));
        Stream->OnGetCertificate = [](TqnTlsNetworkStream*, TqnCertificate*& ACertificate, TqnCertificateList*, bool&) {
            ACertificate = FCertificate;
        };
        Connection->OnProgress = [this](void*, std::int64_t ADone, std::int64_t) { Progress.push_back(ADone); };
    }

    void TearDown() override {
        Connection.reset();
        if (Peer >= 0) ::close(Peer);
    }

    // Small socket buffers at both ends, so that a long write blocks part-way.
    void ShrinkSocketBuffers() {
        const int small = 4096;
        ::setsockopt(Connection->Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(Peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }

    // "0,1,2,..." up to at least ASize bytes: any lost, doubled or reordered chunk shows.
    static std::string NumberedText(std::size_t ASize) {
        std::string text;
        for (int i = 0; text.size() < ASize; ++i) text += std::to_string(i) + ",";
        return text;
    }

    // Goes on writing what the connection still holds until the socket has taken all of it,
    // and returns everything that reached the peer.
    std::string SendPendingOutput() {
        std::string wire;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            wire += TakeSent(1000);
            if (Connection->WriteData(nullptr) && Connection->PendingData().Size() == 0) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the pending output never drained";
                break;
            }
        }
        return wire + TakeSent(200);
    }

    // Everything the stream has sent so far (waits up to AWaitMs for the first byte).
    std::string TakeSent(int AWaitMs = 2000) {
        std::string data;
        pollfd p{Peer, POLLIN, 0};
        if (::poll(&p, 1, AWaitMs) <= 0) return data;
        char buffer[65536];
        for (;;) {
            const auto n = ::recv(Peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data;
    }

    void SendToStream(const std::string& AData) {
        ASSERT_EQ(::send(Peer, AData.data(), AData.size(), MSG_NOSIGNAL), static_cast<ssize_t>(AData.size()));
    }

    // Full handshake: the stream as server, Client on the other end.
    void Establish() {
        Stream->InitServerSession();
        EXPECT_EQ(Stream->State(), tsAwaitingPeer);
        EXPECT_EQ(Stream->PendingAction(), cPendingRead);
        TqnMemoryStream token;
        ASSERT_EQ(Client.Handshake(token, nullptr, false), tsTokenReady);
        TqnTlsState client = tsTokenReady;
        for (int round = 0; round < 10 && (client != tsReady || Stream->State() != tsReady); ++round) {
            if (token.Size() > 0) SendToStream(token.ToString());
            TqnMemoryStream plain;
            Stream->Read(&plain);
            const std::string reply = TakeSent(Stream->State() == tsReady && client == tsReady ? 0 : 2000);
            token.Clear();
            if (!reply.empty() && client != tsReady) {
                token.Write(std::string_view(reply));
                token.SetPosition(0);
                client = Client.Handshake(token, nullptr, false);
                if (client != tsTokenReady && client != tsIncompleteHandshake) token.Clear();
            }
        }
        ASSERT_EQ(client, tsReady);
        ASSERT_EQ(Stream->State(), tsReady);
        ASSERT_TRUE(Stream->Verified());
    }

    // Plaintext of each record in AData, one entry per record.
    std::vector<std::string> OpenRecords(const std::string& AData) {
        std::vector<std::string> result;
        std::size_t at = 0;
        while (at + 5 <= AData.size()) {
            const std::size_t length = (static_cast<unsigned char>(AData[at + 3]) << 8) | static_cast<unsigned char>(AData[at + 4]);
            TqnMemoryStream record(AData.substr(at, 5 + length)), plain;
            Client.Decrypt(record, plain, record);
            result.push_back(plain.ToString());
            at += 5 + length;
        }
        EXPECT_EQ(at, AData.size());
        return result;
    }

    static TqnCertificate* FCertificate;
    int Peer = -1;
    std::shared_ptr<TqnUserConnection> Connection;
    TqnTlsNetworkStream* Stream = nullptr;
    TqnTlsClientSspi Client;
    std::vector<std::int64_t> Progress;
};

TqnCertificate* TlsStreamPair::FCertificate = nullptr;

TEST_F(TlsStreamPair, WriteEncryptsChunksOfTheBatchSizeOnce) {
    Establish();
    Connection->SetBatchSize(8192);
    EXPECT_GT(Stream->GetRecordOverhead(), 0);
    Connection->InitProgress(0, 0);
    Progress.clear();
    TqnMemoryStream data{std::string(20000, 'a')};
    EXPECT_TRUE(Stream->Write(&data));
    EXPECT_EQ(data.Position(), 20000);
    EXPECT_EQ(Progress, (std::vector<std::int64_t>{8192, 16384, 20000}));
    EXPECT_EQ(Connection->ProcessedBytes(), 20000);
    EXPECT_GT(Stream->RawBytes(), 20000);  // framing counted apart from the plaintext

    std::vector<std::size_t> sizes;
    for (const auto& record : OpenRecords(TakeSent())) sizes.push_back(record.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3616}));
}

TEST_F(TlsStreamPair, WriteInterruptedByAFullSocketResumesWithoutRepeating) {
    Establish();
    ShrinkSocketBuffers();
    Connection->InitProgress(0, 0);

    const std::string text = NumberedText(300000);
    TqnMemoryStream data{text};
    std::string wire;
    int blocked = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Stream->Write(&data)) {
        ++blocked;
        // Position stays at the start of the chunk whose records are still being sent.
        EXPECT_EQ(data.Position() % Connection->BatchSize(), 0);
        EXPECT_EQ(Stream->ChunkSize(), std::min<std::int64_t>(Connection->BatchSize(), data.Size() - data.Position()));
        wire += TakeSent(1000);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    wire += TakeSent(200);
    EXPECT_GT(blocked, 0);
    EXPECT_EQ(Connection->ProcessedBytes(), static_cast<std::int64_t>(text.size()));
    std::string received;
    for (const auto& record : OpenRecords(wire)) received += record;
    EXPECT_EQ(received, text);
}

// Through the connection: output goes out straight from the caller's stream, the connection
// keeps only what the full socket did not take, and later output queues behind it.
TEST_F(TlsStreamPair, ConnectionKeepsTheUnsentRestAndResumesInOrder) {
    Establish();
    ShrinkSocketBuffers();
    Connection->SetBatchSize(1024);  // some chunks fit before the socket is full
    Connection->InitProgress(0, 0);

    std::string first;
    for (int i = 0; first.size() < 300000; ++i) first += std::to_string(i) + ";";
    const std::string second = "and the tail\r\n";
    TqnMemoryStream data{first};
    EXPECT_FALSE(Connection->WriteData(&data));
    EXPECT_EQ(data.Position(), data.Size());  // taken over, sent or kept
    const std::int64_t kept = Connection->PendingData().Size();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, static_cast<std::int64_t>(first.size()));
    // The rest starts at the chunk whose records are still on their way.
    EXPECT_EQ((static_cast<std::int64_t>(first.size()) - kept) % Connection->BatchSize(), 0);
    EXPECT_EQ(Connection->PendingData().View(), std::string_view(first).substr(first.size() - static_cast<std::size_t>(kept)));

    TqnMemoryStream more{second};
    Connection->WriteData(&more);
    const std::string wire = SendPendingOutput();
    std::string received;
    for (const auto& record : OpenRecords(wire)) received += record;
    EXPECT_EQ(received, first + second);
    EXPECT_EQ(Connection->ProcessedBytes(), static_cast<std::int64_t>(first.size() + second.size()));
}

// A read while a chunk's records wait for the socket asks for a write; that write sends those
// records without the data in hand, and the chunk must not be encrypted and sent once more.
TEST_F(TlsStreamPair, ReadBetweenBlockedWritesRepeatsNoChunk) {
    Establish();
    ShrinkSocketBuffers();
    Connection->SetBatchSize(1024);

    const std::string text = NumberedText(200000);
    TqnMemoryStream data{text};
    EXPECT_FALSE(Connection->WriteData(&data));
    std::string wire;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0;; ++round) {
        wire += TakeSent(1000);
        if (round % 2 == 0) {
            // The peer talks meanwhile: the read leaves a write pending, as a read round does.
            SendToStream(test::Seal(Client, "x"));
            TqnMemoryStream plain;
            Connection->ReadData(&plain);
            EXPECT_EQ(plain.ToString(), "x");
            if (Stream->PendingAction() != cPendingWrite) continue;
        }
        if (Connection->WriteData(nullptr) && Connection->PendingData().Size() == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
    wire += TakeSent(200);
    std::string received;
    for (const auto& record : OpenRecords(wire)) received += record;
    EXPECT_EQ(received.size(), text.size());
    EXPECT_EQ(received, text);
}

TEST_F(TlsStreamPair, ReadKeepsPartialRecordsAndReportsWhatItNeeds) {
    Establish();
    const std::string one = test::Seal(Client, "first record");
    const std::string two = test::Seal(Client, "second");
    const std::string three = test::Seal(Client, "third");

    // A record split over two reads.
    SendToStream(one.substr(0, 10));
    TqnMemoryStream plain;
    EXPECT_TRUE(Stream->Read(&plain));
    EXPECT_EQ(plain.Size(), 0);
    EXPECT_EQ(Stream->State(), tsIncompleteRecord);
    EXPECT_EQ(Stream->PendingAction(), cPendingRead);
    SendToStream(one.substr(10));
    Stream->Read(&plain);
    EXPECT_EQ(plain.ToString(), "first record");
    EXPECT_EQ(Stream->State(), tsReady);
    EXPECT_EQ(Stream->PendingAction(), cPendingNone);

    // Two records and part of a third.
    SendToStream(two + three.substr(0, 4));
    TqnMemoryStream plain2;
    Stream->Read(&plain2);
    EXPECT_EQ(plain2.ToString(), "second");
    EXPECT_EQ(Stream->State(), tsIncompleteRecord);
    EXPECT_EQ(Stream->RawBuffer().ToString(), three.substr(0, 4));

    // A reply written meanwhile goes out; the buffered part stays.
    TqnMemoryStream reply{std::string("reply")};
    EXPECT_TRUE(Stream->Write(&reply));
    EXPECT_EQ(OpenRecords(TakeSent()), (std::vector<std::string>{"reply"}));
    EXPECT_EQ(Stream->RawBuffer().ToString(), three.substr(0, 4));
    SendToStream(three.substr(4));
    TqnMemoryStream plain3;
    Stream->Read(&plain3);
    EXPECT_EQ(plain3.ToString(), "third");

    // Without a destination the plaintext waits in PlainBuffer; the next Read hands it out
    // without touching the socket.
    SendToStream(test::Seal(Client, "buffered"));
    ASSERT_EQ(::poll(nullptr, 0, 50), 0);
    Stream->Read(nullptr);
    EXPECT_TRUE(Stream->HasPendingInput());
    SendToStream(test::Seal(Client, "later"));
    TqnMemoryStream plain4;
    Stream->Read(&plain4);
    EXPECT_EQ(plain4.ToString(), "buffered");
    EXPECT_FALSE(Stream->HasPendingInput());
    TqnMemoryStream plain5;
    Stream->Read(&plain5);
    EXPECT_EQ(plain5.ToString(), "later");
}

// Thousands of connections sit idle between commands: an idle stream holds no buffers, from
// right after the handshake and after busy traffic alike, and takes up reading and writing
// again as if it had kept them.
TEST_F(TlsStreamPair, IdleStreamHoldsNoBuffersAndResumes) {
    const auto expectIdle = [this](const char* AWhen) {
        SCOPED_TRACE(AWhen);
        EXPECT_EQ(Stream->RawBuffer().Capacity(), 0);
        EXPECT_EQ(Stream->OutBuffer().Capacity(), 0);
        EXPECT_EQ(Stream->PlainBuffer().Capacity(), 0);
        EXPECT_EQ(Connection->PendingData().Capacity(), 0);
        ASSERT_NE(Stream->GetSession(), nullptr);
        EXPECT_EQ(Stream->GetSession()->BufferCapacity(), 0u);
    };
    Establish();
    expectIdle("after the handshake");

    // Busy: output that fills the socket and drains, a record split over two reads, and
    // plaintext left waiting in the stream.
    ShrinkSocketBuffers();
    Connection->SetBatchSize(1024);
    const std::string text = NumberedText(100000);
    TqnMemoryStream data{text};
    EXPECT_FALSE(Connection->WriteData(&data));
    const std::string wire = SendPendingOutput();
    const std::string split = test::Seal(Client, "split record");
    SendToStream(split.substr(0, 7));
    TqnMemoryStream plain;
    Stream->Read(&plain);
    EXPECT_EQ(Stream->State(), tsIncompleteRecord);
    SendToStream(split.substr(7));
    Stream->Read(&plain);
    SendToStream(test::Seal(Client, "waiting"));
    ASSERT_EQ(::poll(nullptr, 0, 50), 0);
    Stream->Read(nullptr);
    Stream->Read(&plain);
    EXPECT_EQ(plain.ToString(), "split recordwaiting");
    std::string received;
    for (const auto& record : OpenRecords(wire)) received += record;
    EXPECT_EQ(received, text);
    expectIdle("after traffic");

    // Idle, then active again: both directions as before.
    for (const std::string& command : {std::string("NOOP\r\n"), std::string(3000, 'q')}) {
        SendToStream(test::Seal(Client, command));
        TqnMemoryStream in;
        Stream->Read(&in);
        EXPECT_EQ(in.ToString(), command);
        TqnMemoryStream reply{"250 " + command};
        EXPECT_TRUE(Connection->WriteData(&reply));
        std::string opened;
        for (const auto& record : OpenRecords(TakeSent())) opened += record;
        EXPECT_EQ(opened, "250 " + command);
        expectIdle("after resuming");
    }
}

TEST_F(TlsStreamPair, PeerCloseNotificationMarksTheStreamClosed) {
    Establish();
    SendToStream(test::Seal(Client, "bye"));
    TqnMemoryStream token;
    ASSERT_EQ(Client.Shutdown(token), tsShutdownToken);
    SendToStream(token.ToString());
    TqnMemoryStream plain;
    Stream->Read(&plain);
    EXPECT_EQ(plain.ToString(), "bye");
    EXPECT_EQ(Stream->State(), tsClosed);
    EXPECT_TRUE(Stream->CloseRequired());
    EXPECT_EQ(Stream->PendingAction(), cPendingNone);
}

TEST_F(TlsStreamPair, CloseSendsTheTokenOnlyWhenAsked) {
    Establish();
    Stream->Close(false);
    EXPECT_EQ(TakeSent(100), "");
    EXPECT_EQ(Stream->State(), tsReady);
    // The session has no context any more: nothing to send now.
    Stream->Close(true);
    EXPECT_EQ(TakeSent(100), "");
}

TEST_F(TlsStreamPair, GracefulCloseSendsCloseNotify) {
    Establish();
    Stream->Close(true);
    TqnMemoryStream token(TakeSent()), plain;
    EXPECT_EQ(Client.Decrypt(token, plain, token), tsClosed);
}

TEST_F(TlsStreamPair, RawBytesReachTheLimit) {
    Establish();
    Connection->InitProgress(0, 0);
    Connection->SetBytesToProceed(20);
    EXPECT_FALSE(Stream->IsLimitReached());
    SendToStream(test::Seal(Client, "0123456789"));  // 10 plain bytes, more than 20 raw
    TqnMemoryStream plain;
    Stream->Read(&plain);
    EXPECT_EQ(Connection->ProcessedBytes(), 10);
    EXPECT_TRUE(Stream->IsLimitReached());
    Stream->ResetProgress();
    EXPECT_EQ(Stream->RawBytes(), 0);
}

TEST_F(TlsStreamPair, MissingCertificateFailsForWantOfCredentials) {
    Stream->OnGetCertificate = nullptr;
    Stream->InitServerSession();
    TqnMemoryStream hello;
    Client.Handshake(hello, nullptr, false);
    SendToStream(hello.ToString());
    TqnMemoryStream plain;
    try {
        Stream->Read(&plain);
        FAIL();
    } catch (const EqnSSPIError& e) {
        // Credentials without a certificate: the TLS layer cannot act as a server.
        EXPECT_EQ(e.ErrorNumber(), sec::SEC_E_NO_CREDENTIALS);
    }
}

TEST_F(TlsStreamPair, ExtraCertificatesFromTheHandlerComeFirst) {
    auto extra1 = test::MakeCertificate("CN=extra one");
    auto extra2 = test::MakeCertificate("CN=extra two");
    std::vector<std::string> order;
    Stream->OnGetCertificate = [&](TqnTlsNetworkStream* ASender, TqnCertificate*& ACertificate,
                                   TqnCertificateList* AExtraCerts, bool& Handled) {
        EXPECT_EQ(ASender, Stream);
        EXPECT_EQ(ACertificate, nullptr);
        EXPECT_FALSE(Handled);
        EXPECT_FALSE(AExtraCerts->OwnsItems());
        EXPECT_EQ(AExtraCerts->Count(), 0);
        AExtraCerts->Add(extra1.get());
        AExtraCerts->Add(extra2.get());
        ACertificate = FCertificate;
    };
    Establish();
    EXPECT_EQ(Stream->GetSession()->CredentialCertificateCount(), 3);
    ASSERT_NE(Client.PeerCertificate(), nullptr);
    EXPECT_EQ(Client.PeerCertificate()->SubjectName(), "localhost");  // the one set last signs
}

TEST_F(TlsStreamPair, DataRightBehindTheLastHandshakeMessageIsNotLost) {
    // TLS 1.3: the client sends its Finished and may follow it with data at once.
    const TqnTlsFlags flags{TqnTlsFlag::tfUseTLS12, TqnTlsFlag::tfUseTLS13};
    Stream->SetTLSFlags(flags);
    Client.SetTLSFlags(flags);
    int ready = 0;
    Connection->OnReady = [&](void*) { ++ready; };
    Stream->InitServerSession();
    TqnMemoryStream token;
    ASSERT_EQ(Client.Handshake(token, nullptr, false), tsTokenReady);
    SendToStream(token.ToString());
    TqnMemoryStream none;
    Stream->Read(&none);
    TqnMemoryStream flight(TakeSent());
    ASSERT_EQ(Client.Handshake(flight, nullptr, false), tsReady);
    ASSERT_EQ(Client.ProtocolVersion(), TLS1_3_VERSION);
    const std::string early = test::Seal(Client, "early");
    const std::string later = test::Seal(Client, "later");
    SendToStream(flight.ToString() + early + later.substr(0, 8));

    TqnMemoryStream plain;
    Stream->Read(&plain);
    EXPECT_EQ(plain.ToString(), "early");
    EXPECT_EQ(Stream->State(), tsIncompleteRecord);
    EXPECT_EQ(ready, 1);
    SendToStream(later.substr(8));
    TqnMemoryStream plain2;
    Stream->Read(&plain2);
    EXPECT_EQ(plain2.ToString(), "later");
    EXPECT_EQ(ready, 1);
}

TEST_F(TlsStreamPair, ClientSideHandshakeWithDataBehindIt) {
    TqnTrustedCertificates trusted;
    trusted.Add(*FCertificate);
    Stream->SetTrustedCertificates(trusted);
    Stream->SetTargetName("localhost");
    int ready = 0;
    Connection->OnReady = [&](void*) { ++ready; };
    Stream->InitClientSession();
    EXPECT_TRUE(Stream->StartPending());
    EXPECT_EQ(Stream->PendingAction(), cPendingWrite);
    EXPECT_TRUE(Stream->Write(nullptr));  // sends the client hello
    EXPECT_EQ(Stream->State(), tsAwaitingPeer);
    EXPECT_EQ(Stream->PendingAction(), cPendingRead);

    TqnTlsServerSspi server;
    TqnCertificateList certs(false);
    certs.Add(FCertificate);
    TqnMemoryStream token(TakeSent());
    ASSERT_EQ(server.Handshake(token, &certs, true), tsTokenReady);
    SendToStream(token.ToString());
    TqnMemoryStream plain;
    Stream->Read(&plain);  // the client's key exchange and Finished go out
    TqnMemoryStream flight(TakeSent());
    ASSERT_EQ(server.Handshake(flight, &certs, false), tsReady);
    // The server's Finished and its first record arrive together.
    SendToStream(flight.ToString() + test::Seal(server, "220 greeting\r\n"));
    Stream->Read(&plain);
    EXPECT_EQ(plain.ToString(), "220 greeting\r\n");
    EXPECT_EQ(Stream->State(), tsReady);
    EXPECT_TRUE(Stream->Verified());
    EXPECT_EQ(ready, 1);

    TqnMemoryStream reply{std::string("EHLO me\r\n")};
    EXPECT_TRUE(Stream->Write(&reply));
    TqnMemoryStream sent(TakeSent()), received;
    EXPECT_EQ(server.Decrypt(sent, received, sent), tsReady);
    EXPECT_EQ(received.ToString(), "EHLO me\r\n");
}

TEST_F(TlsStreamPair, AssignCopiesSettingsButNoSession) {
    TqnTlsNetworkStream source;
    source.SetTLSFlags({TqnTlsFlag::tfUseTLS12});
    source.SetRequireClientCertificate(true);
    source.SetSecurityPackage("Microsoft SSL 3.0");
    source.SetTargetName("mail.example");
    source.InitServerSession();
    TqnTlsNetworkStream copy;
    copy.Assign(source);
    EXPECT_EQ(copy.TLSFlags(), TqnTlsFlags{TqnTlsFlag::tfUseTLS12});
    EXPECT_TRUE(copy.RequireClientCertificate());
    EXPECT_EQ(copy.SecurityPackage(), "Microsoft SSL 3.0");
    EXPECT_EQ(copy.TargetName(), "mail.example");
    EXPECT_EQ(copy.GetSession(), nullptr);
}

}  // namespace
}  // namespace qn
