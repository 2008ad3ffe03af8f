#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Certificate.h"
#include "crypto/CertificateStore.h"

namespace qn {

// A self-signed server certificate that outlives the run, so that a client told to trust it
// ("accept always") keeps trusting it after a restart. Its key is the key container
// "qnsmtpd-<host name>" of the store's provider (one file of mode 0600 per host name in the key
// folder), the certificate a PEM file beside it. Its subject is the sample's; its alternative
// names are the host, localhost, 127.0.0.1 and ::1. It is valid for 365 days, and is made anew when fewer than cRenewDays are left, when it no
// longer names the host, or when it does not belong to the key.
struct TqnKeptCertificate {
    static constexpr int cValidDays = 365;
    static constexpr int cRenewDays = 30;

    std::unique_ptr<TqnCertificate> Certificate;
    std::string CertificateFile;
    std::vector<std::string> Names;  // the subject-alternative names it was made with
    bool Made = false;               // made at this call; false: the kept one serves again
};

// The kept certificate of AHostName, made when there is none to reuse. AStore gives the
// provider, provider type, key type, key length and signature algorithm; its KeyName, validity
// and alternative names are set here. Raises EqnException "Cannot write the key folder
// <folder>: <reason>" when the folder cannot be made or written, whether or not a new
// certificate was needed. Not thread-safe (the store has no lock): the caller serialises.
TqnKeptCertificate ObtainKeptCertificate(TqnCertificateStore& AStore, const std::string& AHostName);

// Removes from AFolder the key containers that the temporary certificates of earlier runs left
// (named by a braced GUID, last written before ABefore); the kept containers stay. Returns how
// many went; never raises.
int RemoveTemporaryKeys(const std::filesystem::path& AFolder, std::filesystem::file_time_type ABefore);

// "AB:CD:...": the SHA-256 digest of the certificate's DER form, as browsers and mail clients
// show it.
std::string Sha256Fingerprint(const TqnCertificate& ACertificate);

// The end of the certificate's validity, "2028-01-31 12:00 UTC".
std::string ValidUntilText(const TqnCertificate& ACertificate);

}  // namespace qn
