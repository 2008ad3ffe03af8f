#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/Certificate.h"

namespace qn {

// A server certificate an operator supplies as PEM files: the certificate, holding its private
// key in memory, and the certificates that follow it in the file (its chain, issuer first).
struct TqnCertificateFiles {
    std::unique_ptr<TqnCertificate> Certificate;
    TqnCertificateList Chain{true};
};

// Reads both files; raises EqnException with a message naming the file when one cannot be
// read, holds no certificate or key, or when the key does not belong to the certificate.
// Encrypted keys are refused (nobody is there to type the pass phrase).
std::unique_ptr<TqnCertificateFiles> LoadCertificateFiles(const std::string& ACertFile, const std::string& AKeyFile);

// Every pair (certificate file, key file) in order; raises as LoadCertificateFiles for the
// first bad one.
std::vector<std::unique_ptr<TqnCertificateFiles>> LoadCertificatePairs(
    const std::vector<std::pair<std::string, std::string>>& APairs);

}  // namespace qn
