#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/OpenSslTypes.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// Where the private key of a certificate lives: a key container of a provider.
struct TqnKeyProvInfo {
    std::string ContainerName;
    std::string ProviderName;  // empty: the default provider of ProvType
    int ProvType = 0;
    int Flags = 0;
    int KeySpec = 0;  // 1 key exchange, 2 signature

    friend bool operator==(const TqnKeyProvInfo&, const TqnKeyProvInfo&) = default;
};

// A certificate context: one X509 plus the properties attached to it. Shared by everyone who
// holds a reference (std::shared_ptr); properties set through one reference are seen by all.
class TqnCertContext {
public:
    // Takes over ACert (which must not be null).
    explicit TqnCertContext(X509Ptr ACert);

    X509* Cert() const noexcept { return FCert.get(); }

    // Properties; safe to call from several threads.
    std::optional<TqnKeyProvInfo> KeyProvInfo() const;
    void SetKeyProvInfo(std::optional<TqnKeyProvInfo> AInfo);
    std::string FriendlyName() const;
    void SetFriendlyName(const std::string& AName);
    // A private key held in memory instead of a key container (a key read from a PEM file).
    // KeyHandle gives a reference of the caller's own, or null when none is set.
    EvpPkeyPtr KeyHandle() const;
    void SetKeyHandle(EvpPkeyPtr AKey);

private:
    X509Ptr FCert;
    mutable std::mutex FLock;
    std::optional<TqnKeyProvInfo> FKeyProvInfo;
    std::string FFriendlyName;
    EvpPkeyPtr FKeyHandle;
};

using TqnCertContextPtr = std::shared_ptr<TqnCertContext>;

// A context over DER bytes; null (with the last error set) when they are no certificate.
TqnCertContextPtr CertCreateCertificateContext(const void* AData, std::size_t ASize);
// A context over an X509 the caller keeps: takes a reference of its own (X509_up_ref).
TqnCertContextPtr CertCreateContextFromX509(X509* ACert);
// Another reference to the same context.
inline TqnCertContextPtr CertDuplicateCertificateContext(const TqnCertContextPtr& AContext) { return AContext; }

}  // namespace qn
