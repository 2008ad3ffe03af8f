#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Certificate.h"
#include "platform/DateTime.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

enum class TqnCertificateStoreLocation { slCurrentUser, slLocalMachine };

enum class TqnCertificateKeyType { ktKeyExchange, ktSignature };

// The position of a member is its bit number in TqnCertificateChainVerifyFlags, so reordering the
// members changes the value of Bits(). The eight members use up the eight bits of the set.
enum class TqnCertificateChainVerifyFlag : std::uint8_t {
    rfCheckEndOnly,
    rfCheckAll,
    rfExcludeRoot,
    rfCacheEndCert,
    rfCheckCacheOnly,
    rfUseCacheOnlyUrlRetrieval,
    rfDisableRootAutoUpdate,
    rfAccumulativeTimeout,
};

// Set of TqnCertificateChainVerifyFlag: bit n for member n.
class TqnCertificateChainVerifyFlags {
public:
    constexpr TqnCertificateChainVerifyFlags() = default;
    // A flag listed twice sets the same bit again and does no harm; an empty list gives the empty
    // set.
    constexpr TqnCertificateChainVerifyFlags(std::initializer_list<TqnCertificateChainVerifyFlag> AFlags) {
        for (auto flag : AFlags) FBits |= Bit(flag);
    }
    constexpr bool Contains(TqnCertificateChainVerifyFlag AFlag) const { return (FBits & Bit(AFlag)) != 0; }
    constexpr void Include(TqnCertificateChainVerifyFlag AFlag) { FBits |= Bit(AFlag); }
    // The complement is computed as an int with its high bits set, so it is cast back to one byte
    // before the mask is applied. Removing a flag that is not in the set changes nothing.
    constexpr void Exclude(TqnCertificateChainVerifyFlag AFlag) { FBits &= static_cast<std::uint8_t>(~Bit(AFlag)); }
    constexpr std::uint8_t Bits() const { return FBits; }
    // Compares the bits, so two sets are equal whatever the order in which their flags were added.
    friend constexpr bool operator==(TqnCertificateChainVerifyFlags, TqnCertificateChainVerifyFlags) = default;

private:
    // Member 0, rfCheckEndOnly, gives 1 and member 7, rfAccumulativeTimeout, gives 128. A ninth
    // member would give 256, which the cast cuts to 0, so the set needs a wider type before the
    // enum can grow.
    static constexpr std::uint8_t Bit(TqnCertificateChainVerifyFlag AFlag) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(AFlag));
    }
    std::uint8_t FBits = 0;
};

// The platform's chain flags for the set.
std::int32_t ChainFlagsToNative(TqnCertificateChainVerifyFlags AFlags);

inline constexpr int PROV_RSA_FULL = 1;
inline constexpr int AT_KEYEXCHANGE = 1;
inline constexpr int AT_SIGNATURE = 2;

inline constexpr const char* kDefaultCSP = "Microsoft Base Cryptographic Provider v1.0";
inline constexpr const char* szOID_RSA_SHA1RSA = "1.2.840.113549.1.1.5";
inline constexpr const char* szOID_RSA_SHA256RSA = "1.2.840.113549.1.1.11";
inline constexpr const char* szOID_ECDSA_SHA256 = "1.2.840.10045.4.3.2";

// Declared ahead because the event type names a pointer to the store before the class is defined.
class TqnCertificateStore;
using TqnCertificateVerifiedEvent =
    std::function<void(TqnCertificateStore* ASender, TqnCertificate* ACertificate, std::int32_t ATrustStatus,
                       std::int32_t ATrustInfo)>;

// Makes certificates with their key pairs and keeps a list of certificates it owns.
// Not thread-safe: callers reached from several threads serialise their use.
class TqnCertificateStore {
public:
    TqnCertificateStore();
    virtual ~TqnCertificateStore();

    // Copying is ruled out because two stores would then own the same certificates.
    TqnCertificateStore(const TqnCertificateStore&) = delete;
    TqnCertificateStore& operator=(const TqnCertificateStore&) = delete;

    // A new self-signed certificate for the key of the container KeyName (a new container
    // with a new key when KeyName is empty). The caller owns the result.
    std::unique_ptr<TqnCertificate> CreateSelfSigned(const std::string& ASubject, std::int32_t ASerialNumber);
    // Destroys the owned certificates.
    void Close();

    // Hands out the store's own list, not a copy: what a caller adds or removes changes what the
    // store owns.
    TqnCertificateList& Items() noexcept { return FItems; }

    const std::string& StoreName() const noexcept { return FStoreName; }
    void SetStoreName(const std::string& AValue) { FStoreName = AValue; }
    TqnCertificateStoreLocation StoreLocation() const noexcept { return FStoreLocation; }
    void SetStoreLocation(TqnCertificateStoreLocation AValue) { FStoreLocation = AValue; }
    const std::string& CSP() const noexcept { return FCSP; }
    void SetCSP(const std::string& AValue);
    std::int32_t ProviderType() const noexcept { return FProviderType; }
    void SetProviderType(std::int32_t AValue) { FProviderType = AValue; }
    const std::string& KeyName() const noexcept { return FKeyName; }
    void SetKeyName(const std::string& AValue) { FKeyName = AValue; }
    std::int32_t KeyLength() const noexcept { return FKeyLength; }
    void SetKeyLength(std::int32_t AValue) { FKeyLength = AValue; }
    TqnCertificateKeyType KeyType() const noexcept { return FKeyType; }
    void SetKeyType(TqnCertificateKeyType AValue) { FKeyType = AValue; }
    const TqnDateTime& ValidFrom() const noexcept { return FValidFrom; }
    void SetValidFrom(const TqnDateTime& AValue) { FValidFrom = AValue; }
    const TqnDateTime& ValidTo() const noexcept { return FValidTo; }
    void SetValidTo(const TqnDateTime& AValue) { FValidTo = AValue; }
    TqnCertificateChainVerifyFlags CertChainFlags() const noexcept { return FCertChainFlags; }
    void SetCertChainFlags(TqnCertificateChainVerifyFlags AValue) { FCertChainFlags = AValue; }
    std::int32_t KeyUsage() const noexcept { return FKeyUsage; }
    void SetKeyUsage(std::int32_t AValue) { FKeyUsage = AValue; }
    const std::vector<std::string>& EnhancedKeyUsage() const noexcept { return FEnhancedKeyUsage; }
    void SetEnhancedKeyUsage(const std::vector<std::string>& AValue) { FEnhancedKeyUsage = AValue; }
    // Names of created certificates beside the subject, each "DNS:<host name>" or "IP:<address>";
    // empty = no subject-alternative-name extension.
    const std::vector<std::string>& SubjectAltNames() const noexcept { return FSubjectAltNames; }
    void SetSubjectAltNames(const std::vector<std::string>& AValue) { FSubjectAltNames = AValue; }
    // Signature algorithm of created certificates (dotted identifier of a signature for the
    // key: RSA, or ECDSA with a PROV_EC_ECDSA_FULL ProviderType).
    const std::string& SignatureAlgorithm() const noexcept { return FSignatureAlgorithm; }
    void SetSignatureAlgorithm(const std::string& AValue) { FSignatureAlgorithm = AValue; }

    // May be empty, and calling an empty std::function throws, so test it before the call.
    TqnCertificateVerifiedEvent OnCertificateVerified;

protected:
    virtual void DoCertificateVerified(TqnCertificate* ACertificate, std::int32_t ATrustStatus, std::int32_t ATrustInfo);

private:
    // Maps the key type to the number under which a key container files the key: ktSignature gives
    // 2, ktKeyExchange gives 1.
    int KeySpec() const noexcept { return FKeyType == TqnCertificateKeyType::ktSignature ? AT_SIGNATURE : AT_KEYEXCHANGE; }

    std::string FStoreName = "MY";
    TqnCertificateStoreLocation FStoreLocation = TqnCertificateStoreLocation::slCurrentUser;
    std::string FCSP = kDefaultCSP;
    std::int32_t FProviderType = PROV_RSA_FULL;
    std::string FKeyName;
    std::int32_t FKeyLength = 2048;
    TqnCertificateKeyType FKeyType = TqnCertificateKeyType::ktKeyExchange;
    TqnDateTime FValidFrom;
    TqnDateTime FValidTo;
    TqnCertificateChainVerifyFlags FCertChainFlags;
    std::int32_t FKeyUsage = 0;
    std::vector<std::string> FEnhancedKeyUsage;
    std::vector<std::string> FSubjectAltNames;
    std::string FSignatureAlgorithm = szOID_RSA_SHA256RSA;
    TqnCertificateList FItems{true};
};

}  // namespace qn
