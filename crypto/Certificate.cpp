#include "crypto/Certificate.h"

#include "crypto/CryptApi.h"

namespace qn {

TqnCertificate::TqnCertificate(const TqnCertContextPtr& AContext) : FNativeContext(AContext) {}
TqnCertificate::TqnCertificate(const void* AData, std::size_t ASize)
    : FNativeContext(CertCreateCertificateContext(AData, ASize)) {
    if (!FNativeContext) RaiseCryptError("CertCreateCertificateContext");
}
TqnCertificate::~TqnCertificate() = default;
std::unique_ptr<TqnCertificate> TqnCertificate::CreateFromContext(const TqnCertContextPtr& AContext) {
    return std::make_unique<TqnCertificate>(AContext);
}
std::unique_ptr<TqnCertificate> TqnCertificate::CreateFromEncoded(const void* AData, std::size_t ASize) {
    return std::make_unique<TqnCertificate>(AData, ASize);
}
std::unique_ptr<TqnCertificate> TqnCertificate::CreateFromX509(X509* ACert) {
    return std::make_unique<TqnCertificate>(CertCreateContextFromX509(ACert));
}
void TqnCertificate::LoadFields() {}
void TqnCertificate::SetKeyProvider(const std::string&, const std::string&, int, int) {}
EvpPkeyPtr TqnCertificate::PrivateKey() const { return nullptr; }
std::vector<std::uint8_t> TqnCertificate::Encoded() const { return {}; }

TqnCertificateList::TqnCertificateList(bool AOwnsItems) : FOwnsItems(AOwnsItems) {}
TqnCertificateList::~TqnCertificateList() { Clear(); }
int TqnCertificateList::Add(TqnCertificate* ACertificate) {
    FItems.push_back(ACertificate);
    return Count() - 1;
}
int TqnCertificateList::Add(std::unique_ptr<TqnCertificate> ACertificate) { return Add(ACertificate.release()); }
TqnCertificate* TqnCertificateList::Items(int AIndex) const { return FItems.at(static_cast<std::size_t>(AIndex)); }
void TqnCertificateList::Clear() {
    if (FOwnsItems)
        for (auto* item : FItems) std::unique_ptr<TqnCertificate>{item};
    FItems.clear();
}

}  // namespace qn
