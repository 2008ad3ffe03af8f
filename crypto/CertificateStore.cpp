#include "crypto/CertificateStore.h"

#include "crypto/CryptApi.h"

namespace qn {

std::int32_t ChainFlagsToNative(TqnCertificateChainVerifyFlags) { return 0; }

TqnCertificateStore::TqnCertificateStore() {}
TqnCertificateStore::~TqnCertificateStore() { Close(); }
std::unique_ptr<TqnCertificate> TqnCertificateStore::CreateSelfSigned(const std::string&, std::int32_t) {
    throw EqnCryptError("not yet available", crypt::NTE_FAIL);
}
void TqnCertificateStore::Close() { FItems.Clear(); }
void TqnCertificateStore::SetCSP(const std::string& AValue) { FCSP = AValue; }
void TqnCertificateStore::DoCertificateVerified(TqnCertificate* ACertificate, std::int32_t ATrustStatus,
                                                std::int32_t ATrustInfo) {
    if (OnCertificateVerified) OnCertificateVerified(this, ACertificate, ATrustStatus, ATrustInfo);
}

}  // namespace qn
