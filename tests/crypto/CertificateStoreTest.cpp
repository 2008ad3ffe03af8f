/*
 * Creates self-signed certificates through TqnCertificateStore and checks them, with the key
 * containers behind them, against OpenSSL and the file system. Setters fill in the request,
 * CreateSelfSigned opens the container named by KeyName or, when that name is empty, makes one and
 * writes its name back, and the certificate's PrivateKey reads the key again from the container
 * file. Container files live under the current data home, so a TempDataHome has to exist before a
 * store or container call. Failures of the store arrive as EqnCryptError with a number and a text,
 * while TqnKeyContainer::Acquire returns an empty result and leaves the code in GetLastErrorCode.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/CertificateStore.h"
#include "crypto/CryptApi.h"
#include "crypto/KeyContainer.h"
#include "platform/SystemError.h"
#include "platform/TickCount.h"
#include "tests/crypto/TempDataHome.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// Accepts upper-case hex digits only, so a generated container name in lower case would fail the
// tests that match against it.
const std::regex kBracedGuid("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$");

// Returns what the command writes to standard output, or an empty string if the pipe can't be
// opened. The exit status is dropped, so a failed command shows up as text missing from the
// caller's expectation; a caller that wants the error text adds 2>&1.
std::string RunCommand(const std::string& ACommand) {
    std::string output;
    FILE* pipe = popen(ACommand.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    pclose(pipe);
    return output;
}

// Encodes only the public key, so two certificates with different subjects and serials give equal
// strings exactly when they share a key. X509_get0_pubkey lends its key and must not be freed,
// whereas i2d_PUBKEY allocates the buffer because der starts as null, hence the OPENSSL_free after
// the copy.
std::string PublicKeyDer(X509* ACert) {
    unsigned char* der = nullptr;
    int size = i2d_PUBKEY(X509_get0_pubkey(ACert), &der);
    std::string result(reinterpret_cast<char*>(der), static_cast<size_t>(size));
    OPENSSL_free(der);
    return result;
}

class CertificateStoreTest : public ::testing::Test {
protected:
    // Must stay ahead of FStore: members are built in declaration order and destroyed in reverse,
    // so the temporary data home is there for the store's whole life.
    test::TempDataHome FHome;
    TqnCertificateStore FStore;
};

TEST_F(CertificateStoreTest, SelfSignedCertificateFields) {
    TqnDateTime from = Now();
    // Certificate times hold whole seconds, so leftover milliseconds would make the NotBefore
    // comparison below fail.
    from.Millisecond = 0;
    // The year is added in UTC seconds: 365 * 86400 = 31536000. Adding it to local time could be
    // off by an hour if the UTC offset differs between the two dates.
    TqnDateTime to = UtcToLocal(FromUnixTime(ToUnixTime(LocalToUtc(from)) + 365LL * 86400));
    FStore.SetValidFrom(from);
    FStore.SetValidTo(to);

    auto cert = FStore.CreateSelfSigned("CN=mail.example.test, O=Example Org, E=postmaster@example.test", 12);

    EXPECT_EQ(cert->SubjectName(), "mail.example.test");
    EXPECT_EQ(cert->IssuerName(), cert->SubjectName());
    EXPECT_EQ(cert->EmailAddress(), "postmaster@example.test");
    // The encoded version counts from zero, so 2 means X.509 version 3, which openssl prints below
    // as "3 (0x2)".
    EXPECT_EQ(cert->FormatVersion(), 2);
    // The decimal digits of the number are taken over as hex digits: 12 becomes the byte 0x12, not
    // 0x0C.
    EXPECT_EQ(cert->SerialHex(), "12");
    EXPECT_EQ(cert->NotBefore(), from);
    EXPECT_EQ(cert->NotAfter(), to);
    EXPECT_EQ(ToUnixTime(LocalToUtc(cert->NotAfter())) - ToUnixTime(LocalToUtc(cert->NotBefore())), 365LL * 86400);
    EXPECT_EQ(cert->KeyBits(), 2048);
    EXPECT_EQ(cert->KeyAlgorithmOid(), "1.2.840.113549.1.1.1");
    EXPECT_EQ(cert->KeyAlgorithmText(), "rsaEncryption");
    EXPECT_EQ(cert->SignAlgorithmOid(), "1.2.840.113549.1.1.11");
    EXPECT_EQ(cert->SignAlgorithmText(), "sha256WithRSAEncryption");
    EXPECT_TRUE(std::regex_match(cert->KeyContainer(), kBracedGuid)) << cert->KeyContainer();
    // No name was set, so this shows that the store kept the name it generated, which later calls
    // on the same store rely on.
    EXPECT_EQ(cert->KeyContainer(), FStore.KeyName());
    EXPECT_EQ(cert->UsageOids(), "");
    EXPECT_EQ(cert->KeyIdHex(), "");
    EXPECT_EQ(cert->FriendlyLabel(), "");
    EXPECT_EQ(X509_get_ext_count(cert->X509Cert()), 0);  // no usages asked for: no extensions
    // This check compares the names of issuer and subject; the signature itself is proved by
    // X509_verify on the next line, with the certificate's own key.
    EXPECT_EQ(X509_check_issued(cert->X509Cert(), cert->X509Cert()), X509_V_OK);
    EXPECT_EQ(X509_verify(cert->X509Cert(), X509_get0_pubkey(cert->X509Cert())), 1);

    // The private key comes back from the container and belongs to the certificate.
    EvpPkeyPtr key = cert->PrivateKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert->X509Cert(), key.get()), 1);

    // openssl reads the exported certificate and computes the same SHA-1 fingerprint.
    const fs::path file = FHome.Path() / "cert.der";
    const auto der = cert->Encoded();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    std::string fingerprint = RunCommand("openssl x509 -inform DER -noout -fingerprint -sha1 -in '" + file.string() + "'");
    // openssl puts a colon between the bytes, HashHex does not. Without them a SHA-1 fingerprint
    // is 20 bytes, or 40 hex digits.
    fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
    EXPECT_NE(fingerprint.find("Fingerprint=" + cert->HashHex()), std::string::npos) << fingerprint;
    EXPECT_EQ(cert->HashHex().size(), 40u);
    const std::string text = RunCommand("openssl x509 -inform DER -noout -text -in '" + file.string() + "' 2>&1");
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = mail.example.test, O = Example Org, emailAddress = postmaster@example.test"),
              std::string::npos)
        << text;
}

TEST_F(CertificateStoreTest, SerialNumberRules) {
    FStore.SetKeyLength(1024);  // keeps the test quick; the serial does not depend on it
    // The digits are packed two to a byte, with a leading 0 when their count is odd: 123 becomes
    // 01 23, and the ten digits of 2147483647 fill five bytes.
    EXPECT_EQ(FStore.CreateSelfSigned("CN=a", 12)->SerialHex(), "12");
    EXPECT_EQ(FStore.CreateSelfSigned("CN=a", 123)->SerialHex(), "0123");
    EXPECT_EQ(FStore.CreateSelfSigned("CN=a", 1234567)->SerialHex(), "01234567");
    EXPECT_EQ(FStore.CreateSelfSigned("CN=a", 2147483647)->SerialHex(), "2147483647");
    // A top bit set would make the serial negative; a zero byte keeps it positive.
    EXPECT_EQ(FStore.CreateSelfSigned("CN=a", 80)->SerialHex(), "0080");

    // Zero and negative numbers take the tick count, read as 8 hex digits.
    for (std::int32_t number : {0, -5}) {
        const std::uint32_t before = GetTickCount();
        auto cert = FStore.CreateSelfSigned("CN=a", number);
        const std::uint32_t after = GetTickCount();
        const std::uint64_t serial = std::stoull(cert->SerialHex(), nullptr, 16);
        EXPECT_LE(serial, 0xFFFFFFFFull) << cert->SerialHex();
        // Unsigned subtraction keeps the range check right when the 32-bit tick count wraps: from
        // 0xFFFFFFF0 to 0x00000010 the distance is 0x20. A serial taken before the first reading
        // would give a huge distance and fail.
        EXPECT_LE(static_cast<std::uint32_t>(serial) - before, after - before) << cert->SerialHex();
    }
}

TEST_F(CertificateStoreTest, KeyContainerIsCreatedOnceAndReused) {
    FStore.SetKeyLength(1024);
    auto first = FStore.CreateSelfSigned("CN=first", 1);
    const std::string container = FStore.KeyName();
    ASSERT_TRUE(std::regex_match(container, kBracedGuid)) << container;

    const fs::path folder = TqnKeyContainer::ProviderFolder(kDefaultCSP, PROV_RSA_FULL);
    // A search limited to position 0 is a starts-with test: it proves the keys go to the temporary
    // data home and not to the real folder of the user running the tests.
    EXPECT_EQ(folder.string().rfind(FHome.Path().string(), 0), 0u) << folder;
    ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    const fs::path file = folder / (container + ".pem");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The same component, and another one naming the container, use the same key.
    auto second = FStore.CreateSelfSigned("CN=second", 2);
    EXPECT_EQ(FStore.KeyName(), container);
    TqnCertificateStore named;
    // A name that is set must belong to an existing container; it is opened and its key reused, so
    // no key length is needed here.
    named.SetKeyName(container);
    auto third = named.CreateSelfSigned("CN=third", 3);
    EXPECT_EQ(third->KeyContainer(), container);
    EXPECT_EQ(PublicKeyDer(first->X509Cert()), PublicKeyDer(second->X509Cert()));
    EXPECT_EQ(PublicKeyDer(first->X509Cert()), PublicKeyDer(third->X509Cert()));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // A component without a name makes a new container with a new key.
    TqnCertificateStore fresh;
    fresh.SetKeyLength(1024);
    auto other = fresh.CreateSelfSigned("CN=other", 4);
    EXPECT_TRUE(std::regex_match(fresh.KeyName(), kBracedGuid));
    EXPECT_NE(fresh.KeyName(), container);
    EXPECT_NE(PublicKeyDer(other->X509Cert()), PublicKeyDer(first->X509Cert()));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST_F(CertificateStoreTest, KeyTypesLiveSideBySideInOneContainer) {
    FStore.SetKeyLength(1024);
    auto exchange = FStore.CreateSelfSigned("CN=x", 1);
    // The container exists now but holds no signature key: the export step reports it.
    FStore.SetKeyType(TqnCertificateKeyType::ktSignature);
    try {
        FStore.CreateSelfSigned("CN=x", 2);
        FAIL() << "no signature key in the container";
    } catch (const EqnCryptError& e) {
        // The first call left its container name in the store, so the second one opens that
        // container. A key type missing from an existing container is reported, not generated.
        EXPECT_EQ(e.ErrorNumber(), crypt::NTE_NO_KEY);
        EXPECT_STREQ(e.what(), "Key does not exist");
    }
    auto container = TqnKeyContainer::Acquire(FStore.KeyName(), kDefaultCSP, PROV_RSA_FULL, 0);
    ASSERT_TRUE(container);
    // The upper 16 bits of the flags carry the key length, here 1024 bits, and the lower 16 are
    // left for option flags.
    ASSERT_TRUE(container->GenerateKey(AT_SIGNATURE, 1024u << 16));
    auto signature = FStore.CreateSelfSigned("CN=x", 3);
    EXPECT_NE(PublicKeyDer(signature->X509Cert()), PublicKeyDer(exchange->X509Cert()));
    // Both certificates name the same container, so PrivateKey has to select by key type as well;
    // mixing them up would fail one of these two checks.
    EXPECT_EQ(X509_check_private_key(signature->X509Cert(), signature->PrivateKey().get()), 1);
    EXPECT_EQ(X509_check_private_key(exchange->X509Cert(), exchange->PrivateKey().get()), 1);
}

TEST_F(CertificateStoreTest, FailuresNameTheFailingOperation) {
    FStore.SetKeyLength(1024);
    struct Case {
        const char* Subject;
        std::string KeyName;
        const char* Message;
        int Code;
    };
    // The first case fails because a name that is set is not created on demand. The second leaves
    // the name empty, so the container is no obstacle and the subject text is what gets refused.
    const Case cases[] = {
        {"CN=ok", "{missing-container}", "Keyset does not exist", crypt::NTE_BAD_KEYSET},
        {"XX=unknown key", "", "The string contains an invalid X500 name attribute key, oid, value or delimiter",
         crypt::CRYPT_E_INVALID_X500_STRING},
    };
    for (const auto& c : cases) {
        // Set anew in each round, since CreateSelfSigned can write a generated name back into the
        // store.
        FStore.SetKeyName(c.KeyName);
        try {
            FStore.CreateSelfSigned(c.Subject, 1);
            ADD_FAILURE() << c.Subject;
        } catch (const EqnCryptError& e) {
            EXPECT_EQ(e.ErrorNumber(), c.Code) << c.Subject;
            EXPECT_STREQ(e.what(), c.Message);
        }
    }

    // Cleared so that a new key has to be generated; reusing a container would leave the short key
    // length without effect.
    FStore.SetKeyName("");
    FStore.SetKeyLength(256);  // below what the key generator accepts
    try {
        FStore.CreateSelfSigned("CN=a", 1);
        ADD_FAILURE() << "key too short";
    } catch (const EqnCryptError& e) {
        // Only a non-zero code and some text are required here, unlike the exact pairs in the
        // table above.
        EXPECT_NE(e.ErrorNumber(), 0);
        EXPECT_STRNE(e.what(), "");
    }

    FStore.SetKeyName("");
    FStore.SetKeyLength(1024);
    FStore.SetSignatureAlgorithm("1.2.3.4");
    EXPECT_THROW(FStore.CreateSelfSigned("CN=a", 1), EqnCryptError);
    FStore.SetSignatureAlgorithm("1.2.840.113549.1.1.5");  // SHA-1 stays available on request
    // KeyName is not reset after the refused algorithm, so this also shows that a failed attempt
    // leaves the store usable.
    EXPECT_EQ(FStore.CreateSelfSigned("CN=a", 1)->SignAlgorithmOid(), "1.2.840.113549.1.1.5");
}

TEST_F(CertificateStoreTest, UsageExtensions) {
    FStore.SetKeyLength(1024);
    FStore.SetKeyUsage(0xA0);  // digital signature, key encipherment
    FStore.SetEnhancedKeyUsage({"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"});
    auto cert = FStore.CreateSelfSigned("CN=usage", 1);
    EXPECT_EQ(cert->UsageOids(), "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2");
    X509* x = cert->X509Cert();
    EXPECT_EQ(X509_get_ext_count(x), 2);
    // 0xA0 is 0x80 for digital signature plus 0x20 for key encipherment, read back here from the
    // finished extension.
    EXPECT_EQ(X509_get_key_usage(x), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    // Starting from -1 searches from the first extension on. A negative result means the extension
    // is absent, so the index is asserted before X509_get_ext uses it.
    int index = X509_get_ext_by_NID(x, NID_key_usage, -1);
    ASSERT_GE(index, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, index)), 1);
    index = X509_get_ext_by_NID(x, NID_ext_key_usage, -1);
    ASSERT_GE(index, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, index)), 0);

    // An identifier that can't be parsed must stop the creation; dropping it quietly would yield a
    // certificate with fewer usages than asked for.
    FStore.SetEnhancedKeyUsage({"not an identifier"});
    EXPECT_THROW(FStore.CreateSelfSigned("CN=usage", 1), EqnCryptError);
}

// The alternative names are what TLS clients match the server's name against.
TEST_F(CertificateStoreTest, SubjectAltNamesAreWhatClientsMatch) {
    FStore.SetKeyLength(1024);
    // Each entry is a type prefix followed by the value, so "IP:::1" is the prefix "IP:" and the
    // IPv6 address "::1".
    FStore.SetSubjectAltNames({"DNS:mx.example.org", "DNS:localhost", "IP:127.0.0.1", "IP:::1"});
    auto cert = FStore.CreateSelfSigned("CN=mx.example.org", 1);
    X509* x = cert->X509Cert();
    const int index = X509_get_ext_by_NID(x, NID_subject_alt_name, -1);
    ASSERT_GE(index, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, index)), 0);
    struct Case {
        const char* Name;
        bool Ip;
        bool Matches;
    };
    const Case cases[] = {{"mx.example.org", false, true}, {"localhost", false, true}, {"other.example.org", false, false},
                          {"127.0.0.1", true, true},       {"::1", true, true},       {"127.0.0.2", true, false}};
    for (const auto& c : cases) {
        // A length of 0 lets OpenSSL measure the name itself. Both functions return 1 for a match,
        // 0 for none and a negative value on errors, so only an exact 1 counts as a match.
        const int result = c.Ip ? X509_check_ip_asc(x, c.Name, 0) : X509_check_host(x, c.Name, 0, 0, nullptr);
        EXPECT_EQ(result == 1, c.Matches) << c.Name;
    }

    // An unsupported type, an unreadable address and an empty name must each fail the whole call.
    for (const char* bad : {"URI:http://x", "IP:not-an-address", "DNS:"}) {
        FStore.SetSubjectAltNames({bad});
        EXPECT_THROW(FStore.CreateSelfSigned("CN=a", 1), EqnCryptError) << bad;
    }
}

TEST_F(CertificateStoreTest, EmptyProviderUsesTheTypeDefaultAndIsRecordedEmpty) {
    FStore.SetKeyLength(1024);
    FStore.SetCSP("  ");
    auto cert = FStore.CreateSelfSigned("CN=p", 1);
    // The certificate records the provider text as it was set, blanks included, although the
    // container file is found below in the default provider's folder.
    EXPECT_EQ(cert->NativeContext()->KeyProvInfo()->ProviderName, "  ");
    EXPECT_TRUE(fs::exists(TqnKeyContainer::ProviderFolder(kDefaultCSP, PROV_RSA_FULL) / (FStore.KeyName() + ".pem")));
    // Reading the key back starts from the recorded blanks, so it must resolve them to the same
    // default provider as the creation did.
    EXPECT_TRUE(cert->PrivateKey());
}

// The ECDSA provider type makes P-256 keys; the signature algorithm must be one for that key.
TEST_F(CertificateStoreTest, EcdsaProviderMakesP256Certificates) {
    FStore.SetProviderType(PROV_EC_ECDSA_FULL);
    FStore.SetCSP("");
    FStore.SetSignatureAlgorithm(szOID_RSA_SHA256RSA);
    EXPECT_THROW(FStore.CreateSelfSigned("CN=ec", 1), EqnCryptError);

    // Starts again without a container, so whatever the refused RSA attempt left behind has no
    // part in the next call.
    FStore.SetKeyName("");
    FStore.SetSignatureAlgorithm(szOID_ECDSA_SHA256);
    auto cert = FStore.CreateSelfSigned("CN=ec", 1);
    EXPECT_EQ(cert->SignAlgorithmOid(), szOID_ECDSA_SHA256);
    EvpPkeyPtr key = cert->PrivateKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_is_a(key.get(), "EC"), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
    EXPECT_EQ(X509_verify(cert->X509Cert(), key.get()), 1);
    // The key stays in its container: a second certificate reuses it.
    auto again = FStore.CreateSelfSigned("CN=ec", 2);
    // Only 1 means equal keys; 0 means different ones and negative values mean they can't be
    // compared. The temporary key lives until the end of the whole expression, so its pointer is
    // still valid during the call.
    EXPECT_EQ(EVP_PKEY_eq(again->PrivateKey().get(), key.get()), 1);
}

TEST_F(CertificateStoreTest, ContainerNamesStayInsideTheProviderFolder) {
    for (const std::string name : {"../../escape", "a/b", ".."}) {
        auto container = TqnKeyContainer::Acquire(name, "../evil", PROV_RSA_FULL, CRYPT_NEWKEYSET);
        ASSERT_TRUE(container) << name;
        const fs::path folder = container->Path().parent_path();
        // The provider name "../evil" is as hostile as the container names: the folder must still
        // sit directly under keys.
        EXPECT_EQ(folder.parent_path(), FHome.Path() / "quarnsmtp" / "keys") << container->Path();
        // Resolving both paths brings out any ".." left in the file name, which a comparison of
        // the plain text would miss.
        EXPECT_EQ(fs::weakly_canonical(container->Path()).parent_path(), fs::weakly_canonical(folder));
        // Reopening by the same name finds it; creating it again is refused.
        EXPECT_TRUE(TqnKeyContainer::Acquire(name, "../evil", PROV_RSA_FULL, 0));
        EXPECT_FALSE(TqnKeyContainer::Acquire(name, "../evil", PROV_RSA_FULL, CRYPT_NEWKEYSET));
        // Read straight after the refused Acquire, before another call can replace the code.
        EXPECT_EQ(GetLastErrorCode(), crypt::NTE_EXISTS);
    }
}

// Whoever else can write to a key folder could read or swap private keys: such a folder is
// refused with its name and the reason, and no key is written through it.
TEST(KeyFolderTest, UnsafeKeyFoldersAreRefused) {
    const bool root = geteuid() == 0;  // only root can give a link or folder to another user
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* Name;
        bool NeedsRoot;
        // Spoils the folders under the data home; returns the folder the message names.
        std::function<fs::path(const fs::path& AKeys, const fs::path& AProvider, const fs::path& AElsewhere)> Spoil;
        // The end of the expected message; the text before it is built from the folder that Spoil
        // returns.
        const char* Reason;
    };
    const Case cases[] = {
        {"world-writable keys folder", false,
         [](const fs::path& AKeys, const fs::path&, const fs::path&) {
             fs::create_directories(AKeys);
             // The mode given at creation is cut down by the umask, so the wide permissions have
             // to be set by a separate chmod.
             chmod(AKeys.c_str(), 0777);
             return AKeys;
         },
         "is writable by other users"},
        {"group-writable provider folder", false,
         [](const fs::path&, const fs::path& AProvider, const fs::path&) {
             fs::create_directories(AProvider);
             chmod(AProvider.c_str(), 0770);
             return AProvider;
         },
         "is writable by other users"},
        {"provider folder a link to a world-writable folder", false,
         [](const fs::path& AKeys, const fs::path& AProvider, const fs::path& AElsewhere) {
             // Creates only the parent folder, because the provider folder's own place must be
             // free for the link.
             fs::create_directories(AKeys);
             chmod(AElsewhere.c_str(), 0777);
             fs::create_directory_symlink(AElsewhere, AProvider);
             // The message has to name the link inside the data home, not the folder it leads to.
             return AProvider;
         },
         "is writable by other users"},
        {"provider folder a link of another user", true,
         [](const fs::path& AKeys, const fs::path& AProvider, const fs::path& AElsewhere) {
             fs::create_directories(AKeys);
             fs::create_directory_symlink(AElsewhere, AProvider);
             // lchown changes the owner of the link itself; chown would follow it and change the
             // target instead.
             lchown(AProvider.c_str(), kOther, kOther);
             return AProvider;
         },
         "is a symbolic link that belongs to another user"},
        {"keys folder of another user", true,
         [](const fs::path& AKeys, const fs::path&, const fs::path&) {
             fs::create_directories(AKeys);
             chown(AKeys.c_str(), kOther, kOther);
             return AKeys;
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.NeedsRoot && !root) continue;
        test::TempDataHome elsewhereHome;  // a folder outside, private to the user
        test::TempDataHome home;           // the data home from here on
        const fs::path provider = TqnKeyContainer::ProviderFolder(kDefaultCSP, PROV_RSA_FULL);
        // The folders are spoiled before the store is used, so creation meets them in that state.
        // The provider path was asked for after home was built, as it depends on the current data
        // home.
        const fs::path named = c.Spoil(home.Path() / "quarnsmtp" / "keys", provider, elsewhereHome.Path());
        TqnCertificateStore store;
        store.SetKeyLength(1024);
        try {
            store.CreateSelfSigned("CN=refused", 1);
            ADD_FAILURE() << "accepted";
        } catch (const EqnCryptError& e) {
            EXPECT_EQ(std::string(e.what()), "The key folder " + named.string() + " " + c.Reason);
            EXPECT_EQ(e.ErrorNumber(), crypt::NTE_PERM);
        }
        // Both trees are walked because the iterator does not follow directory links: a key
        // written through the link would only show up under elsewhereHome.
        for (const auto& root : {home.Path(), elsewhereHome.Path()})
            for (const auto& entry : fs::recursive_directory_iterator(root)) EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
}

TEST(KeyFolderTest, FoldersAreCreatedPrivateAndTheUsersOwnLinkIsFollowed) {
    test::TempDataHome home;
    TqnCertificateStore store;
    store.SetKeyLength(1024);
    store.CreateSelfSigned("CN=private", 1);
    for (const fs::path& folder : {home.Path() / "quarnsmtp", home.Path() / "quarnsmtp" / "keys",
                                  TqnKeyContainer::ProviderFolder(kDefaultCSP, PROV_RSA_FULL)}) {
        struct stat info {};
        // lstat looks at the entry itself, so a link standing in for one of the three folders
        // would not pass with its target's permissions.
        ASSERT_EQ(lstat(folder.c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }

    test::TempDataHome target;
    test::TempDataHome linked;  // the data home from here on
    fs::create_directories(linked.Path() / "quarnsmtp" / "keys");
    // The target is another temporary folder made by this same user, so neither the link nor the
    // folder behind it belongs to somebody else.
    fs::create_directory_symlink(target.Path(), TqnKeyContainer::ProviderFolder(kDefaultCSP, PROV_RSA_FULL));
    TqnCertificateStore viaLink;
    viaLink.SetKeyLength(1024);
    EXPECT_TRUE(viaLink.CreateSelfSigned("CN=linked", 1)->PrivateKey());
    EXPECT_TRUE(fs::exists(target.Path() / (viaLink.KeyName() + ".pem")));
}

TEST_F(CertificateStoreTest, ContainerFilesAreReadOnlyAsThemselves) {
    FStore.SetKeyLength(1024);
    auto cert = FStore.CreateSelfSigned("CN=file", 1);
    const fs::path folder = TqnKeyContainer::ProviderFolder(kDefaultCSP, PROV_RSA_FULL);
    const fs::path file = folder / (FStore.KeyName() + ".pem");
    // A link put in the container's place is not followed.
    fs::rename(file, FHome.Path() / "moved.pem");
    // The link leads to the intact key file, so the refusal below can only come from the link, not
    // from bad content.
    fs::create_symlink(FHome.Path() / "moved.pem", file);
    EXPECT_THROW(cert->PrivateKey(), EqnCryptError);
    EXPECT_FALSE(TqnKeyContainer::Acquire(FStore.KeyName(), kDefaultCSP, PROV_RSA_FULL, 0));
    fs::remove(file);
    fs::rename(FHome.Path() / "moved.pem", file);
    // The same certificate object fails and then works again, which shows that PrivateKey goes
    // back to the file on each call.
    EXPECT_TRUE(cert->PrivateKey());

    // An encrypted key fails at once instead of asking for a passphrase.
    EvpPkeyPtr key = cert->PrivateKey();
    BioPtr pem(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey(pem.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                       const_cast<char*>("secret")),
              1);
    // Points into memory owned by pem, so it must not be freed and is valid only as long as pem
    // is.
    char* data = nullptr;
    const long size = BIO_get_mem_data(pem.get(), &data);
    // The Key-Spec line is kept in front of the PEM text so that only the encryption differs from
    // a usable container. 1 is AT_KEYEXCHANGE, the store's default key type. Truncating rewrites
    // the file in place and keeps its permissions.
    std::ofstream(file, std::ios::trunc) << "Key-Spec: 1\n" << std::string(data, static_cast<std::size_t>(size));
    try {
        cert->PrivateKey();
        ADD_FAILURE() << "no error";
    } catch (const EqnCryptError& e) {
        EXPECT_EQ(std::string(e.what()), "The key in container " + FStore.KeyName() +
                                             " is encrypted and no passphrase is available");
    }
    // Deleting must work even though the key inside can't be loaded.
    EXPECT_TRUE(TqnKeyContainer::Delete(FStore.KeyName(), kDefaultCSP, PROV_RSA_FULL));
    EXPECT_FALSE(fs::exists(file));
}

// Private keys never go to a shared folder such as /tmp when the user has no home.
TEST(KeyFolderTest, WithoutAHomeThereIsNoKeyFolder) {
    // An ordinary user listed in the password database has a home to fall back on, so the case
    // can't arise; root can switch to an unknown user instead.
    if (geteuid() != 0 && getpwuid(geteuid()) != nullptr) GTEST_SKIP() << "needs root or a user without a home";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The user switch can't be undone and the environment changes would reach later tests, so both
    // happen in a child process that reports its result through the pipe.
    const pid_t child = fork();
    if (child == 0) {
        // A user the password database does not know, with nothing in the environment.
        if (geteuid() == 0 && setuid(54321) != 0) _exit(2);
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        std::string message = "no error";
        try {
            TqnKeyContainer::ProviderFolder(kDefaultCSP, PROV_RSA_FULL);
        } catch (const EqnCryptError& e) {
            message = e.what();
        }
        if (write(pipeFds[1], message.data(), message.size()) < 0) _exit(3);
        // _exit leaves without running exit handlers or flushing the buffers copied from the
        // parent, so no test output appears twice.
        _exit(0);
    }
    // The read loop ends only when every write end is closed, so the parent has to close its own
    // copy first or it would wait forever.
    close(pipeFds[1]);
    std::string message;
    char buffer[256];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // If the child leaves early the message is empty, and if nothing is thrown it is "no error";
    // both fail this comparison.
    EXPECT_EQ(message, "No folder for key containers: set HOME or XDG_DATA_HOME");
}

TEST(ChainFlagsTest, MapsToNativeFlags) {
    using F = TqnCertificateChainVerifyFlag;
    struct Case {
        TqnCertificateChainVerifyFlags Flags;
        std::uint32_t Native;
    };
    // The first three flags exclude each other, with rfCheckEndOnly ahead of rfCheckAll and
    // rfCheckAll ahead of rfExcludeRoot: setting all three yields 0x10000000 alone. The remaining
    // flags are simply combined, so the last case adds up to 0xC8000105.
    const Case cases[] = {
        {{}, 0},
        {{F::rfCheckEndOnly}, 0x10000000},
        {{F::rfCheckAll}, 0x20000000},
        {{F::rfExcludeRoot}, 0x40000000},
        {{F::rfCheckEndOnly, F::rfCheckAll, F::rfExcludeRoot}, 0x10000000},
        {{F::rfCheckAll, F::rfExcludeRoot}, 0x20000000},
        {{F::rfCacheEndCert}, 0x00000001},
        {{F::rfCheckCacheOnly}, 0x80000000},
        {{F::rfUseCacheOnlyUrlRetrieval}, 0x00000004},
        {{F::rfDisableRootAutoUpdate}, 0x00000100},
        {{F::rfAccumulativeTimeout}, 0x08000000},
        {{F::rfExcludeRoot, F::rfCacheEndCert, F::rfCheckCacheOnly, F::rfUseCacheOnlyUrlRetrieval,
          F::rfDisableRootAutoUpdate, F::rfAccumulativeTimeout},
         0x40000000u | 0x1u | 0x80000000u | 0x4u | 0x100u | 0x08000000u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<std::uint32_t>(ChainFlagsToNative(c.Flags)), c.Native) << int(c.Flags.Bits());
}

TEST(CertificateStoreDefaultsTest, Defaults) {
    TqnCertificateStore store;
    EXPECT_EQ(store.StoreName(), "MY");
    EXPECT_EQ(store.StoreLocation(), TqnCertificateStoreLocation::slCurrentUser);
    EXPECT_EQ(store.CSP(), "Microsoft Base Cryptographic Provider v1.0");
    EXPECT_EQ(store.ProviderType(), 1);
    EXPECT_EQ(store.KeyName(), "");
    EXPECT_EQ(store.KeyLength(), 2048);
    EXPECT_EQ(store.SignatureAlgorithm(), "1.2.840.113549.1.1.11");
    EXPECT_EQ(store.KeyType(), TqnCertificateKeyType::ktKeyExchange);
    TqnDateTime today = Now();
    // The default start is midnight of the current local day, so the time parts are cleared before
    // comparing.
    today.Hour = today.Minute = today.Second = today.Millisecond = 0;
    EXPECT_EQ(store.ValidFrom(), today);
    EXPECT_EQ(store.ValidTo().Hour, 0);
    using namespace std::chrono;
    // Counts calendar days, so clock changes don't matter. The default is 365 days rather than the
    // same date next year: from 1 March 2023 it would end on 29 February 2024.
    const auto span = sys_days(year(store.ValidTo().Year) / store.ValidTo().Month / store.ValidTo().Day) -
                      sys_days(year(today.Year) / today.Month / today.Day);
    EXPECT_EQ(span.count(), 365);
    EXPECT_EQ(store.Items().Count(), 0);
    EXPECT_TRUE(store.Items().OwnsItems());
}

}  // namespace
}  // namespace qn
