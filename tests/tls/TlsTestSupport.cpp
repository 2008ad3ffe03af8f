/*
 * Gives TLS tests a private folder, fresh certificates, PEM files, an in-memory handshake and a
 * way to run shell commands. The folder comes first: static initialisation creates it and points
 * XDG_DATA_HOME at it, before a certificate store is opened here. Certificates then go into
 * sessions through Handshake, or to disk as PEM files whose paths are returned. Failures to make a
 * certificate, write a PEM file or finish a handshake are thrown, while RunCommand reports its own
 * through the return value.
 */
#include "TlsTestSupport.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <vector>

#include "crypto/CertificateStore.h"

namespace qn::test {

namespace {

// Set before any test runs, so that key containers never land in the user's data folder.
struct TestFolderHolder {
    std::filesystem::path Path;
    TestFolderHolder() {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string;
        // afterwards it holds the real folder name.
        std::string pattern = (std::filesystem::temp_directory_path() / "qn-tls-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        Path = pattern;
        setenv("XDG_DATA_HOME", Path.c_str(), 1);
    }
    ~TestFolderHolder() {
        // The error code overload keeps a failed removal from throwing out of a destructor at
        // exit.
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
};

TestFolderHolder& Holder() {
    static TestFolderHolder holder;
    return holder;
}

// The comma expression calls Holder() only for its effect, so the constructor runs with this
// file's static initialisers.
[[maybe_unused]] const bool kFolderReady = (Holder(), true);

}  // namespace

const std::filesystem::path& TestFolder() { return Holder().Path; }

std::unique_ptr<TqnCertificate> MakeCertificate(const std::string& ASubject) {
    TestFolder();
    TqnCertificateStore store;
    // Counts up over the whole process, so two certificates with the same subject still differ in
    // their serial number.
    static int serial = 1;
    return store.CreateSelfSigned(ASubject, serial++);
}

std::unique_ptr<TqnCertificate> MakeCertificateWithNames(const std::string& ASubject, const std::string& AAltNames) {
    std::unique_ptr<TqnCertificate> plain = MakeCertificate(ASubject);
    X509Ptr cert(X509_dup(plain->X509Cert()));
    X509ExtensionPtr names(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, AAltNames.c_str()));
    EvpPkeyPtr key = plain->PrivateKey();
    // The signature covers the extensions, so the copy has to be signed again with its own key
    // once the names are in. X509_sign returns the signature length, hence the test for zero or
    // less.
    if (!cert || !names || X509_add_ext(cert.get(), names.get(), -1) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("alternative names");
    // The first i2d_X509 call only measures. The second writes and moves its pointer past the end,
    // which is why it gets a separate one.
    const int size = i2d_X509(cert.get(), nullptr);
    std::vector<unsigned char> encoded(static_cast<std::size_t>(size));
    unsigned char* out = encoded.data();
    i2d_X509(cert.get(), &out);
    auto result = std::make_unique<TqnCertificate>(encoded.data(), encoded.size());
    // The DER bytes hold no private key, so the new object is pointed at the key container of the
    // plain certificate.
    result->SetKeyProvider(plain->KeyContainer(), "Microsoft Base Cryptographic Provider v1.0", 1, 1);
    return result;
}

std::string WriteCertificatePem(const TqnCertificate& ACertificate, const std::string& AName) {
    const std::string path = (TestFolder() / (AName + ".crt")).string();
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    if (!bio || PEM_write_bio_X509(bio.get(), ACertificate.X509Cert()) != 1) throw std::runtime_error("PEM write");
    return path;
}

std::string WriteKeyPem(const TqnCertificate& ACertificate, const std::string& AName) {
    const std::string path = (TestFolder() / (AName + ".key")).string();
    EvpPkeyPtr key = ACertificate.PrivateKey();
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    // With no cipher and no passphrase the key is written unencrypted, so a program can load it
    // without a prompt. A certificate without a key ends in the exception.
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("PEM write");
    return path;
}

void Handshake(TqnTlsServerSspi& AServer, TqnTlsClientSspi& AClient, TqnCertificateList* AServerCerts,
               TqnCertificateList* AClientCerts) {
    TqnMemoryStream toServer, toClient;
    TqnTlsState client = AClient.Handshake(toServer, nullptr, false);
    TqnTlsState server = tsAwaitingPeer;
    // Each round carries one flight each way. The limit turns two sides that wait for each other
    // into an exception instead of an endless loop.
    for (int round = 0; round < 20; ++round) {
        if (server != tsReady && toServer.Size() > 0) {
            server = AServer.Handshake(toServer, nullptr, false);
            // The same stream serves as input and output: a side that asks for a certificate is
            // called again on it with the list, and what it then holds goes to the peer.
            if (server == tsNeedCertificate) server = AServer.Handshake(toServer, AServerCerts, true);
            toClient.CopyFrom(toServer);
            toServer.Clear();
            toClient.SetPosition(0);
        }
        if (client != tsReady && client != tsReadyWithData && toClient.Size() > 0) {
            client = AClient.Handshake(toClient, nullptr, false);
            if (client == tsNeedCertificate) client = AClient.Handshake(toClient, AClientCerts, true);
            toServer.CopyFrom(toClient);
            toClient.Clear();
            toServer.SetPosition(0);
        }
        // Both streams must be empty too, so that no handshake bytes are left unprocessed when the
        // caller goes on.
        if (server == tsReady && (client == tsReady || client == tsReadyWithData) && toServer.Size() == 0 &&
            toClient.Size() == 0)
            return;
    }
    throw std::runtime_error("handshake did not finish");
}

std::string Seal(TqnTlsSspi& ASession, const std::string& AText) {
    TqnMemoryStream source(AText), records;
    ASession.Encrypt(source, records, static_cast<std::int32_t>(AText.size()));
    return records.ToString();
}

int RunCommand(const std::string& ACommand, std::string& AOutput, int ATimeoutSeconds) {
    const std::string command = "timeout " + std::to_string(ATimeoutSeconds) + " " + ACommand + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::array<char, 4096> buffer;
    AOutput.clear();
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) AOutput.append(buffer.data(), n);
    const int status = pclose(pipe);
    // A command that runs out of time gives 124, the exit status of timeout itself; -1 means that
    // the shell was ended by a signal or, above, that the pipe could not be opened.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qn::test
