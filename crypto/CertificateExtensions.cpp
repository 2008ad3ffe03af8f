#include "crypto/CertificateExtensions.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include <openssl/err.h>

#include "crypto/CryptApi.h"
#include "crypto/OpenSslTypes.h"
#include "platform/SystemError.h"

namespace qn {
namespace {

constexpr const char* szOID_KEY_USAGE = "2.5.29.15";
constexpr const char* szOID_ENHANCED_KEY_USAGE = "2.5.29.37";
constexpr const char* szOID_SUBJECT_ALT_NAME2 = "2.5.29.17";

// A byte 0xA0 with UnusedBits 0 is encoded as 03 02 05 A0: the five trailing zero bits are counted
// as unused.
bool EncodeBitString(const TqnCryptBitBlob& ABlob, std::vector<unsigned char>& AOut) {
    Asn1BitStringPtr bits(ASN1_BIT_STRING_new());
    if (!bits || ASN1_BIT_STRING_set(bits.get(), const_cast<unsigned char*>(ABlob.Data),
                                     static_cast<int>(ABlob.Size)) != 1)
        return false;
    if (ABlob.UnusedBits != 0) {
        // The low three flag bits hold the unused count and are cleared before the new one goes
        // in. ASN1_STRING_FLAG_BITS_LEFT makes the encoder take that count instead of working it
        // out.
        bits->flags &= ~0x07L;
        bits->flags |= ASN1_STRING_FLAG_BITS_LEFT | static_cast<long>(ABlob.UnusedBits & 0x07);
    }
    // Without an explicit count the encoder drops trailing zero bits, as DER wants.
    const int size = i2d_ASN1_BIT_STRING(bits.get(), nullptr);
    if (size <= 0) return false;
    AOut.resize(static_cast<size_t>(size));
    // The encoder advances the pointer it is given, so it gets a copy and AOut keeps its start.
    unsigned char* p = AOut.data();
    return i2d_ASN1_BIT_STRING(bits.get(), &p) == size;
}

bool EncodeUsages(const TqnCertEnhKeyUsage& AUsage, std::vector<unsigned char>& AOut) {
    ExtendedKeyUsagePtr usages(sk_ASN1_OBJECT_new_null());
    if (!usages) return false;
    for (std::uint32_t i = 0; i < AUsage.Count; ++i) {
        const char* id = AUsage.UsageIdentifiers[i];
        // The 1 accepts dotted numbers only, not names. A null or malformed identifier fails the
        // whole list, while an empty list still encodes, as an empty sequence.
        ASN1_OBJECT* oid = id ? OBJ_txt2obj(id, 1) : nullptr;
        if (!oid) return false;
        if (sk_ASN1_OBJECT_push(usages.get(), oid) <= 0) {
            // A pushed object belongs to the stack and is freed with it; one that could not be
            // pushed must be freed here.
            ASN1_OBJECT_free(oid);
            return false;
        }
    }
    const int size = i2d_EXTENDED_KEY_USAGE(usages.get(), nullptr);
    if (size <= 0) return false;
    AOut.resize(static_cast<size_t>(size));
    unsigned char* p = AOut.data();
    return i2d_EXTENDED_KEY_USAGE(usages.get(), &p) == size;
}

// "DNS:name" and "IP:address" entries; false for any other form or an address that is none.
bool EncodeAltNames(const TqnCertAltNames& ANames, std::vector<unsigned char>& AOut) {
    GeneralNamesPtr names(GENERAL_NAMES_new());
    if (!names) return false;
    for (std::uint32_t i = 0; i < ANames.Count; ++i) {
        const std::string entry = ANames.Names[i] ? ANames.Names[i] : "";
        Asn1OctetStringPtr value;  // an IA5String or an OCTET STRING: both ASN1_STRINGs
        int type = 0;
        if (entry.starts_with("DNS:") && entry.size() > 4) {
            value.reset(ASN1_IA5STRING_new());
            if (!value || ASN1_STRING_set(value.get(), entry.data() + 4, static_cast<int>(entry.size() - 4)) != 1)
                return false;
            type = GEN_DNS;
        } else if (entry.starts_with("IP:")) {
            value.reset(a2i_IPADDRESS(entry.c_str() + 3));
            if (!value) return false;
            type = GEN_IPADD;
        } else {
            return false;
        }
        GENERAL_NAME* name = GENERAL_NAME_new();
        if (!name) return false;
        GENERAL_NAME_set0_value(name, type, value.release());
        if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
            GENERAL_NAME_free(name);
            return false;
        }
    }
    const int size = i2d_GENERAL_NAMES(names.get(), nullptr);
    if (size <= 0) return false;
    AOut.resize(static_cast<size_t>(size));
    unsigned char* p = AOut.data();
    return i2d_GENERAL_NAMES(names.get(), &p) == size;
}

}  // namespace

bool CryptEncodeObject(int AStructType, const void* AStruct, std::uint8_t* AOut, std::uint32_t* ASize) {
    EnsureCryptLoaded();
    if (AStruct == nullptr || ASize == nullptr) {
        SetLastErrorCode(crypt::E_INVALIDARG);
        return false;
    }
    std::vector<unsigned char> encoded;
    bool ok = false;
    switch (AStructType) {
        case X509_KEY_USAGE: ok = EncodeBitString(*static_cast<const TqnCryptBitBlob*>(AStruct), encoded); break;
        case X509_ENHANCED_KEY_USAGE:
            ok = EncodeUsages(*static_cast<const TqnCertEnhKeyUsage*>(AStruct), encoded);
            break;
        case X509_ALTERNATE_NAME: ok = EncodeAltNames(*static_cast<const TqnCertAltNames*>(AStruct), encoded); break;
        default:
            SetLastErrorCode(crypt::E_INVALIDARG);  // no encoder for this structure
            return false;
    }
    if (!ok) {
        SetLastCryptErrorFromOpenSsl(crypt::CRYPT_E_ASN1_ERROR);
        return false;
    }
    const std::uint32_t available = *ASize;
    *ASize = static_cast<std::uint32_t>(encoded.size());
    if (AOut == nullptr) return true;
    if (available < encoded.size()) {
        SetLastErrorCode(ErrnoToWinsock(ERANGE));
        return false;
    }
    std::memcpy(AOut, encoded.data(), encoded.size());
    return true;
}

TqnCertificateExtension::~TqnCertificateExtension() { FreeValue(); }

void TqnCertificateExtension::Encode(TqnCertExtensionRecord& AValue, int AStructType, const void* AData) {
    // The old value goes first, so after a failed encoding the extension holds none. Records
    // filled earlier from this extension point at freed memory from here on.
    FreeValue();
    std::uint32_t size = 0;
    if (!CryptEncodeObject(AStructType, AData, nullptr, &size)) RaiseCryptError("CryptEncodeObject");
    auto value = std::make_unique<TqnCryptData>(static_cast<std::int32_t>(size));
    if (!CryptEncodeObject(AStructType, AData, value->Data(), &size)) RaiseCryptError("CryptEncodeObject");
    value->ReduceSize(static_cast<std::int32_t>(size));
    FEncodedValue = std::move(value);
    AValue.ValueSize = static_cast<std::uint32_t>(FEncodedValue->DataSize());
    AValue.Value = FEncodedValue->Data();
}

void TqnCertificateExtension::FreeValue() { FEncodedValue.reset(); }

void TqnKeyUsageExtension::FillNative(TqnCertExtensionRecord& ARecord) {
    ARecord.ObjId = szOID_KEY_USAGE;
    ARecord.Critical = 1;
    // Only the low eight bits are encoded: 0x1A0 gives the same byte as 0xA0. The blob may point
    // at this local because Encode keeps just the resulting DER.
    const std::uint8_t bits = static_cast<std::uint8_t>(FKeyUsageBits & 0xFF);
    TqnCryptBitBlob blob{1, &bits, 0};
    Encode(ARecord, X509_KEY_USAGE, &blob);
}

void TqnEnhancedKeyUsageExtension::FillNative(TqnCertExtensionRecord& ARecord) {
    ARecord.ObjId = szOID_ENHANCED_KEY_USAGE;
    ARecord.Critical = 0;
    // The pointers borrow from the strings in FUsageIds and are needed only until Encode returns.
    // A null list is treated like an empty one.
    std::vector<const char*> ids;
    if (FUsageIds)
        for (const auto& id : *FUsageIds) ids.push_back(id.c_str());
    TqnCertEnhKeyUsage usage{static_cast<std::uint32_t>(ids.size()), ids.data()};
    Encode(ARecord, X509_ENHANCED_KEY_USAGE, &usage);
}

void TqnSubjectAltNameExtension::FillNative(TqnCertExtensionRecord& ARecord) {
    ARecord.ObjId = szOID_SUBJECT_ALT_NAME2;
    ARecord.Critical = 0;
    std::vector<const char*> names;
    if (FNames)
        for (const auto& name : *FNames) names.push_back(name.c_str());
    TqnCertAltNames list{static_cast<std::uint32_t>(names.size()), names.data()};
    Encode(ARecord, X509_ALTERNATE_NAME, &list);
}

TqnCertificateExtensions::~TqnCertificateExtensions() { Clear(); }

void TqnCertificateExtensions::Add(std::unique_ptr<TqnCertificateExtension> AExtension) {
    // An array built earlier no longer matches the list, so it is dropped, and pointers from
    // BuildNativeArray become invalid.
    FNativeArray.reset();
    FItems.push_back(std::move(AExtension));
}

void TqnCertificateExtensions::Clear() {
    FNativeArray.reset();
    FItems.clear();
}

TqnCertificateExtension* TqnCertificateExtensions::Items(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count())
        throw EqnException("List index out of bounds (" + std::to_string(AIndex) + ")");
    return FItems[static_cast<size_t>(AIndex)].get();
}

TqnCertExtensionRecord* TqnCertificateExtensions::BuildNativeArray() {
    // The records live in a plain byte buffer that is released without running their destructors,
    // which this property makes acceptable.
    static_assert(std::is_trivially_copyable_v<TqnCertExtensionRecord>);
    FNativeArray.reset();
    if (FItems.empty()) return nullptr;
    auto array = std::make_unique<TqnCryptData>(static_cast<std::int32_t>(FItems.size() * sizeof(TqnCertExtensionRecord)));
    auto* records = reinterpret_cast<TqnCertExtensionRecord*>(array->Data());
    // Starts the records' lifetime in the raw bytes and applies their default member values before
    // FillNative writes to them.
    std::uninitialized_value_construct_n(records, FItems.size());
    for (size_t i = 0; i < FItems.size(); ++i) FItems[i]->FillNative(records[i]);
    // Stored only once every record is filled: if FillNative throws, the local array is freed and
    // FNativeArray stays null. Moving the owner does not move the buffer, so records remains
    // valid.
    FNativeArray = std::move(array);
    return records;
}

}  // namespace qn
