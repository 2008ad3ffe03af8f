// qnsmtpd's kept self-signed certificate: the names it carries, its reuse across runs, the
// cases that make a new one, and what is cleared from the key folder.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/KeptCertificate.h"
#include "crypto/KeyContainer.h"
#include "crypto/OpenSslTypes.h"
#include "crypto/TempDataHome.h"
#include "platform/Exception.h"

namespace qn::apptest {
namespace {

namespace fs = std::filesystem;

// The encoded bytes let certificates loaded by different stores be compared by content, not by
// object.
std::vector<std::uint8_t> Der(const TqnCertificate& ACertificate) { return ACertificate.Encoded(); }

// A certificate for AKey, signed by it, with the given names and days of validity.
X509Ptr MakeCertificate(EVP_PKEY* AKey, const std::string& AAltNames, int ADays) {
    X509Ptr cert(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions
    // such as the alternative names below.
    X509_set_version(cert.get(), 2);
    // A fixed serial number, by which the reuse check further down recognises a certificate made
    // here.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    // Starts a minute in the past, so that the certificate is already valid when it is checked.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(ADays) * 86400);
    X509_set_pubkey(cert.get(), AKey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("mx.test"), -1, -1, 0);
    // Issuer and subject are the same, as in any self-signed certificate. The name is copied, so
    // the subject has to be complete before this line.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509ExtensionPtr names(X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, AAltNames.c_str()));
    X509_add_ext(cert.get(), names.get(), -1);
    // Signing comes last because the signature covers the names, dates and key set above; a later
    // change would invalidate it.
    X509_sign(cert.get(), AKey, EVP_sha256());
    return cert;
}

// Replaces the contents of AFile with ACert, which stays the caller's. The file is closed when the
// BIO goes out of scope, so it is complete once this returns. A failed ASSERT leaves this function
// but not the test that called it.
void WritePem(const std::string& AFile, X509* ACert) {
    BioPtr file(BIO_new_file(AFile.c_str(), "w"));
    ASSERT_TRUE(file);
    ASSERT_EQ(PEM_write_bio_X509(file.get(), ACert), 1);
}

// Gives each test its own data folder, so kept keys never carry over from one test to the next.
// FHome is declared before FStore and so is set up first and removed last. Stores that a test
// creates itself share this folder, which is how a second run of the daemon is imitated.
class KeptCertificateTest : public ::testing::Test {
protected:
    void SetUp() override { FStore.SetKeyLength(2048); }
    test::TempDataHome FHome;
    TqnCertificateStore FStore;
};

TEST_F(KeptCertificateTest, NamesTheHostAndLoopbackAndServesAgainNextRun) {
    TqnKeptCertificate first = ObtainKeptCertificate(FStore, "MX.Test");
    ASSERT_TRUE(first.Certificate);
    EXPECT_TRUE(first.Made);
    X509* x = first.Certificate->X509Cert();
    EXPECT_EQ(X509_check_host(x, "mx.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
    // Addresses are checked apart from host names because a certificate holds them as a different
    // kind of entry.
    EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
    EXPECT_NE(X509_check_host(x, "other.test", 0, 0, nullptr), 1);
    EXPECT_EQ(first.Certificate->SubjectName(), "QuarnTester");
    // The private key travels with it for the handshake.
    EXPECT_TRUE(first.Certificate->PrivateKey());

    // The key lies beside its certificate under the same name, with .pem as the extension, so both
    // paths follow from CertificateFile.
    const fs::path folder = fs::path(first.CertificateFile).parent_path();
    const fs::path keyFile = fs::path(first.CertificateFile).replace_extension(".pem");
    // Owner read and write for the key (0600) and owner access alone for the folder (0700), so
    // other users can neither read nor list the keys.
    EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    // Another run (a new store) gets the same certificate and key.
    TqnCertificateStore again;
    // The first run asked for "MX.Test"; getting the same pair here shows that case makes no
    // difference to the name.
    TqnKeptCertificate second = ObtainKeptCertificate(again, "mx.test");
    EXPECT_FALSE(second.Made);
    EXPECT_EQ(Der(*second.Certificate), Der(*first.Certificate));
    EXPECT_EQ(second.CertificateFile, first.CertificateFile);
    EXPECT_TRUE(second.Certificate->PrivateKey());
    EXPECT_EQ(Sha256Fingerprint(*second.Certificate), Sha256Fingerprint(*first.Certificate));
    // SHA-256 gives 32 bytes: two hex digits each and a separator between neighbours make 32 * 3 -
    // 1 = 95 characters.
    EXPECT_EQ(Sha256Fingerprint(*first.Certificate).size(), 32u * 3 - 1);

    // Another host name: a key and a certificate of its own; the first pair stays.
    TqnCertificateStore other;
    TqnKeptCertificate renamed = ObtainKeptCertificate(other, "mail.example.org");
    EXPECT_TRUE(renamed.Made);
    EXPECT_NE(renamed.CertificateFile, first.CertificateFile);
    EXPECT_EQ(X509_check_host(renamed.Certificate->X509Cert(), "mail.example.org", 0, 0, nullptr), 1);
    EXPECT_TRUE(fs::exists(keyFile));
    EXPECT_TRUE(fs::exists(first.CertificateFile));
}

// What stands in the certificate file decides whether it serves on; the key always stays.
TEST_F(KeptCertificateTest, ANewOneIsMadeWhenTheKeptOneCannotServe) {
    struct Case {
        const char* Name;
        std::function<void(const std::string& AFile, EVP_PKEY* AKey)> Spoil;
    };
    // Each case changes the certificate file and leaves the key file alone. Apart from its one
    // defect a replacement is sound: the first has all the names but 10 days left, the second has
    // 300 days but lacks localhost.
    const Case cases[] = {
        {"valid for 10 more days",
         [](const std::string& AFile, EVP_PKEY* AKey) {
             WritePem(AFile, MakeCertificate(AKey, "DNS:mx.test,DNS:localhost,IP:127.0.0.1,IP:::1", 10).get());
         }},
        {"without localhost",
         [](const std::string& AFile, EVP_PKEY* AKey) {
             WritePem(AFile, MakeCertificate(AKey, "DNS:mx.test,IP:127.0.0.1,IP:::1", 300).get());
         }},
        {"of another key",
         [](const std::string& AFile, EVP_PKEY*) {
             // This certificate is sound in itself, with the right names and dates, but belongs to
             // a key other than the one kept beside it.
             EvpPkeyPtr other(EVP_RSA_gen(2048));
             WritePem(AFile, MakeCertificate(other.get(), "DNS:mx.test,DNS:localhost,IP:127.0.0.1,IP:::1", 300).get());
         }},
        {"not a certificate", [](const std::string& AFile, EVP_PKEY*) { std::ofstream(AFile) << "garbage\n"; }},
        {"gone", [](const std::string& AFile, EVP_PKEY*) { fs::remove(AFile); }},
    };
    // A file that passes all checks is taken as it is, whoever made it.
    {
        TqnKeptCertificate kept = ObtainKeptCertificate(FStore, "mx.test");
        X509Ptr good = MakeCertificate(kept.Certificate->PrivateKey().get(),
                                       "DNS:mx.test,DNS:localhost,IP:127.0.0.1,IP:::1", 300);
        WritePem(kept.CertificateFile, good.get());
        TqnCertificateStore store;
        TqnKeptCertificate reused = ObtainKeptCertificate(store, "mx.test");
        EXPECT_FALSE(reused.Made);
        // Serial number 7 comes from MakeCertificate, so the file's own certificate was returned,
        // not a new one.
        EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(reused.Certificate->X509Cert())), 7);
    }
    // The cases build on each other: each starts from the valid certificate the previous round
    // left behind, and the key is the same throughout.
    for (const auto& c : cases) {
        TqnCertificateStore before;
        TqnKeptCertificate kept = ObtainKeptCertificate(before, "mx.test");
        const std::string keyBefore = fs::path(kept.CertificateFile).replace_extension(".pem");
        EvpPkeyPtr key = kept.Certificate->PrivateKey();
        c.Spoil(kept.CertificateFile, key.get());
        TqnCertificateStore store;
        TqnKeptCertificate renewed = ObtainKeptCertificate(store, "mx.test");
        EXPECT_TRUE(renewed.Made) << c.Name;
        // One day short of a year, so a certificate made for 365 days moments ago still passes.
        // X509_cmp_time returns 0 on an error, which the comparison with 0 catches as well.
        std::time_t inAYear = std::time(nullptr) + 364L * 86400;
        EXPECT_GT(X509_cmp_time(X509_get0_notAfter(renewed.Certificate->X509Cert()), &inAYear), 0) << c.Name;
        EXPECT_EQ(X509_check_host(renewed.Certificate->X509Cert(), "localhost", 0, 0, nullptr), 1) << c.Name;
        // The same key: a client that pinned it keeps it.
        EXPECT_EQ(EVP_PKEY_eq(renewed.Certificate->PrivateKey().get(), key.get()), 1) << c.Name;
        TqnCertificateStore next;
        EXPECT_FALSE(ObtainKeptCertificate(next, "mx.test").Made) << c.Name << ": the new one is kept";
    }
}

TEST_F(KeptCertificateTest, OnlyTemporaryKeysOfEarlierRunsAreRemoved) {
    const fs::path folder = TqnKeyContainer::ProviderFolder(FStore.CSP(), FStore.ProviderType());
    // Creates the folder the files below are written to, and puts a kept pair in it that the
    // clearing must leave alone.
    ObtainKeptCertificate(FStore, "mx.test");
    const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        std::string Name;
        bool Earlier;
        bool Removed;
    };
    // A file goes when its name is an upper-case GUID in braces ending in .pem and it is old
    // enough. The other cases each miss one condition: too new, lower-case, another extension, or
    // a name made from a host.
    const Case cases[] = {
        {"{0123ABCD-0000-4000-8000-00000000CAFE}.pem", true, true},
        {"{0123ABCD-0000-4000-8000-00000000BEEF}.pem", false, false},  // written after the start
        {"{0123abcd-0000-4000-8000-00000000cafe}.pem", true, false},
        {"{0123ABCD-0000-4000-8000-00000000CAFE}.crt", true, false},
        {"qnsmtpd-old%2Ehost.pem", true, false},
    };
    for (const auto& c : cases) {
        // The temporary stream is closed at the end of this statement, before the time is set
        // back; a later write would make the file new again.
        std::ofstream(folder / c.Name) << "key\n";
        if (c.Earlier) fs::last_write_time(folder / c.Name, earlier);
    }
    // The limit is one minute ago: the files set back by an hour fall before it, those just
    // written do not. Of the three old files that stay, none has a temporary key's name, so the
    // count is 1.
    EXPECT_EQ(RemoveTemporaryKeys(folder, fs::file_time_type::clock::now() - std::chrono::minutes(1)), 1);
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(folder / c.Name), c.Removed) << c.Name;
    // A folder that does not exist counts as nothing to remove, not as an error.
    EXPECT_EQ(RemoveTemporaryKeys(folder / "missing", fs::file_time_type::clock::now()), 0);
    TqnCertificateStore next;
    // Made is false, so the kept key and certificate both survived the clearing.
    EXPECT_FALSE(ObtainKeptCertificate(next, "mx.test").Made);
}

TEST_F(KeptCertificateTest, AKeyFolderThatCannotBeWrittenIsNamed) {
    std::ofstream(FHome.Path() / "file") << "not a folder\n";
    // A regular file stands where the data folder should be, so no folder can be created beneath
    // it. Unlike missing permissions, this also stops a test run by root.
    setenv("XDG_DATA_HOME", (FHome.Path() / "file").c_str(), 1);
    try {
        ObtainKeptCertificate(FStore, "mx.test");
        FAIL() << "no error";
    } catch (const EqnException& E) {
        const std::string message = E.what();
        // The slash after the file's path shows that the message names the key folder below it,
        // not just the data home.
        EXPECT_TRUE(message.starts_with("Cannot write the key folder " + (FHome.Path() / "file").string() + "/"))
            << message;
        EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
    }
    // The environment belongs to the whole process, so the variable is pointed back at the
    // fixture's folder.
    setenv("XDG_DATA_HOME", FHome.Path().c_str(), 1);
}

}  // namespace
}  // namespace qn::apptest
