#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/OpenSslTypes.h"

namespace qn {

// One attribute of a distinguished name as read from an X.500 string.
struct TqnX500Attribute {
    std::string Oid;    // dotted identifier
    std::string Value;  // UTF-8
    int StringType = 0; // V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING or V_ASN1_IA5STRING

    friend bool operator==(const TqnX500Attribute&, const TqnX500Attribute&) = default;
};
// A relative distinguished name: one or more attributes joined by '+'.
using TqnX500Rdn = std::vector<TqnX500Attribute>;

// Reads "CN=Name, O=\"Org, Inc\"; E=a@b.c" (8-bit text in the system code page): keys are
// X.500 names (CN, O, OU, L, S/ST, C, E/Email, DC, ...) or dotted identifiers with or
// without an "OID." prefix; ',', ';' and line breaks separate names, '+' joins attributes of
// one name; a value in double quotes may hold separators, a doubled quote stands for one.
// Returns false for a malformed string.
bool ParseX500String(std::string_view AText, std::vector<TqnX500Rdn>& ARdns);

// The X.509 name for an X.500 string; null with the last error CRYPT_E_INVALID_X500_STRING
// when the string cannot be read.
X509NamePtr CertStrToName(std::string_view AText);

}  // namespace qn
