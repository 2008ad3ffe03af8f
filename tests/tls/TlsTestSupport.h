#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crypto/Certificate.h"
#include "platform/Stream.h"
#include "tls/TlsSspi.h"

namespace qn::test {

// A folder of its own for this test process (key containers, PEM files); removed at exit.
const std::filesystem::path& TestFolder();

// A self-signed certificate with its key in a new key container (2048-bit RSA, SHA-256).
std::unique_ptr<TqnCertificate> MakeCertificate(const std::string& ASubject = "CN=localhost");
// Like MakeCertificate, with a subject alternative name extension ("DNS:a.example,IP:127.0.0.1").
std::unique_ptr<TqnCertificate> MakeCertificateWithNames(const std::string& ASubject, const std::string& AAltNames);
// The certificate and, when it has one, its private key as PEM files in the test folder.
std::string WriteCertificatePem(const TqnCertificate& ACertificate, const std::string& AName);
std::string WriteKeyPem(const TqnCertificate& ACertificate, const std::string& AName);

// Runs the handshake of a server and a client session in memory. The server gets AServerCerts
// when it asks, the client AClientCerts; what a side raises comes through.
void Handshake(TqnTlsServerSspi& AServer, TqnTlsClientSspi& AClient, TqnCertificateList* AServerCerts,
               TqnCertificateList* AClientCerts = nullptr);

// Records of AText encrypted by ASession.
std::string Seal(TqnTlsSspi& ASession, const std::string& AText);

// A test suite with a server ("CN=localhost") and a client ("CN=client") certificate, made
// once for the suite: each takes a new RSA key, too slow to make for every test.
class CertificatePairTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FServerCert = MakeCertificate("CN=localhost").release();
        FClientCert = MakeCertificate("CN=client").release();
    }
    static void TearDownTestSuite() {
        delete FServerCert;
        delete FClientCert;
        FServerCert = nullptr;
        FClientCert = nullptr;
    }

    static inline TqnCertificate* FServerCert = nullptr;
    static inline TqnCertificate* FClientCert = nullptr;
};

// Runs a command with a time limit; returns its exit status and captures stdout+stderr.
int RunCommand(const std::string& ACommand, std::string& AOutput, int ATimeoutSeconds = 30);

}  // namespace qn::test
