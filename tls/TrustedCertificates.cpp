/*
 * Copies and extends a certificate list by raising OpenSSL reference counts instead of duplicating
 * certificates.
 */
#include "tls/TrustedCertificates.h"

#include "crypto/Certificate.h"

namespace qn {

TqnTrustedCertificates& TqnTrustedCertificates::operator=(const TqnTrustedCertificates& AOther) {
    if (this == &AOther) return *this;
    // Built aside, so a failed allocation leaves FItems unchanged.
    std::vector<X509Ptr> items;
    items.reserve(AOther.FItems.size());
    for (const auto& item : AOther.FItems) {
        X509_up_ref(item.get());
        items.emplace_back(item.get());
    }
    FItems = std::move(items);
    return *this;
}

void TqnTrustedCertificates::Add(const TqnCertificate& ACertificate) { Add(ACertificate.X509Cert()); }

void TqnTrustedCertificates::Add(X509* ACertificate) {
    // Null adds no entry, including one passed on from X509Cert().
    if (!ACertificate) return;
    X509_up_ref(ACertificate);
    FItems.emplace_back(ACertificate);
}

}  // namespace qn
