/*
 * Keeps one self-signed server certificate per host name across restarts, with the key in a named
 * container and the certificate in a .crt file beside it. ObtainKeptCertificate opens or creates
 * the container, checks that the folder takes files, gets or generates the key, and then either
 * reuses the certificate on disk or has the store sign a new one and replaces the file. Folder,
 * key and file failures leave as EqnException, mostly through RefuseFolder. The remaining
 * functions clear out old temporary key files and turn a certificate's expiry and digest into
 * text.
 */
#include "app/KeptCertificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <system_error>

#include "app/AppSettings.h"
#include "app/WritableFolder.h"
#include "crypto/CryptApi.h"
#include "crypto/KeyContainer.h"
#include "crypto/OpenSslTypes.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/SystemError.h"

namespace qn {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void RefuseFolder(const std::string& AFolder, const std::string& AReason) {
    throw EqnException("Cannot write the key folder " + AFolder + ": " + AReason);
}

std::string LowerCase(std::string AText) {
    // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
    // can hold.
    for (char& c : AText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return AText;
}

bool IsIpAddress(const std::string& AText) {
    // OpenSSL parses both IPv4 and IPv6 here and returns null for anything else, so a null result
    // means "not an address".
    Asn1OctetStringPtr address(a2i_IPADDRESS(AText.c_str()));
    return address != nullptr;
}

// Letters, digits, hyphens and dots, as a DNS name in a certificate must be.
bool IsDnsName(const std::string& AText) {
    // 253 characters is the longest a DNS name can be in text form.
    if (AText.empty() || AText.size() > 253 || AText.front() == '.' || AText.front() == '-') return false;
    for (const unsigned char c : AText)
        if (!std::isalnum(c) && c != '-' && c != '.') return false;
    return true;
}

// The names the certificate is made for: the host, then the loopback names clients use locally.
std::vector<std::string> NamesFor(const std::string& AHost) {
    std::vector<std::string> names;
    if (IsIpAddress(AHost)) names.push_back("IP:" + AHost);
    else if (IsDnsName(AHost) && AHost != "localhost") names.push_back("DNS:" + AHost);
    names.push_back("DNS:localhost");
    for (const char* loopback : {"127.0.0.1", "::1"})
        if (AHost != loopback) names.push_back(std::string("IP:") + loopback);
    return names;
}

// Expects the prefixed form NamesFor builds: whatever lacks "IP:" is taken to start with "DNS:",
// and the offsets 3 and 4 skip those prefixes.
bool CertificateNames(X509* ACert, const std::string& AName) {
    if (AName.starts_with("IP:")) return X509_check_ip_asc(ACert, AName.c_str() + 3, 0) == 1;
    return X509_check_host(ACert, AName.c_str() + 4, AName.size() - 4, X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1;
}

// The kept certificate, when it can serve on: it belongs to AKey, names every one of ANames,
// is valid now and for cRenewDays more.
X509Ptr ReusableCertificate(const fs::path& AFile, EVP_PKEY* AKey, const std::vector<std::string>& ANames) {
    BioPtr file(BIO_new_file(AFile.c_str(), "r"));
    if (!file) return nullptr;
    X509Ptr cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    // Compares public keys, so a certificate left over from an earlier key of the same container
    // is turned down.
    if (!cert || X509_check_private_key(cert.get(), AKey) != 1) return nullptr;
    std::time_t renewAt = std::time(nullptr) + static_cast<std::time_t>(TqnKeptCertificate::cRenewDays) * 86400;
    // X509_cmp_time returns 0 on error, and <= 0 counts that as expiring. With 31 days left the
    // certificate serves on; with 29 it is made anew.
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0 ||
        X509_cmp_time(X509_get0_notAfter(cert.get()), &renewAt) <= 0)
        return nullptr;
    for (const auto& name : ANames)
        if (!CertificateNames(cert.get(), name)) return nullptr;
    return cert;
}

// Replaces AFile by the PEM text of ACert, never leaving a partial file under its name.
void WriteCertificateFile(const fs::path& AFile, X509* ACert) {
    const std::string folder = AFile.parent_path().string();
    BioPtr memory(BIO_new(BIO_s_mem()));
    if (!memory || PEM_write_bio_X509(memory.get(), ACert) != 1) RefuseFolder(folder, "cannot encode the certificate");
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &data);
    // The temporary file sits in the same folder because rename replaces a file atomically only
    // within one file system.
    std::string temporary = AFile.string() + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) RefuseFolder(folder, std::strerror(errno));
    // mkostemp creates the file with mode 0600; the certificate is public, so others may read it.
    bool written = fchmod(fd, 0644) == 0;
    // A write may take only part of the data, so the loop goes on from done; a signal just repeats
    // the call.
    for (long done = 0; written && done < size;) {
        const ssize_t n = write(fd, data + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += n;
    }
    // The data has to reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    written = written && fsync(fd) == 0;
    // Saved now, since close may overwrite errno.
    const int error = errno;
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), AFile.c_str()) != 0) {
        const int reason = written ? errno : error;
        unlink(temporary.c_str());
        RefuseFolder(folder, std::strerror(reason));
    }
}

}  // namespace

TqnKeptCertificate ObtainKeptCertificate(TqnCertificateStore& AStore, const std::string& AHostName) {
    // Lower case makes "Mail.Example" and "mail.example" share one container and one certificate.
    const std::string host = LowerCase(AHostName.empty() ? std::string("localhost") : AHostName);
    // An all-blank provider name stands for the type's default, as in the store.
    const std::string provider =
        AStore.CSP().find_first_not_of(" \t") == std::string::npos ? std::string() : AStore.CSP();
    const int keySpec = AStore.KeyType() == TqnCertificateKeyType::ktSignature ? AT_SIGNATURE : AT_KEYEXCHANGE;
    const std::string containerName = "qnsmtpd-" + host;

    fs::path folder;
    try {
        // Resolved before the container is touched, so that later errors can name the folder.
        folder = TqnKeyContainer::ProviderFolder(provider, AStore.ProviderType());
    } catch (const EqnException& E) {
        throw EqnException(std::string("Cannot make the key folder: ") + E.what());
    }
    std::unique_ptr<TqnKeyContainer> container;
    try {
        container = TqnKeyContainer::Acquire(containerName, provider, AStore.ProviderType(), 0);
        // Only a missing container leads to a new one; any other error is reported below and
        // creates nothing.
        if (!container && GetLastErrorCode() == crypt::NTE_BAD_KEYSET)
            container = TqnKeyContainer::Acquire(containerName, provider, AStore.ProviderType(), CRYPT_NEWKEYSET);
    } catch (const EqnException& E) {
        RefuseFolder(folder.string(), E.what());  // a folder others could write to
    }
    if (!container) RefuseFolder(folder.string(), GetCryptErrorText(GetLastErrorCode(), "CryptAcquireContext"));
    // Made, or opened, it still has to take the new certificate file.
    EnsureWritableFolder("key", folder.string());

    EvpPkeyPtr key = container->GetUserKey(keySpec);
    if (!key) {
        // The upper 16 bits carry the key length: 2048 becomes 0x08000000, with the flag in the
        // lower half.
        key = container->GenerateKey(keySpec, (static_cast<std::uint32_t>(AStore.KeyLength()) << 16) | CRYPT_EXPORTABLE);
        if (!key) RefuseFolder(folder.string(), GetCryptErrorText(GetLastErrorCode(), "CryptGenKey"));
    }

    TqnKeptCertificate result;
    result.CertificateFile = fs::path(container->Path()).replace_extension(".crt").string();
    result.Names = NamesFor(host);
    if (X509Ptr kept = ReusableCertificate(result.CertificateFile, key.get(), result.Names)) {
        result.Certificate = TqnCertificate::CreateFromX509(kept.get());
        // The PEM file holds no private key, so the certificate must be told which container has
        // it.
        result.Certificate->SetKeyProvider(containerName, AStore.CSP(), keySpec, AStore.ProviderType());
        return result;
    }

    // From an hour back: a client whose clock is a little behind, or this check at the next
    // start within the same second, must not find it not yet valid.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // These settings must be in the store before CreateSelfSigned; the reuse path above leaves
    // them untouched.
    AStore.SetValidFrom(LocalFromUnixTime(now - 3600));
    AStore.SetValidTo(LocalFromUnixTime(now + static_cast<std::int64_t>(TqnKeptCertificate::cValidDays) * 86400));
    AStore.SetKeyName(containerName);
    AStore.SetSubjectAltNames(result.Names);
    // The sample's subject; clients match the server's name against the alternative names.
    result.Certificate = AStore.CreateSelfSigned(std::string("CN=QuarnTester,O=Quarnworks,E=") + kSampleAccountEmail, 0);
    WriteCertificateFile(result.CertificateFile, result.Certificate->X509Cert());
    result.Made = true;
    return result;
}

int RemoveTemporaryKeys(const fs::path& AFolder, fs::file_time_type ABefore) {
    // regex_match needs the whole file name to fit, so a kept "qnsmtpd-" container can't match.
    static const std::regex temporary(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}\.pem)");
    int removed = 0;
    std::error_code error;
    // With the error code, a folder that cannot be opened yields an empty loop and a result of 0.
    for (const auto& entry : fs::directory_iterator(AFolder, error)) {
        std::error_code entryError;
        if (!entry.is_regular_file(entryError) || !std::regex_match(entry.path().filename().string(), temporary))
            continue;
        const auto written = entry.last_write_time(entryError);
        // A file written exactly at ABefore stays, as does one whose time cannot be read.
        if (entryError || written >= ABefore) continue;
        if (fs::remove(entry.path(), entryError)) ++removed;
    }
    return removed;
}

std::string ValidUntilText(const TqnCertificate& ACertificate) {
    std::tm until{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(ACertificate.X509Cert()), &until) != 1) return "?";
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &until));
}

std::string Sha256Fingerprint(const TqnCertificate& ACertificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(ACertificate.X509Cert(), EVP_sha256(), digest, &length) != 1) return std::string();
    std::string text;
    char hex[4];
    for (unsigned int i = 0; i < length; ++i) {
        // Four bytes hold ":AB" and the terminator; the 32 digest bytes come to 95 characters.
        std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += hex;
    }
    return text;
}

}  // namespace qn
