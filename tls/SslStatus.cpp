/*
 * Translates OpenSSL error codes and certificate verification results into the status numbers of
 * the security interface, so that callers handle one family of codes. The functions are
 * independent of each other, keep no state and leave OpenSSL's error queue alone; the caller
 * supplies the code. Several OpenSSL values share one status, so the original reason cannot be
 * recovered from the result, and SslErrorText is the way to keep the detail.
 */
#include "tls/SslStatus.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "tls/SspiError.h"

namespace qn {

int SslErrorToStatus(unsigned long AError) {
    // OpenSSL returns 0 when its error queue is empty, so there is no reason to decode.
    if (AError == 0) return sec::SEC_E_INTERNAL_ERROR;
    // Reason numbers are unique only within one OpenSSL library; the same number from another
    // library could match an unrelated SSL case below.
    if (ERR_GET_LIB(AError) != ERR_LIB_SSL) return sec::SEC_E_INTERNAL_ERROR;
    const int reason = ERR_GET_REASON(AError);
    // Alerts the peer sent: it refused our messages.
    if (reason >= SSL_AD_REASON_OFFSET) {
        // OpenSSL reports a received alert as 1000 plus the alert number: alert 40, handshake
        // failure, arrives as reason 1040 and becomes SEC_E_ALGORITHM_MISMATCH.
        switch (reason - SSL_AD_REASON_OFFSET) {
            case SSL_AD_PROTOCOL_VERSION: return sec::SEC_E_UNSUPPORTED_FUNCTION;
            case SSL_AD_HANDSHAKE_FAILURE:
            case SSL_AD_INSUFFICIENT_SECURITY: return sec::SEC_E_ALGORITHM_MISMATCH;
            case SSL_AD_BAD_RECORD_MAC:
            case SSL_AD_DECRYPT_ERROR: return sec::SEC_E_DECRYPT_FAILURE;
            case SSL_AD_BAD_CERTIFICATE:
            case SSL_AD_UNSUPPORTED_CERTIFICATE:
            case SSL_AD_CERTIFICATE_UNKNOWN: return sec::SEC_E_CERT_UNKNOWN;
            case SSL_AD_CERTIFICATE_EXPIRED: return sec::SEC_E_CERT_EXPIRED;
            case SSL_AD_UNKNOWN_CA: return sec::SEC_E_UNTRUSTED_ROOT;
            default: return sec::SEC_E_ILLEGAL_MESSAGE;
        }
    }
    // Reasons below the offset were raised by the local library, not reported by the peer.
    switch (reason) {
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_CIPHERS_AVAILABLE:
        case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
        case SSL_R_NO_SUITABLE_KEY_SHARE:
        case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        case SSL_R_NO_SHARED_GROUPS: return sec::SEC_E_ALGORITHM_MISMATCH;
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_UNSUPPORTED_SSL_VERSION: return sec::SEC_E_UNSUPPORTED_FUNCTION;
        case SSL_R_DECRYPTION_FAILED:
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC: return sec::SEC_E_DECRYPT_FAILURE;
        // Grouped by what is absent, a certificate or a key, whether it is ours or the one the
        // peer was asked for.
        case SSL_R_NO_CERTIFICATE_ASSIGNED:
        case SSL_R_NO_CERTIFICATE_SET:
        case SSL_R_MISSING_RSA_CERTIFICATE:
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        case SSL_R_NO_PRIVATE_KEY_ASSIGNED: return sec::SEC_E_NO_CREDENTIALS;
        case SSL_R_CERTIFICATE_VERIFY_FAILED: return sec::SEC_E_CERT_UNKNOWN;
        // The peer's bytes do not form the TLS data expected at this point. A plain HTTP request
        // sent to a TLS port, for example, ends here as SSL_R_HTTP_REQUEST.
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        case SSL_R_RECORD_LENGTH_MISMATCH:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
        case SSL_R_UNEXPECTED_MESSAGE:
        case SSL_R_UNEXPECTED_RECORD:
        case SSL_R_LENGTH_MISMATCH:
        case SSL_R_BAD_PACKET_LENGTH:
        case SSL_R_WRONG_SSL_VERSION:
        case SSL_R_UNKNOWN_PROTOCOL: return sec::SEC_E_ILLEGAL_MESSAGE;
        default: return sec::SEC_E_INVALID_TOKEN;
    }
}

std::string SslErrorText(unsigned long AError) {
    char buffer[256];
    // Longer text is cut to fit the buffer and still ends with a zero, so the conversion to a
    // string stays within bounds.
    ERR_error_string_n(AError, buffer, sizeof buffer);
    return buffer;
}

int X509ErrorToStatus(int AX509Error) {
    switch (AX509Error) {
        case X509_V_OK: return 0;
        // The status stands for any date problem, so a certificate that is not valid yet, or whose
        // date field cannot be read, is reported like an expired one.
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return sec::CERT_E_EXPIRED;
        // Here the chain leads to a certificate that is not trusted; in the next group an issuer
        // is missing or the leaf cannot be verified, so the chain is incomplete.
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED: return sec::CERT_E_UNTRUSTEDROOT;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return sec::CERT_E_CHAINING;
        case X509_V_ERR_CERT_REVOKED: return sec::CRYPT_E_REVOKED;
        // Without a usable revocation list the certificate's state is unknown, which is kept apart
        // from a certificate known to be revoked.
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER: return sec::CRYPT_E_NO_REVOCATION_CHECK;
        case X509_V_ERR_INVALID_PURPOSE:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE: return sec::CERT_E_WRONG_USAGE;
        case X509_V_ERR_INVALID_CA: return sec::CERT_E_ROLE;
        case X509_V_ERR_PATH_LENGTH_EXCEEDED: return sec::CERT_E_PATHLENCONST;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return sec::CERT_E_CN_NO_MATCH;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return sec::TRUST_E_CERT_SIGNATURE;
        case X509_V_ERR_INVALID_EXTENSION:
        case X509_V_ERR_INVALID_NON_CA: return sec::CERT_E_MALFORMED;
        default: return sec::TRUST_E_FAIL;
    }
}

}  // namespace qn
