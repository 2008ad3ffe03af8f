#pragma once

#include <vector>

#include "crypto/OpenSslTypes.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

class TqnCertificate;

// Certificates the application trusts beside the system's trust store, for checking a peer's
// chain. Holds its own reference to each certificate; copies share the certificates.
// Not locked: changed by its one owner only; once inside shared settings it is only read.
class TqnTrustedCertificates {
public:
    TqnTrustedCertificates() = default;
    TqnTrustedCertificates(const TqnTrustedCertificates& AOther) { *this = AOther; }
    TqnTrustedCertificates& operator=(const TqnTrustedCertificates& AOther);
    TqnTrustedCertificates(TqnTrustedCertificates&&) noexcept = default;
    TqnTrustedCertificates& operator=(TqnTrustedCertificates&&) noexcept = default;

    void Add(const TqnCertificate& ACertificate);
    // Takes a reference of its own.
    void Add(X509* ACertificate);
    void Clear() { FItems.clear(); }
    int Count() const noexcept { return static_cast<int>(FItems.size()); }
    X509* Items(int AIndex) const { return FItems.at(static_cast<std::size_t>(AIndex)).get(); }

private:
    std::vector<X509Ptr> FItems;
};

}  // namespace qn
