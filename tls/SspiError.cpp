/*
 * Turns status numbers into message texts, exceptions and TLS states. A text is sought first among
 * this layer's own messages, then in the table of system messages, then, for small positive
 * numbers, among the operating system's errors; if all fail, a message with the number in
 * hexadecimal is made. RaiseSspiError puts the text found, or that of a fallback code, into the
 * exception it throws. CheckTlsStatus returns a state for the statuses it lists and hands the
 * others to RaiseSspiError. The tables are constant and no call leaves state behind.
 */
#include "tls/SspiError.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "platform/SystemError.h"

namespace qn {

namespace {

// Text points to a string literal, so a pointer returned by Find stays valid for the whole run.
struct TextEntry {
    int Code;
    const char* Text;
};

// This table is searched first, so its text wins if a code is also known to the system, and it is
// returned as written, without going through CleanUp.
const TextEntry kOwnTexts[] = {
    {cSspiLoadLibraryError, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
    {cSspiInitRoutineError, "Could not get security initialization routine"},
    {cSspiInitPackageError, "Could not initialize the security package"},
    {cSspiAcquireCredentialsError, "AcquireCredentials failed"},
    {cSspiPackageNotFound, "None of needed security package was found"},
    {cSspiQueryPackageError, "Could not query package information"},
    {cSspiLocalCertificateError, "Error querying local certificate"},
    {cSspiServerCredentialsError, "Error occured when authenticating server credentials"},
    {cSspiNotSupported, "Not supported"},
    {cSspiOutOfMemory, "Out of memory"},
};

// The system's message table for the statuses this layer produces.
const TextEntry kSystemTexts[] = {
    {sec::SEC_E_OK, "The operation completed successfully."},
    {sec::SEC_I_CONTINUE_NEEDED, "The function completed successfully, but must be called again to complete the context"},
    {sec::SEC_I_COMPLETE_NEEDED, "The function completed successfully, but CompleteToken must be called"},
    {sec::SEC_I_COMPLETE_AND_CONTINUE,
     "The function completed successfully, but both CompleteToken and this function must be called to complete "
     "the context"},
    {sec::SEC_I_CONTEXT_EXPIRED, "The context has expired and can no longer be used."},
    {sec::SEC_I_INCOMPLETE_CREDENTIALS,
     "The credentials supplied were not complete, and could not be verified. Additional information can be "
     "returned from the context."},
    {sec::SEC_I_RENEGOTIATE, "The context data must be renegotiated with the peer."},
    {sec::SEC_E_INSUFFICIENT_MEMORY, "Not enough memory is available to complete this request"},
    {sec::SEC_E_INVALID_HANDLE, "The handle specified is invalid"},
    {sec::SEC_E_UNSUPPORTED_FUNCTION, "The function requested is not supported"},
    {sec::SEC_E_INTERNAL_ERROR, "The Local Security Authority cannot be contacted"},
    {sec::SEC_E_SECPKG_NOT_FOUND, "The requested security package does not exist"},
    {sec::SEC_E_INVALID_TOKEN, "The token supplied to the function is invalid"},
    {sec::SEC_E_NO_IMPERSONATION, "No impersonation is allowed for this context"},
    {sec::SEC_E_LOGON_DENIED, "The logon attempt failed"},
    {sec::SEC_E_NO_CREDENTIALS, "No credentials are available in the security package"},
    {sec::SEC_E_MESSAGE_ALTERED, "The message or signature supplied for verification has been altered"},
    {sec::SEC_E_OUT_OF_SEQUENCE, "The message supplied for verification is out of sequence"},
    {sec::SEC_E_INCOMPLETE_MESSAGE, "The supplied message is incomplete.  The signature was not verified."},
    {sec::SEC_E_WRONG_PRINCIPAL, "The target principal name is incorrect."},
    {sec::SEC_E_UNTRUSTED_ROOT, "The certificate chain was issued by an authority that is not trusted."},
    {sec::SEC_E_ILLEGAL_MESSAGE, "The message received was unexpected or badly formatted."},
    {sec::SEC_E_CERT_UNKNOWN, "An unknown error occurred while processing the certificate."},
    {sec::SEC_E_CERT_EXPIRED, "The received certificate has expired."},
    {sec::SEC_E_DECRYPT_FAILURE, "The specified data could not be decrypted."},
    {sec::SEC_E_ALGORITHM_MISMATCH,
     "The client and server cannot communicate, because they do not possess a common algorithm."},
    {sec::CERT_E_EXPIRED,
     "A required certificate is not within its validity period when verifying against the current system clock "
     "or the timestamp in the signed file."},
    {sec::CERT_E_ROLE, "A certificate that can only be used as an end-entity is being used as a CA or vice versa."},
    {sec::CERT_E_PATHLENCONST, "A path length constraint in the certification chain has been violated."},
    {sec::CERT_E_MALFORMED,
     "A certificate is missing or has an empty value for an important field, such as a subject or issuer name."},
    {sec::CERT_E_UNTRUSTEDROOT,
     "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
     "provider."},
    {sec::CERT_E_CHAINING, "A certificate chain could not be built to a trusted root authority."},
    {sec::TRUST_E_FAIL, "Generic trust failure."},
    {sec::CERT_E_REVOKED, "A certificate was explicitly revoked by its issuer."},
    {sec::CERT_E_CN_NO_MATCH, "The certificate's CN name does not match the passed value."},
    {sec::CERT_E_WRONG_USAGE, "The certificate is not valid for the requested usage."},
    {sec::TRUST_E_CERT_SIGNATURE, "The signature of the certificate cannot be verified."},
    {sec::CRYPT_E_REVOKED, "The certificate is revoked."},
    {sec::CRYPT_E_NO_REVOCATION_CHECK, "The revocation function was unable to check revocation for the certificate."},
    {sec::CRYPT_E_REVOCATION_OFFLINE,
     "The revocation function was unable to check revocation because the revocation server was offline."},
};

// Searches from AFirst up to, but not including, ALast. The first match wins if a code occurs
// twice, and null means that the code is not in the table.
const char* Find(const TextEntry* AFirst, const TextEntry* ALast, int ACode) {
    for (const TextEntry* entry = AFirst; entry != ALast; ++entry)
        if (entry->Code == ACode) return entry->Text;
    return nullptr;
}

// Returns an empty string when no text is known. Negative numbers and those from 0x10000 up are
// looked up in the table only; 110, for example, has no status text and goes on to the system's
// error texts.
std::string SystemText(int ACode) {
    if (const char* text = Find(std::begin(kSystemTexts), std::end(kSystemTexts), ACode)) return text;
    // Positive numbers below the status range are system error codes (errno / Winsock).
    if (ACode > 0 && ACode < 0x10000) {
        std::string text = GetSystemErrorText(ACode);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. Such a text says nothing about the error, so the code counts as not found
        // and the caller's fallback gets its turn.
        if (text.rfind("Unknown error", 0) != 0) return text;
    }
    return {};
}

// Removes blanks and control characters from both ends and full stops from the end. " Not found.
// \r\n" first loses its tail, giving " Not found", and then its leading blank. The cut to 512
// bytes comes first, so that blanks or stops it leaves at the end are trimmed as well.
std::string CleanUp(std::string AText) {
    if (AText.size() > 512) AText.resize(512);
    while (!AText.empty()) {
        // Where char is signed, bytes above 127 are negative and would compare as less than a
        // blank; without the cast, non-ASCII letters at the end would be stripped.
        const unsigned char last = static_cast<unsigned char>(AText.back());
        if (last <= ' ' || last == '.')
            AText.pop_back();
        else
            break;
    }
    // A leading full stop is kept. If the loop above removed everything, first stays 0 and the
    // result is an empty string.
    std::size_t first = 0;
    while (first < AText.size() && static_cast<unsigned char>(AText[first]) <= ' ') ++first;
    return AText.substr(first);
}

}  // namespace

// AFound is set on each path and tells a known text from the hexadecimal message, which would
// otherwise look like a normal result. A text that CleanUp reduces to nothing counts as not found.
std::string GetSspiErrorText(int ACode, bool& AFound) {
    if (const char* text = Find(std::begin(kOwnTexts), std::end(kOwnTexts), ACode)) {
        AFound = true;
        return text;
    }
    std::string text = CleanUp(SystemText(ACode));
    AFound = !text.empty();
    if (text.empty()) {
        char buffer[64];
        // The cast matches %x and shows a negative status in its usual 32-bit form. The message
        // needs at most 40 bytes: 31 for the words, 8 digits and the terminator.
        std::snprintf(buffer, sizeof buffer, "The unknown error was occured: %x", static_cast<unsigned>(ACode));
        text = buffer;
    }
    return text;
}

std::string GetSspiErrorText(int ACode) {
    bool found = false;
    return GetSspiErrorText(ACode, found);
}

void RaiseSspiError(int ACode, int AFallback) {
    bool found = false;
    std::string text = GetSspiErrorText(ACode, found);
    // The fallback changes only the text; the exception still carries ACode, so a handler can test
    // the original status. If the fallback is unknown too, the message shows the fallback's
    // number, not that of ACode.
    if (!found) text = GetSspiErrorText(AFallback);
    throw EqnSSPIError(text, ACode);
}

// Returns only for statuses with a state of their own. Others raise even when they are not
// failures by name, such as SEC_I_INCOMPLETE_CREDENTIALS.
TqnTlsState CheckTlsStatus(int AStatus, int AFallback) {
    switch (AStatus) {
        case sec::SEC_E_OK: return tsReady;
        case sec::SEC_I_CONTINUE_NEEDED: return tsContinue;
        case sec::SEC_I_COMPLETE_NEEDED: return tsShutdownToken;
        case sec::SEC_I_CONTEXT_EXPIRED: return tsClosed;
        case sec::SEC_I_RENEGOTIATE: return tsRenegotiate;
        // An error by name, but it means that the record has not fully arrived, so it is returned
        // as a state instead of ending the connection with an exception.
        case sec::SEC_E_INCOMPLETE_MESSAGE: return tsIncompleteRecord;
        // RaiseSspiError leaves only by an exception, so this branch needs no return value.
        default: RaiseSspiError(AStatus, AFallback);
    }
}

// When ACondition is false the status is not looked at: even a failure code gives tsReady and
// raises nothing.
TqnTlsState CheckTlsStatus(bool ACondition, int AStatus, int AFallback) {
    return ACondition ? CheckTlsStatus(AStatus, AFallback) : tsReady;
}

}  // namespace qn
