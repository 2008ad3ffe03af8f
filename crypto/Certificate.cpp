/*
 * Reads the properties of an X509 certificate once into plain text, date and number fields, and
 * keeps lists of such certificate objects. Each constructor first secures a context and then calls
 * LoadFields, which fills the fields through the helpers at the top. The fields are a snapshot:
 * the context is shared, so a property changed there shows up only after LoadFields runs again, as
 * SetKeyProvider makes it do. PrivateKey and Encoded go back to the context or certificate at each
 * call. Helpers mostly turn missing or unreadable values into empty results, while a failing
 * context, usage extension or key lookup raises.
 */
#include "crypto/Certificate.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypto/CryptApi.h"
#include "crypto/KeyContainer.h"
#include "mail/Utils.h"
#include "platform/CodePage.h"
#include "platform/SystemError.h"

namespace qn {
namespace {

constexpr const char* szOID_RSA_emailAddr = "1.2.840.113549.1.9.1";

std::string Utf8ToAnsi(std::string_view AText) {
    // Pure ASCII text skips the round trip through wide characters; only text with a byte of 0x80
    // or above is converted.
    const bool ascii = std::all_of(AText.begin(), AText.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return std::string(AText);
    return WideToAnsi(CodePageToWide(AText, CP_UTF8));
}

// ASN.1 text in the system code page; empty when it does not convert.
std::string StringValue(const ASN1_STRING* AValue) {
    if (!AValue) return {};
    unsigned char* utf8 = nullptr;
    const int size = ASN1_STRING_to_UTF8(&utf8, AValue);
    // A failed conversion leaves entries in OpenSSL's per-thread error queue; they are cleared so
    // that a later error report does not pick them up.
    if (size < 0) {
        ERR_clear_error();
        return {};
    }
    std::string result = Utf8ToAnsi(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(size)));
    OPENSSL_free(utf8);
    return result;
}

// Bytes above 0x7F are no us-ascii characters.
std::string AsciiValue(const ASN1_STRING* AValue) {
    std::string result(reinterpret_cast<const char*>(ASN1_STRING_get0_data(AValue)),
                       static_cast<size_t>(ASN1_STRING_length(AValue)));
    for (char& c : result)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return result;
}

std::string OidText(const ASN1_OBJECT* AObject) {
    if (!AObject) return {};
    char buffer[256];
    // The last argument 1 asks for the dotted number instead of a name. The return value is the
    // full text length even when the buffer was too small: up to 255 characters fit beside the
    // terminating null, and from 256 on the text is fetched again into a string of the exact size.
    const int size = OBJ_obj2txt(buffer, sizeof buffer, AObject, 1);
    if (size <= 0) return {};
    if (static_cast<size_t>(size) < sizeof buffer) return std::string(buffer, static_cast<size_t>(size));
    std::string large(static_cast<size_t>(size) + 1, '\0');
    OBJ_obj2txt(large.data(), size + 1, AObject, 1);
    large.resize(static_cast<size_t>(size));
    return large;
}

// Gives OpenSSL's long name for the object and falls back to AOid when it has none. A null AObject
// also ends in the fallback, because OBJ_obj2nid maps it to NID_undef.
std::string OidName(const ASN1_OBJECT* AObject, const std::string& AOid) {
    const int nid = OBJ_obj2nid(AObject);
    const char* name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    return name ? name : AOid;
}

std::string FirstAttribute(const X509_NAME* AName, int ANid) {
    const int index = X509_NAME_get_index_by_NID(AName, ANid, -1);
    if (index < 0) return {};
    return StringValue(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(AName, index)));
}

// The e-mail attribute of a name: in each name in order, its first e-mail attribute decides;
// an empty one sends the search on to the next name.
std::string EmailFromName(const X509_NAME* AName) {
    const int count = AName ? X509_NAME_entry_count(AName) : 0;
    // Set numbers start at 0, so -1 matches no entry. Attributes sharing a set number belong to
    // the same relative name. With an empty e-mail in set 1, a second e-mail in set 1 and another
    // in set 2, the first sets doneSet to 1, the second is skipped and the one in set 2 is
    // returned.
    int doneSet = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(AName, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (set == doneSet) continue;
        if (strcasecmp(OidText(X509_NAME_ENTRY_get_object(entry)).c_str(), szOID_RSA_emailAddr) != 0) continue;
        doneSet = set;
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        if (ASN1_STRING_length(value) > 0) return AsciiValue(value);
    }
    return {};
}

// Null when the extension is absent or does not decode; callers treat both as having no
// alternative names, hence the cleared error queue. The caller owns the decoded list.
GeneralNamesPtr AltNames(X509* ACert, int ANid) {
    int critical = 0;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(ACert, ANid, &critical, nullptr));
    ERR_clear_error();
    return GeneralNamesPtr(names);
}

std::string FirstAltName(const GENERAL_NAMES* ANames, int AType) {
    for (int i = 0; ANames && i < sk_GENERAL_NAME_num(ANames); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(ANames, i);
        int type = 0;
        auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
        // The cast value may be used only once the type matches: the pointer's real type depends
        // on the kind of name, and the e-mail, DNS and URI kinds requested here are all ASN.1
        // strings. The first match decides, even if its text is empty.
        if (type == AType) return StringValue(value);
    }
    return {};
}

// The name a person would call the certificate by: common name, unit, organisation or
// mail address of the name, else the alternative name, else the first attribute.
std::string SimpleDisplayName(const X509_NAME* AName, const GENERAL_NAMES* AAltNames) {
    if (!AName) return {};
    // The order of the list is the priority, not the order inside the certificate: a name with
    // organisation "Example" and unit "Sales" but no common name gives "Sales". Empty values fall
    // through to the next candidate.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        std::string value = FirstAttribute(AName, nid);
        if (!value.empty()) return value;
    }
    for (int type : {GEN_EMAIL, GEN_DNS, GEN_URI}) {
        std::string value = FirstAltName(AAltNames, type);
        if (!value.empty()) return value;
    }
    if (X509_NAME_entry_count(AName) > 0) return StringValue(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(AName, 0)));
    return {};
}

TqnDateTime LocalTime(const ASN1_TIME* ATime) {
    std::tm tm{};
    // The null check has to come first, since ASN1_TIME_to_tm would fill in the current time for a
    // null pointer.
    if (!ATime || ASN1_TIME_to_tm(ATime, &tm) != 1) {
        ERR_clear_error();
        return {};
    }
    return UtcToLocal(FromTm(tm));
}

// Serial as its DER content octets, most significant first.
std::string SerialText(const ASN1_INTEGER* ASerial) {
    if (!ASerial) return {};
    unsigned char* der = nullptr;
    const int size = i2d_ASN1_INTEGER(ASerial, &der);
    if (size < 2) {
        ERR_clear_error();
        return {};
    }
    // Skips the tag and length bytes. A short length is one byte, so 02 02 00 80 starts its
    // content at offset 2 and keeps the leading 00. In the long form the low seven bits count the
    // further length bytes: 02 81 C8 gives 2 + 1 = 3.
    int offset = 2;
    if (der[1] & 0x80) offset += der[1] & 0x7F;
    std::string result = offset < size ? BufferToHex(der + offset, size - offset) : std::string();
    OPENSSL_free(der);
    return result;
}

}  // namespace

TqnCertificate::TqnCertificate(const TqnCertContextPtr& AContext)
    : FNativeContext(CertDuplicateCertificateContext(AContext)) {
    if (!FNativeContext) {
        // Duplicating a null context sets no error code itself, so one is set before raising.
        SetLastErrorCode(crypt::E_INVALIDARG);
        RaiseCryptError("CertDuplicateCertificateContext");
    }
    LoadFields();
}

TqnCertificate::TqnCertificate(const void* AData, std::size_t ASize)
    : FNativeContext(CertCreateCertificateContext(AData, ASize)) {
    if (!FNativeContext) RaiseCryptError("CertCreateCertificateContext");
    LoadFields();
}

TqnCertificate::~TqnCertificate() = default;

std::unique_ptr<TqnCertificate> TqnCertificate::CreateFromContext(const TqnCertContextPtr& AContext) {
    return std::make_unique<TqnCertificate>(AContext);
}

std::unique_ptr<TqnCertificate> TqnCertificate::CreateFromEncoded(const void* AData, std::size_t ASize) {
    return std::make_unique<TqnCertificate>(AData, ASize);
}

// The context takes its own reference, so the caller still has to free ACert.
std::unique_ptr<TqnCertificate> TqnCertificate::CreateFromX509(X509* ACert) {
    auto context = CertCreateContextFromX509(ACert);
    if (!context) RaiseCryptError("CertCreateCertificateContext");
    return std::make_unique<TqnCertificate>(context);
}

// Fills every field from the context and can be run again on the same object. It raises only for
// an unusable key usage extension; other gaps leave empty or zero values.
void TqnCertificate::LoadFields() {
    EnsureCryptLoaded();
    X509* cert = X509Cert();
    const X509_NAME* subject = X509_get_subject_name(cert);
    const X509_NAME* issuer = X509_get_issuer_name(cert);

    GeneralNamesPtr subjectAlt = AltNames(cert, NID_subject_alt_name);
    GeneralNamesPtr issuerAlt = AltNames(cert, NID_issuer_alt_name);
    FSubjectName = SimpleDisplayName(subject, subjectAlt.get());
    FIssuerName = SimpleDisplayName(issuer, issuerAlt.get());

    FEmailAddress = EmailFromName(subject);
    // The subject's own e-mail attribute wins; the alternative name is only consulted when that
    // gave nothing.
    if (FEmailAddress.empty()) FEmailAddress = FirstAltName(subjectAlt.get(), GEN_EMAIL);

    FSerialHex = SerialText(X509_get0_serialNumber(cert));

    FNotBefore = LocalTime(X509_get0_notBefore(cert));
    FNotAfter = LocalTime(X509_get0_notAfter(cert));

    FFriendlyLabel = FNativeContext->FriendlyName();

    {
        int critical = 0;
        ExtendedKeyUsagePtr usages(
            static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
        // X509_get_ext_d2i reports -1 in critical when the extension is simply absent, which is
        // normal and leaves the usage text empty. Any other value with a null result is an error.
        if (!usages && critical != -1) {
            // present but unreadable, or present twice
            SetLastCryptErrorFromOpenSsl(crypt::CRYPT_E_ASN1_BADTAG);
            RaiseCryptError("CertGetEnhancedKeyUsage");
        }
        std::string text;
        for (int i = 0; usages && i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
            std::string oid = OidText(sk_ASN1_OBJECT_value(usages.get(), i));
            if (!oid.empty()) text += oid + ",";
        }
        // Drops the comma left behind the last entry, so two usages read "oid1,oid2".
        if (!text.empty()) text.pop_back();
        FUsageOids = text;
    }

    // The encoded version counts from zero, so an X.509 v3 certificate yields 2 here. Values
    // outside 0 to 2 leave the field as it was.
    if (const long version = X509_get_version(cert); version >= 0 && version <= 2)
        FFormatVersion = static_cast<std::uint8_t>(version);

    const X509_ALGOR* signAlgorithm = nullptr;
    X509_get0_signature(nullptr, &signAlgorithm, cert);
    const ASN1_OBJECT* signOid = nullptr;
    if (signAlgorithm) X509_ALGOR_get0(&signOid, nullptr, nullptr, signAlgorithm);
    FSignAlgorithmOid = OidText(signOid);
    FSignAlgorithmText = OidName(signOid, FSignAlgorithmOid);

    ASN1_OBJECT* keyOid = nullptr;
    if (X509_PUBKEY* key = X509_get_X509_PUBKEY(cert))
        X509_PUBKEY_get0_param(&keyOid, nullptr, nullptr, nullptr, key);
    FKeyAlgorithmOid = OidText(keyOid);
    FKeyAlgorithmText = OidName(keyOid, FKeyAlgorithmOid);

    EVP_PKEY* publicKey = X509_get0_pubkey(cert);
    FKeyBits = publicKey ? EVP_PKEY_get_bits(publicKey) : 0;

    const auto keyInfo = FNativeContext->KeyProvInfo();
    FKeyContainer = keyInfo ? keyInfo->ContainerName : std::string();

    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashSize = 0;
    // SHA-1 over the whole DER encoding, which identifies the certificate; it is not the hash its
    // signature was made with.
    FHashHex = X509_digest(cert, EVP_sha1(), hash, &hashSize) == 1 ? BufferToHex(hash, static_cast<int>(hashSize))
                                                                    : std::string();

    {
        int critical = 0;
        Asn1OctetStringPtr keyId(
            static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(cert, NID_subject_key_identifier, &critical, nullptr)));
        FKeyIdHex = keyId ? BufferToHex(ASN1_STRING_get0_data(keyId.get()), ASN1_STRING_length(keyId.get()))
                          : std::string();
    }
    // The lookups above may have queued errors for optional parts, which must not surface in a
    // later, unrelated call.
    ERR_clear_error();
}

void TqnCertificate::SetKeyProvider(const std::string& AContainer, const std::string& AProvider, int AKeySpec,
                                    int AProviderType) {
    // The property goes to the shared context, so other holders see it through KeyProvInfo.
    // Reloading then refreshes the container name cached in this object.
    FNativeContext->SetKeyProvInfo(TqnKeyProvInfo{AContainer, AProvider, AProviderType, 0, AKeySpec});
    LoadFields();
}

EvpPkeyPtr TqnCertificate::PrivateKey() const {
    // A key held in memory takes precedence over a container. Null means that neither is set,
    // whereas a container that is named but cannot be opened, or lacks the key, raises.
    if (auto key = FNativeContext->KeyHandle()) return key;
    const auto info = FNativeContext->KeyProvInfo();
    if (!info) return nullptr;
    auto container = TqnKeyContainer::Acquire(info->ContainerName, info->ProviderName, info->ProvType, 0);
    if (!container) RaiseCryptError("CryptAcquireContext");
    EvpPkeyPtr key = container->GetUserKey(info->KeySpec);
    if (!key) RaiseCryptError("CryptGetUserKey");
    return key;
}

std::vector<std::uint8_t> TqnCertificate::Encoded() const {
    const int size = i2d_X509(X509Cert(), nullptr);
    if (size <= 0) return {};
    std::vector<std::uint8_t> result(static_cast<size_t>(size));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy. The first
    // call, with a null output, only measured the size.
    unsigned char* p = result.data();
    i2d_X509(X509Cert(), &p);
    return result;
}

TqnCertificateList::TqnCertificateList(bool AOwnsItems) : FOwnsItems(AOwnsItems) {}

TqnCertificateList::~TqnCertificateList() { Clear(); }

int TqnCertificateList::Add(TqnCertificate* ACertificate) {
    try {
        FItems.push_back(ACertificate);
    } catch (...) {
        // An owning list is responsible for the object from the moment of the call, so it destroys
        // it even when storing the pointer fails.
        if (FOwnsItems) std::unique_ptr<TqnCertificate> destroy(ACertificate);
        throw;
    }
    return Count() - 1;
}

int TqnCertificateList::Add(std::unique_ptr<TqnCertificate> ACertificate) {
    // Refused before release(), so the certificate is still held by the parameter and is destroyed
    // with it instead of leaking.
    if (!FOwnsItems) throw EqnException("A list that does not own its certificates cannot take one over");
    return Add(ACertificate.release());
}

TqnCertificate* TqnCertificateList::Items(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count())
        throw EqnException("List index out of bounds (" + std::to_string(AIndex) + ")");
    return FItems[static_cast<size_t>(AIndex)];
}

void TqnCertificateList::Clear() {
    // Only an owning list destroys its items; otherwise the pointers are just forgotten and the
    // objects must be freed elsewhere. Pointers obtained from Items of an owning list dangle after
    // this.
    if (FOwnsItems)
        for (auto* item : FItems) std::unique_ptr<TqnCertificate> destroy(item);
    FItems.clear();
}

}  // namespace qn
