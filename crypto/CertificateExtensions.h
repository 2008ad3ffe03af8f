#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/CryptData.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// One extension as the certificate encoder takes it: identifier, critical flag, DER value.
struct TqnCertExtensionRecord {
    const char* ObjId = nullptr;
    std::int32_t Critical = 0;
    std::uint32_t ValueSize = 0;
    const std::uint8_t* Value = nullptr;
};

// Structure types the encoder knows.
inline constexpr int X509_KEY_USAGE = 14;
inline constexpr int X509_ENHANCED_KEY_USAGE = 36;
inline constexpr int X509_ALTERNATE_NAME = 12;

struct TqnCryptBitBlob {
    std::uint32_t Size = 0;
    const std::uint8_t* Data = nullptr;
    std::uint32_t UnusedBits = 0;
};

struct TqnCertEnhKeyUsage {
    std::uint32_t Count = 0;
    const char* const* UsageIdentifiers = nullptr;
};

// Names of a subject-alternative-name extension, each "DNS:<host name>" or "IP:<IPv4 or IPv6
// address>".
struct TqnCertAltNames {
    std::uint32_t Count = 0;
    const char* const* Names = nullptr;
};

// DER encoding of AStruct of type AStructType. With AOut null only the size is reported.
// Returns false with the last error set on failure (or when *ASize is too small).
bool CryptEncodeObject(int AStructType, const void* AStruct, std::uint8_t* AOut, std::uint32_t* ASize);

// An extension that certificates are made with; keeps its last encoding.
class TqnCertificateExtension {
public:
    virtual ~TqnCertificateExtension();

    virtual void FillNative(TqnCertExtensionRecord& ARecord) = 0;

    // Encodes AData as AStructType into EncodedValue and points AValue at it; raises
    // EqnCryptError for "CryptEncodeObject" on failure.
    void Encode(TqnCertExtensionRecord& AValue, int AStructType, const void* AData);
    void FreeValue();
    const TqnCryptData* EncodedValue() const noexcept { return FEncodedValue.get(); }

private:
    std::unique_ptr<TqnCryptData> FEncodedValue;
};

class TqnKeyUsageExtension : public TqnCertificateExtension {
public:
    explicit TqnKeyUsageExtension(std::int32_t AKeyUsageBits = 0) : FKeyUsageBits(AKeyUsageBits) {}

    void FillNative(TqnCertExtensionRecord& ARecord) override;

    std::int32_t KeyUsageBits() const noexcept { return FKeyUsageBits; }
    void SetKeyUsageBits(std::int32_t AValue) { FKeyUsageBits = AValue; }

private:
    std::int32_t FKeyUsageBits;
};

class TqnEnhancedKeyUsageExtension : public TqnCertificateExtension {
public:
    // AUsageIds is referenced, not copied: it must outlive the extension's use.
    explicit TqnEnhancedKeyUsageExtension(const std::vector<std::string>* AUsageIds = nullptr)
        : FUsageIds(AUsageIds) {}

    void FillNative(TqnCertExtensionRecord& ARecord) override;

    const std::vector<std::string>* UsageIds() const noexcept { return FUsageIds; }
    void SetUsageIds(const std::vector<std::string>* AValue) { FUsageIds = AValue; }

private:
    const std::vector<std::string>* FUsageIds;
};

// The names a certificate is valid for beside its subject (TLS clients match the server's
// name against these); not critical.
class TqnSubjectAltNameExtension : public TqnCertificateExtension {
public:
    // ANames is referenced, not copied: it must outlive the extension's use.
    explicit TqnSubjectAltNameExtension(const std::vector<std::string>* ANames = nullptr) : FNames(ANames) {}

    void FillNative(TqnCertExtensionRecord& ARecord) override;

private:
    const std::vector<std::string>* FNames;
};

// The extensions of a new certificate, owned, and the record array built from them last.
class TqnCertificateExtensions {
public:
    TqnCertificateExtensions() = default;
    ~TqnCertificateExtensions();
    TqnCertificateExtensions(const TqnCertificateExtensions&) = delete;
    TqnCertificateExtensions& operator=(const TqnCertificateExtensions&) = delete;

    void Add(std::unique_ptr<TqnCertificateExtension> AExtension);
    void Clear();
    int Count() const noexcept { return static_cast<int>(FItems.size()); }
    TqnCertificateExtension* Items(int AIndex) const;
    // One record per extension in list order, or null without extensions. Valid until the
    // list or its extensions change.
    TqnCertExtensionRecord* BuildNativeArray();

private:
    std::vector<std::unique_ptr<TqnCertificateExtension>> FItems;
    std::unique_ptr<TqnCryptData> FNativeArray;
};

}  // namespace qn
