// libFuzzer target for the server side of a TLS session fed with arbitrary bytes: either the
// whole input goes in as handshake data, or an in-memory client finishes a real handshake first
// (TLS 1.2, or TLS 1.3 when bit 2 of the mode byte is set) and the input then arrives as records. EqnSSPIError is an expected answer; a crash, a leak or
// any other exception is a fault.
// Build (after a clang build of the libraries in build-dir, configured with
// -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link so that their code guides the fuzzer):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/TlsRecordFuzz.cpp \
//     build-dir/tls/libqn_tls.a build-dir/crypto/libqn_crypto.a build-dir/net/libqn_net.a \
//     build-dir/mail/libqn_mail.a build-dir/platform/libqn_platform.a -lssl -lcrypto -pthread
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "crypto/Certificate.h"
#include "crypto/CertificateStore.h"
#include "platform/DateTime.h"
#include "platform/Stream.h"
#include "tls/SspiError.h"
#include "tls/TlsSspi.h"

namespace {

// One certificate for the whole run: a new RSA key per input would be far too slow. Its key
// container goes into a temporary folder, never the user's data folder.
qn::TqnCertificateList& ServerCerts() {
    static qn::TqnCertificateStore store;
    static qn::TqnCertificateList list{false};
    static bool made = [] {
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("qn-tls-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        setenv("XDG_DATA_HOME", folder.c_str(), 1);
        qn::TqnDateTime from = qn::Now();
        qn::TqnDateTime to = from;
        to.Day += 30;
        store.SetValidFrom(from);
        store.SetValidTo(to.Normalized());
        store.Items().Add(store.CreateSelfSigned("CN=localhost", 1));
        list.Add(store.Items()[0]);
        return true;
    }();
    (void)made;
    return list;
}

bool Handshake(qn::TqnTlsServerSspi& AServer, qn::TqnTlsClientSspi& AClient) {
    qn::TqnMemoryStream toServer, toClient;
    qn::TqnTlsState client = AClient.Handshake(toServer, nullptr, false);
    qn::TqnTlsState server = qn::tsAwaitingPeer;
    for (int round = 0; round < 20; ++round) {
        if (server != qn::tsReady && toServer.Size() > 0) {
            server = AServer.Handshake(toServer, &ServerCerts(), false);
            if (server == qn::tsNeedCertificate) server = AServer.Handshake(toServer, &ServerCerts(), true);
            toClient.CopyFrom(toServer);
            toServer.Clear();
            toClient.SetPosition(0);
        }
        if (client != qn::tsReady && client != qn::tsReadyWithData && toClient.Size() > 0) {
            client = AClient.Handshake(toClient, nullptr, false);
            toServer.CopyFrom(toClient);
            toClient.Clear();
            toServer.SetPosition(0);
        }
        if (server == qn::tsReady && (client == qn::tsReady || client == qn::tsReadyWithData) &&
            toServer.Size() == 0 && toClient.Size() == 0)
            return true;
    }
    return false;
}

// Feeds AText in pieces of ASplit bytes, as reads from a socket would arrive. AFeed gets what
// has arrived and not been taken yet, trims off what it took, and returns false to end the session.
template <typename F>
void InPieces(std::string_view AText, std::uint8_t ASplit, F&& AFeed) {
    const std::size_t piece = ASplit == 0 ? AText.size() : ASplit;
    std::string pending;
    for (std::size_t at = 0; at < AText.size(); at += piece) {
        pending += AText.substr(at, piece);
        if (!AFeed(pending)) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 2) return 0;
    const std::uint8_t mode = AData[0];
    const std::uint8_t split = AData[1];
    const std::string_view text(reinterpret_cast<const char*>(AData + 2), ASize - 2);
    ServerCerts();

    // Shared credentials, as the server keeps them: building them per session is what makes it slow.
    static const auto credentials = std::make_shared<qn::TqnTlsCredentialCache>();
    qn::TqnTlsServerSspi server;
    server.SetCredentialCache(credentials);
    try {
        if ((mode & 1) == 0) {
            InPieces(text, split, [&](std::string& APending) {
                qn::TqnMemoryStream in(APending);
                qn::TqnTlsState state = server.Handshake(in, &ServerCerts(), (mode & 2) != 0);
                if (state == qn::tsNeedCertificate) state = server.Handshake(in, &ServerCerts(), true);
                // An incomplete message is offered again, with the next bytes added to it.
                if (state != qn::tsIncompleteHandshake) APending.clear();
                return state != qn::tsReady;
            });
            qn::TqnMemoryStream token;
            server.Shutdown(token);
        } else {
            qn::TqnTlsClientSspi client;
            client.SetTargetName("localhost");
            if (mode & 4) {
                // TLS 1.3: once the handshake is over the server's own record layer reads the noise.
                const qn::TqnTlsFlags flags{qn::TqnTlsFlag::tfUseTLS12, qn::TqnTlsFlag::tfUseTLS13};
                server.SetTLSFlags(flags);
                client.SetTLSFlags(flags);
            }
            if (!Handshake(server, client)) std::abort();
            std::string records;
            if (mode & 2) {
                // A real record ahead of the noise, so the session has been used when the noise comes.
                qn::TqnMemoryStream source(std::string("EHLO x\r\n")), sealed;
                client.Encrypt(source, sealed, 8);
                records = sealed.ToString();
            }
            records += text;
            InPieces(records, split, [&](std::string& APending) {
                qn::TqnMemoryStream in(APending), plain;
                const qn::TqnTlsState state = server.Decrypt(in, plain, in);
                if (state == qn::tsPartialData)
                    APending = in.ToString();
                else if (state != qn::tsIncompleteRecord)
                    APending.clear();
                return state != qn::tsClosed;
            });
            qn::TqnMemoryStream token;
            server.Shutdown(token);
        }
    } catch (const qn::EqnSSPIError&) {
    }
    return 0;
}
