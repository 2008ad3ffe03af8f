/*
 * Gives OpenSSL objects scoped ownership: each alias pairs a C type with the OpenSSL function that
 * releases it, so the object is freed when its pointer goes out of scope or is reset. The free
 * function is a template argument, so the deleter carries no state.
 */
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// One owner per OpenSSL object: unique_ptr with the matching free function.
template <auto FreeFn>
struct TqnOpenSslDeleter {
    // The object type is deduced at the call, so one deleter serves all the aliases and a
    // mismatched free function fails to compile.
    template <typename T>
    void operator()(T* AObject) const noexcept {
        // unique_ptr skips its deleter when it holds null.
        FreeFn(AObject);
    }
};

using X509Ptr = std::unique_ptr<X509, TqnOpenSslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, TqnOpenSslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, TqnOpenSslDeleter<EVP_PKEY_CTX_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, TqnOpenSslDeleter<X509_NAME_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, TqnOpenSslDeleter<X509_EXTENSION_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, TqnOpenSslDeleter<ASN1_INTEGER_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, TqnOpenSslDeleter<ASN1_OBJECT_free>>;
using Asn1OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, TqnOpenSslDeleter<ASN1_OCTET_STRING_free>>;
using Asn1BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, TqnOpenSslDeleter<ASN1_BIT_STRING_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, TqnOpenSslDeleter<ASN1_TIME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, TqnOpenSslDeleter<GENERAL_NAMES_free>>;
using ExtendedKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, TqnOpenSslDeleter<EXTENDED_KEY_USAGE_free>>;
using BioPtr = std::unique_ptr<BIO, TqnOpenSslDeleter<BIO_free_all>>;

}  // namespace qn
