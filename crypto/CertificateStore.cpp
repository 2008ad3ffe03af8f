#include "crypto/CertificateStore.h"

#include <chrono>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypto/CertificateExtensions.h"
#include "crypto/CryptApi.h"
#include "crypto/KeyContainer.h"
#include "crypto/X500Name.h"
#include "mail/Utils.h"
#include "platform/SystemError.h"
#include "platform/TickCount.h"

namespace qn {
namespace {

TqnDateTime AddDays(const TqnDateTime& ADate, int ADays) {
    using namespace std::chrono;
    // Going through sys_days carries the sum over month and year ends and leap days: 2024-01-01
    // plus 365 days is 2024-12-31. The time of day is kept.
    const year_month_day day{sys_days(year(ADate.Year) / ADate.Month / ADate.Day) + days(ADays)};
    TqnDateTime result = ADate;
    result.Year = static_cast<int>(day.year());
    result.Month = static_cast<int>(static_cast<unsigned>(day.month()));
    result.Day = static_cast<int>(static_cast<unsigned>(day.day()));
    return result;
}

std::string Trim(const std::string& AText) {
    const auto first = AText.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return AText.substr(first, AText.find_last_not_of(" \t\r\n") - first + 1);
}

// The serial's text is read as hexadecimal digits, so 12 gives the byte 0x12 and 123 the
// bytes 0x01 0x23; without a number the tick count stands in.
Asn1IntegerPtr EncodeSerialNumber(std::int32_t ASerialNumber) {
    // Zero and negative numbers leave the text empty, which selects the tick count below.
    std::string text = ASerialNumber > 0 ? std::to_string(ASerialNumber) : std::string();
    if (Trim(text).empty()) {
        char buffer[16];
        // Eight digits with leading zeros always give four whole bytes.
        std::snprintf(buffer, sizeof buffer, "%.8X", static_cast<unsigned>(GetTickCount()));
        text = buffer;
    }
    TqnByteArray bytes = HexToBytes(text);
    // Serials are positive integers: a set top bit would read as a negative number.
    if (!bytes.empty() && (bytes.front() & 0x80)) bytes.insert(bytes.begin(), 0);
    BIGNUM* number = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    if (!number) return nullptr;
    // The conversion copies the value, so number is freed whether or not it succeeded. A null
    // result is left for the caller to report.
    Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(number, nullptr));
    BN_free(number);
    return serial;
}

bool SetTime(ASN1_TIME* ATime, const TqnDateTime& ALocal) {
    // Certificate times are in UTC while the store keeps local time, so the stored calendar day
    // can differ from the one set.
    const std::int64_t seconds = ToUnixTime(LocalToUtc(ALocal));
    return ASN1_TIME_adj(ATime, static_cast<time_t>(seconds), 0, 0) != nullptr;
}

// The digest that a signature algorithm identifier implies for the key (RSA or ECDSA); none
// when the algorithm is one of the other kind of key.
const EVP_MD* DigestOf(const std::string& AOid, EVP_PKEY* AKey) {
    // For example 1.2.840.113549.1.1.11, sha256WithRSAEncryption, splits into SHA-256 and RSA, and
    // so yields SHA-256 for an RSA key but null for an EC key.
    const int nid = OBJ_txt2nid(AOid.c_str());
    int digest = NID_undef;
    int key = NID_undef;
    if (nid == NID_undef || OBJ_find_sigid_algs(nid, &digest, &key) != 1) return nullptr;
    const bool matches = key == NID_rsaEncryption ? EVP_PKEY_is_a(AKey, "RSA") == 1
                         : key == NID_X9_62_id_ecPublicKey ? EVP_PKEY_is_a(AKey, "EC") == 1
                                                           : false;
    return matches ? EVP_get_digestbynid(digest) : nullptr;
}

// For failures whose code is not yet the last error; it has to be stored before RaiseCryptError
// runs.
[[noreturn]] void Raise(const std::string& AName, int ACode) {
    SetLastErrorCode(ACode);
    RaiseCryptError(AName);
}

}  // namespace

std::int32_t ChainFlagsToNative(TqnCertificateChainVerifyFlags AFlags) {
    using F = TqnCertificateChainVerifyFlag;
    // Built unsigned because 0x80000000 does not fit a positive int32; the final cast keeps the
    // bit pattern.
    std::uint32_t result = 0;
    // The three scope options exclude each other and the first match wins, while the later ones
    // are added freely. With rfCheckAll, rfExcludeRoot and rfCacheEndCert set, the result is
    // 0x20000001.
    if (AFlags.Contains(F::rfCheckEndOnly))
        result = 0x10000000;
    else if (AFlags.Contains(F::rfCheckAll))
        result = 0x20000000;
    else if (AFlags.Contains(F::rfExcludeRoot))
        result = 0x40000000;
    if (AFlags.Contains(F::rfCacheEndCert)) result |= 0x00000001;
    if (AFlags.Contains(F::rfCheckCacheOnly)) result |= 0x80000000;
    if (AFlags.Contains(F::rfUseCacheOnlyUrlRetrieval)) result |= 0x00000004;
    if (AFlags.Contains(F::rfDisableRootAutoUpdate)) result |= 0x00000100;
    if (AFlags.Contains(F::rfAccumulativeTimeout)) result |= 0x08000000;
    return static_cast<std::int32_t>(result);
}

TqnCertificateStore::TqnCertificateStore() {
    TqnDateTime today = Now();
    // Starting at midnight makes the default period already running when a certificate is created
    // today.
    today.Hour = today.Minute = today.Second = today.Millisecond = 0;
    FValidFrom = today;
    FValidTo = AddDays(today, 365);
}

TqnCertificateStore::~TqnCertificateStore() {
    SetCSP("");
    Close();
}

void TqnCertificateStore::SetCSP(const std::string& AValue) { FCSP = AValue; }

void TqnCertificateStore::Close() { FItems.Clear(); }

void TqnCertificateStore::DoCertificateVerified(TqnCertificate* ACertificate, std::int32_t ATrustStatus,
                                                std::int32_t ATrustInfo) {
    if (OnCertificateVerified) OnCertificateVerified(this, ACertificate, ATrustStatus, ATrustInfo);
}

std::unique_ptr<TqnCertificate> TqnCertificateStore::CreateSelfSigned(const std::string& ASubject,
                                                                      std::int32_t ASerialNumber) {
    EnsureCryptLoaded();
    // An all-blank provider name means the provider type's default.
    const std::string provider = Trim(FCSP).empty() ? std::string() : FCSP;

    // The key: the named container's, or a new container with a new key pair.
    EvpPkeyPtr key;
    if (!FKeyName.empty()) {
        auto container = TqnKeyContainer::Acquire(FKeyName, provider, FProviderType, 0);
        if (!container) RaiseCryptError("CryptAcquireContext");
        key = container->GetUserKey(KeySpec());  // no key is no error here: the export below says so
    } else {
        FKeyName = TqnKeyContainer::NewContainerName();
        auto container = TqnKeyContainer::Acquire(FKeyName, provider, FProviderType, CRYPT_NEWKEYSET);
        if (!container) RaiseCryptError("CryptAcquireContext");
        key = container->GenerateKey(KeySpec(), (static_cast<std::uint32_t>(FKeyLength) << 16) | CRYPT_EXPORTABLE);
        if (!key) RaiseCryptError("CryptGenKey");
    }

    X509NamePtr name = CertStrToName(ASubject);
    if (!name) RaiseCryptError("CertStrToName");

    X509Ptr cert(X509_new());
    if (!cert) Raise("CryptSignAndEncodeCertificate", crypt::NTE_NO_MEMORY);
    Asn1IntegerPtr serial = EncodeSerialNumber(ASerialNumber);
    if (X509_set_version(cert.get(), 2) != 1 || !serial || X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
        X509_set_issuer_name(cert.get(), name.get()) != 1 || X509_set_subject_name(cert.get(), name.get()) != 1)
        Raise("CryptSignAndEncodeCertificate", SetLastCryptErrorFromOpenSsl());
    if (!SetTime(X509_getm_notBefore(cert.get()), FValidFrom) || !SetTime(X509_getm_notAfter(cert.get()), FValidTo))
        Raise("CryptSignAndEncodeCertificate", crypt::E_INVALIDARG);

    if (!key) Raise("CryptExportPublicKeyInfo", crypt::NTE_NO_KEY);
    if (X509_set_pubkey(cert.get(), key.get()) != 1)
        Raise("CryptExportPublicKeyInfo", SetLastCryptErrorFromOpenSsl());

    {
        TqnCertificateExtensions extensions;
        if (FKeyUsage > 0) extensions.Add(std::make_unique<TqnKeyUsageExtension>(FKeyUsage));
        if (!FEnhancedKeyUsage.empty()) extensions.Add(std::make_unique<TqnEnhancedKeyUsageExtension>(&FEnhancedKeyUsage));
        if (!FSubjectAltNames.empty()) extensions.Add(std::make_unique<TqnSubjectAltNameExtension>(&FSubjectAltNames));
        const TqnCertExtensionRecord* records = extensions.BuildNativeArray();
        for (int i = 0; records && i < extensions.Count(); ++i) {
            Asn1ObjectPtr oid(OBJ_txt2obj(records[i].ObjId, 1));
            Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
            if (!oid || !value ||
                ASN1_OCTET_STRING_set(value.get(), records[i].Value, static_cast<int>(records[i].ValueSize)) != 1)
                Raise("CryptSignAndEncodeCertificate", SetLastCryptErrorFromOpenSsl());
            X509ExtensionPtr extension(
                X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), records[i].Critical != 0, value.get()));
            if (!extension || X509_add_ext(cert.get(), extension.get(), -1) != 1)
                Raise("CryptSignAndEncodeCertificate", SetLastCryptErrorFromOpenSsl());
        }
    }

    const EVP_MD* digest = DigestOf(FSignatureAlgorithm, key.get());
    if (!digest) Raise("CryptSignAndEncodeCertificate", crypt::NTE_BAD_ALGID);
    if (X509_sign(cert.get(), key.get(), digest) <= 0)
        Raise("CryptSignAndEncodeCertificate", SetLastCryptErrorFromOpenSsl());
    const int size = i2d_X509(cert.get(), nullptr);
    if (size <= 0) Raise("CryptSignAndEncodeCertificate", SetLastCryptErrorFromOpenSsl());
    TqnByteArray encoded(static_cast<std::size_t>(size));
    unsigned char* out = encoded.data();
    if (i2d_X509(cert.get(), &out) != size) Raise("CryptSignAndEncodeCertificate", SetLastCryptErrorFromOpenSsl());

    auto result = std::make_unique<TqnCertificate>(encoded.data(), encoded.size());
    result->SetKeyProvider(FKeyName, FCSP, KeySpec(), FProviderType);
    return result;
}

}  // namespace qn
