#pragma once

#include <string>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Status number of the security interface that fits an OpenSSL error code.
int SslErrorToStatus(unsigned long AError);
// OpenSSL's text for an error code.
std::string SslErrorText(unsigned long AError);
// Certificate-chain policy error (CERT_E_* / CRYPT_E_*) for an X509_V_ERR_* value; 0 for X509_V_OK.
int X509ErrorToStatus(int AX509Error);

}  // namespace qn
