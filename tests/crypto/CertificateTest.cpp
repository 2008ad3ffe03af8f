/*
 * Builds X.509 certificates directly with OpenSSL and checks what TqnCertificate,
 * TqnCertificateList and the extension encoders make of them. A CertSpec goes through MakeCert to
 * become signed DER, WithRawExtension can add hand-written extension bytes, and Load decodes the
 * result into the object under test. The certificates are signed with the one key from TestKey and
 * are self-signed, even where the issuer name differs from the subject. Lifetime checks rely on
 * the shared_ptr counts of the certificate contexts and on weak_ptrs to them. The extension tests
 * run the other way and compare encoder output with exact DER bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <utility>

#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "crypto/Certificate.h"
#include "crypto/CertificateExtensions.h"
#include "crypto/CryptApi.h"
#include "crypto/X500Name.h"
#include "mail/Utils.h"

namespace qn {
namespace {

// The key is generated on the first call and kept until the process ends, so the cost of RSA
// generation is paid once. Callers get a borrowed pointer and must not free it. The 1024-bit size
// is also what the KeyBits check expects.
EVP_PKEY* TestKey() {
    static EvpPkeyPtr key(EVP_RSA_gen(1024));
    return key.get();
}

// The defaults alone give a loadable, self-issued version 3 certificate, so a test sets just the
// fields it is about.
struct CertSpec {
    const char* Subject = "CN=Test";
    const char* Issuer = nullptr;  // self-issued when null
    // Big-endian bytes of the serial number.
    std::vector<unsigned char> Serial{0x01};
    // The zero-based number X.509 stores: 2 means version 3 and 0 means version 1.
    long Version = 2;
    std::time_t NotBefore = 1893553445;  // 2030-01-02 03:04:05 UTC
    // 365 days after NotBefore: 1893553445 + 31536000.
    std::time_t NotAfter = 1925089445;
    std::vector<std::pair<int, const char*>> Extensions;  // nid, openssl config value
};

// DER of a certificate made directly with OpenSSL, independent of the store.
std::vector<std::uint8_t> MakeCert(const CertSpec& ASpec) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), ASpec.Version);
    // The bytes are read as a plain number, so leading zeros disappear: 00 00 7F becomes 7F.
    BIGNUM* number = BN_bin2bn(ASpec.Serial.data(), static_cast<int>(ASpec.Serial.size()), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    X509NamePtr subject = CertStrToName(ASpec.Subject);
    X509NamePtr issuer = CertStrToName(ASpec.Issuer ? ASpec.Issuer : ASpec.Subject);
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(subject && issuer);
    // OpenSSL copies both names, so the smart pointers still own and free theirs.
    X509_set_subject_name(cert.get(), subject.get());
    X509_set_issuer_name(cert.get(), issuer.get());
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), ASpec.NotBefore);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), ASpec.NotAfter);
    // This has to come before the extensions: a key identifier configured as "hash" is computed
    // from the public key already in the certificate.
    X509_set_pubkey(cert.get(), TestKey());
    X509V3_CTX context;
    // The certificate is given as both issuer and subject, which is where OpenSSL looks for the
    // key when it evaluates an extension value.
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : ASpec.Extensions) {
        X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        EXPECT_TRUE(extension) << value;
        // The certificate stores a copy, so the smart pointer may free the original. Position -1
        // appends, which keeps the order of the spec.
        X509_add_ext(cert.get(), extension.get(), -1);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(cert.get(), TestKey(), EVP_sha256());
    // With a null output i2d_X509 just returns the length. The second call writes the bytes and
    // moves the pointer it is given, hence the separate p.
    std::vector<std::uint8_t> der(static_cast<size_t>(i2d_X509(cert.get(), nullptr)));
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);
    return der;
}

// Adds an extension with raw, possibly broken, DER content.
std::vector<std::uint8_t> WithRawExtension(const std::vector<std::uint8_t>& ADer, int ANid,
                                           std::initializer_list<unsigned char> AValue) {
    const unsigned char* p = ADer.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(ADer.size())));
    std::vector<unsigned char> value(AValue);
    Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    // The bytes become the extension's content as they are, without passing through an encoder
    // that would reject malformed input.
    ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size()));
    X509ExtensionPtr extension(X509_EXTENSION_create_by_NID(nullptr, ANid, 0, octets.get()));
    X509_add_ext(cert.get(), extension.get(), -1);
    // The added extension lies inside the signed part, so the old signature no longer fits.
    // Signing also makes OpenSSL encode that part anew instead of reusing the bytes it kept from
    // decoding.
    X509_sign(cert.get(), TestKey(), EVP_sha256());
    std::vector<std::uint8_t> der(static_cast<size_t>(i2d_X509(cert.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    return der;
}

std::unique_ptr<TqnCertificate> Load(const std::vector<std::uint8_t>& ADer) {
    return TqnCertificate::CreateFromEncoded(ADer.data(), ADer.size());
}

// Each row fixes one step in the search order for a display name or mail address. A DNS
// alternative name wins over the locality but not over the organization, and an address in the
// subject wins over one in the alternative name.
TEST(CertificateTest, NamesAndMailAddresses) {
    struct Case {
        const char* Subject;
        const char* AltName;  // subjectAltName config, or null
        const char* SubjectName;
        const char* Email;
        const char* IssuerName = nullptr;  // when it differs: the issuer has no alternative name
    };
    const Case cases[] = {
        {"CN=Common, O=Org, E=mail@example.test", nullptr, "Common", "mail@example.test"},
        {"O=Org Only", "email:alt@example.test, DNS:host.example.test", "Org Only", "alt@example.test"},
        {"CN=x, E=subject@example.test", "email:alt@example.test", "x", "subject@example.test"},
        // an empty address in one name sends the search on to the next
        {"CN=x, E=, E=second@example.test", nullptr, "x", "second@example.test"},
        {"OU=Unit, O=Org", nullptr, "Unit", ""},
        {"L=Town", "DNS:only.example.test", "only.example.test", "", "Town"},
        {"L=Town", nullptr, "Town", ""},
        {"CN=J\xFCrgen", nullptr, "J\xFCrgen", ""},  // back in the system code page
    };
    for (const auto& c : cases) {
        CertSpec fields;
        fields.Subject = c.Subject;
        if (c.AltName) fields.Extensions.push_back({NID_subject_alt_name, c.AltName});
        auto cert = Load(MakeCert(fields));
        EXPECT_EQ(cert->SubjectName(), c.SubjectName) << c.Subject;
        // These certificates are self-issued, so both names normally agree. The DNS row differs
        // because an alternative name describes the subject alone, which leaves the issuer with
        // "Town".
        EXPECT_EQ(cert->IssuerName(), c.IssuerName ? c.IssuerName : c.SubjectName) << c.Subject;
        EXPECT_EQ(cert->EmailAddress(), c.Email) << c.Subject;
    }

    // Self-issued certificates would not reveal subject and issuer being mixed up, so this one has
    // two different names.
    CertSpec fields;
    fields.Subject = "CN=Leaf";
    fields.Issuer = "CN=Issuing CA, O=CA Org";
    auto cert = Load(MakeCert(fields));
    EXPECT_EQ(cert->SubjectName(), "Leaf");
    EXPECT_EQ(cert->IssuerName(), "Issuing CA");
}

TEST(CertificateTest, NumbersDatesAndAlgorithms) {
    // The text is copied because setenv may invalidate the pointer getenv returned. Later oldZone
    // is just compared with null, to tell an unset variable from an empty one.
    const char* oldZone = std::getenv("TZ");
    const std::string savedZone = oldZone ? oldZone : "";
    setenv("TZ", "Europe/Berlin", 1);  // one hour ahead of UTC in January
    // Makes the C library take up the new TZ value before any conversion to local time.
    tzset();

    CertSpec fields;
    fields.Serial = {0x01, 0x23};
    // "hash" makes OpenSSL use the SHA-1 of the public key, 20 bytes, which is why 40 hex digits
    // are expected below.
    fields.Extensions = {{NID_subject_key_identifier, "hash"}};
    auto cert = Load(MakeCert(fields));
    EXPECT_EQ(cert->SerialHex(), "0123");
    // Dates come back in local time: 03:04:05 UTC is 04:04:05 in Berlin in January.
    EXPECT_EQ(cert->NotBefore(), (TqnDateTime{2030, 1, 2, 4, 4, 5, 0}));
    EXPECT_EQ(cert->NotAfter(), UtcToLocal(FromUnixTime(fields.NotAfter)));
    EXPECT_EQ(cert->FormatVersion(), 2);
    EXPECT_EQ(cert->KeyBits(), 1024);
    // These are the identifiers of sha256WithRSAEncryption and, below, rsaEncryption. The first
    // follows from the EVP_sha256 passed to X509_sign, the second from the RSA test key.
    EXPECT_EQ(cert->SignAlgorithmOid(), "1.2.840.113549.1.1.11");
    EXPECT_EQ(cert->KeyAlgorithmOid(), "1.2.840.113549.1.1.1");
    const ASN1_OCTET_STRING* keyId = X509_get0_subject_key_id(cert->X509Cert());
    ASSERT_NE(keyId, nullptr);
    EXPECT_EQ(cert->KeyIdHex(), BufferToHex(ASN1_STRING_get0_data(keyId), ASN1_STRING_length(keyId)));
    EXPECT_EQ(cert->KeyIdHex().size(), 40u);
    EXPECT_EQ(cert->UsageOids(), "");
    EXPECT_EQ(cert->KeyContainer(), "");
    EXPECT_FALSE(cert->PrivateKey());  // no container attached

    // A version 1 certificate has no place for extensions, so they are removed together with the
    // version change.
    fields.Version = 0;
    fields.Extensions.clear();
    fields.Serial = {0x00, 0x00, 0x7F};
    auto v1 = Load(MakeCert(fields));
    EXPECT_EQ(v1->FormatVersion(), 0);
    EXPECT_EQ(v1->SerialHex(), "7F");
    EXPECT_EQ(v1->KeyIdHex(), "");

    if (oldZone)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The identifiers are joined with commas in certificate order. Names known to OpenSSL come out as
// numbers, and an unknown one such as 1.2.3.4.5 is kept.
TEST(CertificateTest, EnhancedKeyUsages) {
    CertSpec fields;
    fields.Extensions = {{NID_ext_key_usage, "serverAuth, clientAuth, 1.2.3.4.5"}};
    EXPECT_EQ(Load(MakeCert(fields))->UsageOids(), "1.3.6.1.5.5.7.3.1,1.3.6.1.5.5.7.3.2,1.2.3.4.5");

    // An extension that does not decode is an error, not an empty list.
    const auto broken = WithRawExtension(MakeCert(CertSpec{}), NID_ext_key_usage, {0x04, 0x01, 0x00});
    // The added value is an OCTET STRING where a SEQUENCE of identifiers is required. The error
    // must already come from loading, and it is caught by hand so that its number and text can be
    // checked.
    try {
        Load(broken);
        FAIL() << "no error";
    } catch (const EqnCryptError& e) {
        EXPECT_NE(e.ErrorNumber(), 0);
        EXPECT_FALSE(std::string(e.what()).empty());
    }
    // A broken key identifier is only an empty field.
    const auto badKeyId = WithRawExtension(MakeCert(CertSpec{}), NID_subject_key_identifier, {0x30, 0x00});
    // Here the content is an empty SEQUENCE where an OCTET STRING is required, yet loading
    // succeeds.
    EXPECT_EQ(Load(badKeyId)->KeyIdHex(), "");
}

TEST(CertificateTest, ContextsAndProperties) {
    const auto der = MakeCert(CertSpec{});
    const auto hash = Load(der)->HashHex();

    // The inputs are no bytes at all, a SEQUENCE that announces three content bytes but has two,
    // and a real certificate lacking its last byte.
    for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01},
                              std::vector<std::uint8_t>(der.begin(), der.end() - 1)}) {
        EXPECT_THROW(TqnCertificate::CreateFromEncoded(bytes.data(), bytes.size()), EqnCryptError);
    }

    TqnCertContextPtr context = CertCreateCertificateContext(der.data(), der.size());
    ASSERT_TRUE(context);
    context->SetFriendlyName("Mail server");
    auto cert = TqnCertificate::CreateFromContext(context);
    // One reference is the local variable, the other belongs to the certificate.
    EXPECT_EQ(context.use_count(), 2);
    EXPECT_EQ(cert->FriendlyLabel(), "Mail server");
    EXPECT_EQ(cert->HashHex(), hash);
    context.reset();  // the certificate keeps its own reference
    EXPECT_EQ(cert->SubjectName(), "Test");
    // A count of 1 also shows that NativeContext() returns a reference, since a returned copy
    // would count as a second owner.
    EXPECT_EQ(cert->NativeContext().use_count(), 1);

    // Properties belong to the context: every holder sees them.
    auto twin = TqnCertificate::CreateFromContext(cert->NativeContext());
    cert->SetKeyProvider("{container}", "Provider", 1, 1);
    EXPECT_EQ(cert->KeyContainer(), "{container}");
    // The twin was created before the key provider was set, so its fields are loaded again before
    // the check.
    twin->LoadFields();
    EXPECT_EQ(twin->KeyContainer(), "{container}");
    EXPECT_EQ(twin->NativeContext()->KeyProvInfo(), (TqnKeyProvInfo{"{container}", "Provider", 1, 0, 1}));

    // Over an X509 the caller keeps.
    X509Ptr x509(X509_dup(cert->X509Cert()));
    auto fromX509 = TqnCertificate::CreateFromX509(x509.get());
    // Released before the certificate is used, which proves that the certificate does not depend
    // on the caller's reference.
    x509.reset();
    EXPECT_EQ(fromX509->HashHex(), hash);
    EXPECT_THROW(TqnCertificate::CreateFromX509(nullptr), EqnCryptError);
}

TEST(CertificateListTest, OwnershipAndIndexing) {
    const auto der = MakeCert(CertSpec{});
    auto first = Load(der);
    auto second = Load(der);
    // A weak_ptr does not keep the context alive. As the certificate is the context's sole owner,
    // expiry shows that the certificate itself was destroyed.
    std::weak_ptr<TqnCertContext> firstContext = first->NativeContext();
    {
        // The constructor argument decides ownership: false borrows the items, true deletes them.
        TqnCertificateList borrowed(false);
        EXPECT_EQ(borrowed.Add(first.get()), 0);
        EXPECT_EQ(borrowed.Add(second.get()), 1);
        EXPECT_EQ(borrowed.Count(), 2);
        EXPECT_EQ(borrowed[1], second.get());
        try {
            borrowed.Items(2);
            FAIL() << "no error";
        } catch (const EqnException& e) {
            EXPECT_STREQ(e.what(), "List index out of bounds (2)");
        }
        EXPECT_THROW(borrowed.Items(-1), EqnException);
        // A unique_ptr hands over ownership, which a borrowing list cannot accept, so it throws.
        EXPECT_THROW(borrowed.Add(Load(der)), EqnException);
    }
    EXPECT_EQ(first->SubjectName(), "Test");  // a borrowing list leaves its items alone

    std::weak_ptr<TqnCertContext> secondContext = second->NativeContext();
    {
        TqnCertificateList owning(true);
        // An owning list takes over a raw pointer too, hence release(): otherwise both first and
        // the list would delete the object.
        owning.Add(first.release());
        owning.Add(std::move(second));
        EXPECT_EQ(owning.Count(), 2);
        owning.Clear();
        EXPECT_EQ(owning.Count(), 0);
        EXPECT_TRUE(firstContext.expired());
        EXPECT_TRUE(secondContext.expired());
        // Adding after Clear shows that the list stays usable and still owns what it receives.
        auto third = Load(der);
        std::weak_ptr<TqnCertContext> thirdContext = third->NativeContext();
        owning.Add(std::move(third));
        EXPECT_FALSE(thirdContext.expired());
        // Carries the observer out of this block, so that expiry can be checked after the list is
        // gone.
        secondContext = thirdContext;
    }
    EXPECT_TRUE(secondContext.expired());  // destroyed with the list
}

std::vector<std::uint8_t> ValueOf(const TqnCertExtensionRecord& ARecord) {
    return std::vector<std::uint8_t>(ARecord.Value, ARecord.Value + ARecord.ValueSize);
}

TEST(CertificateExtensionsTest, EncodesUsages) {
    TqnCertificateExtensions extensions;
    EXPECT_EQ(extensions.BuildNativeArray(), nullptr);

    const std::vector<std::string> usages{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"};
    // 0x1A0 is cut to 0xA0, binary 10100000. Its five low zero bits count as unused, which gives
    // the DER bit string 03 02 05 A0.
    extensions.Add(std::make_unique<TqnKeyUsageExtension>(0x1A0));  // only the low 8 bits count
    extensions.Add(std::make_unique<TqnEnhancedKeyUsageExtension>(&usages));
    ASSERT_EQ(extensions.Count(), 2);
    TqnCertExtensionRecord* records = extensions.BuildNativeArray();
    ASSERT_NE(records, nullptr);
    EXPECT_STREQ(records[0].ObjId, "2.5.29.15");
    EXPECT_EQ(records[0].Critical, 1);
    EXPECT_EQ(ValueOf(records[0]), (std::vector<std::uint8_t>{0x03, 0x02, 0x05, 0xA0}));
    EXPECT_STREQ(records[1].ObjId, "2.5.29.37");
    EXPECT_EQ(records[1].Critical, 0);
    // The outer length 0x14 is 20: two identifiers of 8 bytes, each with a tag and a length byte.
    // The first byte 0x2B joins the leading 1.3 as 1 * 40 + 3.
    EXPECT_EQ(ValueOf(records[1]),
              (std::vector<std::uint8_t>{0x30, 0x14, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01,
                                         0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02}));
    EXPECT_EQ(extensions.Items(0)->EncodedValue()->DataSize(), 4);

    // With just the top bit set, seven bits are unused, so the third byte becomes 07.
    TqnKeyUsageExtension single(0x80);
    TqnCertExtensionRecord record;
    single.FillNative(record);
    EXPECT_EQ(ValueOf(record), (std::vector<std::uint8_t>{0x03, 0x02, 0x07, 0x80}));

    // The first identifier is valid, so this shows that a single bad entry fails the whole
    // extension.
    const std::vector<std::string> bad{"1.3.6.1.5.5.7.3.1", "no-oid"};
    TqnEnhancedKeyUsageExtension broken(&bad);
    try {
        broken.FillNative(record);
        FAIL() << "no error";
    } catch (const EqnCryptError& e) {
        EXPECT_NE(e.ErrorNumber(), 0);
    }
    // A failed encoding leaves no partial value behind.
    EXPECT_EQ(broken.EncodedValue(), nullptr);

    extensions.Clear();
    EXPECT_EQ(extensions.Count(), 0);
    EXPECT_EQ(extensions.BuildNativeArray(), nullptr);
}

}  // namespace
}  // namespace qn
