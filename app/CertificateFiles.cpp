/*
 * Loads a server certificate, its chain and its private key from PEM files through OpenSSL.
 * LoadCertificateFiles reads both files into memory, takes the first certificate as the server's
 * own and the later ones as its chain, and attaches the key only after checking that it fits.
 * Failures leave as EqnException, and LoadCertificatePairs repeats the work for a list of pairs.
 */
#include "app/CertificateFiles.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Exception.h"

namespace qn {

namespace {

std::string ReadWholeFile(const std::string& AFileName, const char* AWhat) {
    std::ifstream in(AFileName, std::ios::binary);
    if (!in)
        throw EqnException(std::string("Cannot read the ") + AWhat + " file " + AFileName + ": " +
                           std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes the newest entry of this thread's OpenSSL error queue and empties the queue, so a second
// call for the same failure finds nothing.
std::string OpenSslErrorText() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "no PEM data found";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The BIO reads AText in place without copying it, so the string must outlive the BIO; never pass
// a temporary.
BioPtr MemoryBio(const std::string& AText) {
    BioPtr bio(BIO_new_mem_buf(AText.data(), static_cast<int>(AText.size())));
    if (!bio) throw EqnException("Out of memory reading PEM data");
    return bio;
}

// Keeps OpenSSL from prompting on the terminal for the pass phrase of an encrypted key.
int NoPassPhrase(char*, int, int, void*) { return 0; }

}  // namespace

std::unique_ptr<TqnCertificateFiles> LoadCertificateFiles(const std::string& ACertFile, const std::string& AKeyFile) {
    const std::string certText = ReadWholeFile(ACertFile, "certificate");
    const std::string keyText = ReadWholeFile(AKeyFile, "private key");

    // Drops errors left by earlier OpenSSL calls on this thread, which would otherwise show up in
    // the messages below.
    ERR_clear_error();
    auto result = std::make_unique<TqnCertificateFiles>();
    BioPtr certBio = MemoryBio(certText);
    X509* first = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
    if (!first) throw EqnException("No certificate in " + ACertFile + ": " + OpenSslErrorText());
    X509Ptr leaf(first);
    // Each call goes on where the last one stopped in certBio, so the chain is added in file
    // order.
    while (X509* next = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
        X509Ptr held(next);
        result->Chain.Add(TqnCertificate::CreateFromX509(held.get()));
    }
    // The loop ends on "no more PEM data", which is not a failure.
    ERR_clear_error();

    BioPtr keyBio = MemoryBio(keyText);
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassPhrase, nullptr));
    if (!key) throw EqnException("No usable private key in " + AKeyFile + ": " + OpenSslErrorText());
    if (X509_check_private_key(leaf.get(), key.get()) != 1) {
        ERR_clear_error();
        throw EqnException("The private key in " + AKeyFile + " does not belong to the certificate in " + ACertFile);
    }
    result->Certificate = TqnCertificate::CreateFromX509(leaf.get());
    // The move empties key, so this has to follow the check against the leaf.
    result->Certificate->NativeContext()->SetKeyHandle(std::move(key));
    return result;
}

std::vector<std::unique_ptr<TqnCertificateFiles>> LoadCertificatePairs(
    const std::vector<std::pair<std::string, std::string>>& APairs) {
    // One bad pair throws and discards the pairs already loaded: the caller gets the whole list or
    // nothing.
    std::vector<std::unique_ptr<TqnCertificateFiles>> result;
    for (const auto& [certFile, keyFile] : APairs) result.push_back(LoadCertificateFiles(certFile, keyFile));
    return result;
}

}  // namespace qn
