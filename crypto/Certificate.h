#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/CertContext.h"
#include "crypto/OpenSslTypes.h"
#include "platform/DateTime.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// One certificate with its decoded fields. The fields are a snapshot taken by LoadFields.
class TqnCertificate {
public:
    // Over an existing context: takes a reference of its own.
    explicit TqnCertificate(const TqnCertContextPtr& AContext);
    // From DER bytes; raises EqnCryptError when they are no certificate.
    TqnCertificate(const void* AData, std::size_t ASize);
    virtual ~TqnCertificate();

    TqnCertificate(const TqnCertificate&) = delete;
    TqnCertificate& operator=(const TqnCertificate&) = delete;

    static std::unique_ptr<TqnCertificate> CreateFromContext(const TqnCertContextPtr& AContext);
    static std::unique_ptr<TqnCertificate> CreateFromEncoded(const void* AData, std::size_t ASize);
    // Over an X509 the caller keeps (for instance a TLS peer's certificate).
    static std::unique_ptr<TqnCertificate> CreateFromX509(X509* ACert);

    void LoadFields();
    // Attaches the key container; raises EqnCryptError on failure, then reloads the fields.
    void SetKeyProvider(const std::string& AContainer, const std::string& AProvider, int AKeySpec, int AProviderType);

    // The private key held by the context or else from the attached key container, or null
    // when there is neither.
    // Raises EqnCryptError when the container or its key cannot be read.
    EvpPkeyPtr PrivateKey() const;
    // DER encoding of the certificate.
    std::vector<std::uint8_t> Encoded() const;

    const TqnCertContextPtr& NativeContext() const noexcept { return FNativeContext; }
    X509* X509Cert() const noexcept { return FNativeContext->Cert(); }

    const std::string& SubjectName() const noexcept { return FSubjectName; }
    const std::string& EmailAddress() const noexcept { return FEmailAddress; }
    const std::string& IssuerName() const noexcept { return FIssuerName; }
    const TqnDateTime& NotAfter() const noexcept { return FNotAfter; }
    const TqnDateTime& NotBefore() const noexcept { return FNotBefore; }
    const std::string& SerialHex() const noexcept { return FSerialHex; }
    const std::string& FriendlyLabel() const noexcept { return FFriendlyLabel; }
    std::uint8_t FormatVersion() const noexcept { return FFormatVersion; }
    const std::string& KeyContainer() const noexcept { return FKeyContainer; }
    const std::string& KeyAlgorithmOid() const noexcept { return FKeyAlgorithmOid; }
    const std::string& KeyAlgorithmText() const noexcept { return FKeyAlgorithmText; }
    const std::string& SignAlgorithmOid() const noexcept { return FSignAlgorithmOid; }
    const std::string& SignAlgorithmText() const noexcept { return FSignAlgorithmText; }
    const std::string& UsageOids() const noexcept { return FUsageOids; }
    const std::string& HashHex() const noexcept { return FHashHex; }
    const std::string& KeyIdHex() const noexcept { return FKeyIdHex; }
    std::int32_t KeyBits() const noexcept { return FKeyBits; }

private:
    TqnCertContextPtr FNativeContext;
    std::string FSubjectName;
    std::string FEmailAddress;
    std::string FIssuerName;
    TqnDateTime FNotAfter;
    TqnDateTime FNotBefore;
    std::string FSerialHex;
    std::string FFriendlyLabel;
    std::uint8_t FFormatVersion = 0;
    std::string FKeyContainer;
    std::string FKeyAlgorithmOid;
    std::string FKeyAlgorithmText;
    std::string FSignAlgorithmOid;
    std::string FSignAlgorithmText;
    std::string FUsageOids;
    std::string FHashHex;
    std::string FKeyIdHex;
    std::int32_t FKeyBits = 0;
};

// Certificates in order; an owning list destroys its items on Clear and destruction.
class TqnCertificateList {
public:
    explicit TqnCertificateList(bool AOwnsItems);
    ~TqnCertificateList();

    TqnCertificateList(const TqnCertificateList&) = delete;
    TqnCertificateList& operator=(const TqnCertificateList&) = delete;

    bool OwnsItems() const noexcept { return FOwnsItems; }
    // Appends and returns the index; an owning list takes over ACertificate.
    int Add(TqnCertificate* ACertificate);
    // Owning lists only (raises EqnException on a non-owning one, destroying ACertificate).
    int Add(std::unique_ptr<TqnCertificate> ACertificate);
    int Count() const noexcept { return static_cast<int>(FItems.size()); }
    // Raises EqnException "List index out of bounds (n)" outside 0..Count-1.
    TqnCertificate* Items(int AIndex) const;
    TqnCertificate* operator[](int AIndex) const { return Items(AIndex); }
    void Clear();

private:
    bool FOwnsItems;
    std::vector<TqnCertificate*> FItems;
};

}  // namespace qn
