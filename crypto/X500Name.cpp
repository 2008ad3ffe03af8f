/*
 * Turns X.500 text into a list of names with typed UTF-8 values, and that list into an OpenSSL
 * X509_NAME. The parser moves one position through the text, and each attribute passes key lookup,
 * unquoting or trimming, conversion and the choice of a string type before it is stored.
 * CertStrToName then adds the attributes in text order. The parser reports failure only by its
 * return value; CertStrToName sets the last error as well.
 */
#include "crypto/X500Name.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

#include <openssl/err.h>

#include "crypto/CryptApi.h"
#include "platform/CodePage.h"
#include "platform/SystemError.h"

namespace qn {
namespace {

struct TqnX500Key {
    const char* Name;
    const char* Oid;
};

constexpr const char* kEmailOid = "1.2.840.113549.1.9.1";
constexpr const char* kCountryOid = "2.5.4.6";
constexpr const char* kDomainComponentOid = "0.9.2342.19200300.100.1.25";

// Several names may share an identifier, as S and ST do. The search ignores case, so a new name
// must differ from the others in more than case.
constexpr TqnX500Key kKeys[] = {
    {"CN", "2.5.4.3"},
    {"L", "2.5.4.7"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"E", kEmailOid},
    {"Email", kEmailOid},
    {"C", kCountryOid},
    {"S", "2.5.4.8"},
    {"ST", "2.5.4.8"},
    {"STREET", "2.5.4.9"},
    {"T", "2.5.4.12"},
    {"Title", "2.5.4.12"},
    {"G", "2.5.4.42"},
    {"GivenName", "2.5.4.42"},
    {"I", "2.5.4.43"},
    {"Initials", "2.5.4.43"},
    {"SN", "2.5.4.4"},
    {"DC", kDomainComponentOid},
    {"SERIALNUMBER", "2.5.4.5"},
    {"PostalCode", "2.5.4.17"},
    {"Description", "2.5.4.13"},
    {"POBox", "2.5.4.18"},
    {"Phone", "2.5.4.20"},
    {"X21Address", "2.5.4.24"},
    {"dnQualifier", "2.5.4.46"},
    {"UnstructuredName", "1.2.840.113549.1.9.2"},
    {"UnstructuredAddress", "1.2.840.113549.1.9.8"},
};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }
bool IsRdnSeparator(char c) { return c == ',' || c == ';' || c == '\r' || c == '\n'; }
// '+' ends a value like the others but is kept out of IsRdnSeparator because it does not end the
// name.
bool IsSeparator(char c) { return IsRdnSeparator(c) || c == '+'; }

std::string_view Trim(std::string_view AText) {
    while (!AText.empty() && IsSpace(AText.front())) AText.remove_prefix(1);
    while (!AText.empty() && IsSpace(AText.back())) AText.remove_suffix(1);
    return AText;
}

bool IsDottedOid(std::string_view AText) {
    // digits separated by single dots, at least two arcs
    if (AText.empty() || AText.front() == '.' || AText.back() == '.') return false;
    int dots = 0;
    for (size_t i = 0; i < AText.size(); ++i) {
        if (AText[i] == '.') {
            // Reading one character ahead stays in range, since a text ending in a dot was refused
            // above.
            if (AText[i + 1] == '.') return false;
            ++dots;
        } else if (!std::isdigit(static_cast<unsigned char>(AText[i]))) {
            return false;
        }
    }
    return dots >= 1;
}

bool KeyToOid(std::string_view AKey, std::string& AOid) {
    if (AKey.size() > 4 && strncasecmp(AKey.data(), "OID.", 4) == 0) AKey.remove_prefix(4);
    if (IsDottedOid(AKey)) {
        AOid = AKey;
        return true;
    }
    for (const auto& key : kKeys) {
        // The lengths must match first: AKey is a view without a terminator, and comparing only
        // its length would let "Ti" match "Title".
        if (std::strlen(key.Name) == AKey.size() && strncasecmp(key.Name, AKey.data(), AKey.size()) == 0) {
            AOid = key.Oid;
            return true;
        }
    }
    return false;
}

bool IsPrintable(std::string_view AText) {
    return std::all_of(AText.begin(), AText.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    });
}

bool IsAscii(std::string_view AText) {
    return std::all_of(AText.begin(), AText.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Value types as the usual readers choose them: IA5 for mail addresses and domain parts,
// PrintableString when the characters allow it, UTF-8 otherwise.
bool ChooseType(TqnX500Attribute& AAttribute) {
    if (AAttribute.Oid == kEmailOid || AAttribute.Oid == kDomainComponentOid) {
        AAttribute.StringType = V_ASN1_IA5STRING;
        // IA5 strings hold only 7-bit characters, so there is no fallback to UTF-8 for these two
        // attributes.
        return IsAscii(AAttribute.Value);
    }
    // An empty value passes this test too and becomes a PrintableString.
    if (IsPrintable(AAttribute.Value)) {
        AAttribute.StringType = V_ASN1_PRINTABLESTRING;
        return true;
    }
    // A country must be a PrintableString, so one with other characters is refused rather than
    // stored as UTF-8.
    if (AAttribute.Oid == kCountryOid) return false;
    AAttribute.StringType = V_ASN1_UTF8STRING;
    return true;
}

std::string AnsiToUtf8(std::string_view AText) {
    if (IsAscii(AText)) return std::string(AText);
    return WideToCodePage(AnsiToWide(AText), CP_UTF8);
}

}  // namespace

bool ParseX500String(std::string_view AText, std::vector<TqnX500Rdn>& ARdns) {
    ARdns.clear();
    if (Trim(AText).empty()) return true;
    // Parsing fills a local list with one open name at its back; ARdns stays empty unless the
    // whole text is read.
    std::vector<TqnX500Rdn> rdns(1);
    size_t pos = 0;
    const size_t n = AText.size();
    for (;;) {
        // key
        size_t eq = AText.find('=', pos);
        if (eq == std::string_view::npos) return false;
        std::string_view key = Trim(AText.substr(pos, eq - pos));
        // A separator inside the key means the piece before it had no '='. In "CN=a,b,O=c" the
        // second key reads as "b,O" and is refused.
        if (key.empty() || std::any_of(key.begin(), key.end(), IsSeparator)) return false;
        TqnX500Attribute attribute;
        if (!KeyToOid(key, attribute.Oid)) return false;
        // value
        pos = eq + 1;
        while (pos < n && IsSpace(AText[pos])) ++pos;
        std::string value;
        if (pos < n && AText[pos] == '"') {
            ++pos;
            for (;;) {
                if (pos >= n) return false;  // unterminated quote
                if (AText[pos] == '"') {
                    // The doubled quote is tested before the closing one: "Org ""X""" in quotes on
                    // both ends yields Org "X", with the last single quote ending the value.
                    if (pos + 1 < n && AText[pos + 1] == '"') {
                        value += '"';
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                value += AText[pos++];
            }
            while (pos < n && IsSpace(AText[pos])) ++pos;
            // Only blanks may stand between the closing quote and a separator or the end, so "a"b
            // is refused.
            if (pos < n && !IsSeparator(AText[pos])) return false;
        } else {
            size_t end = pos;
            while (end < n && !IsSeparator(AText[end])) ++end;
            // Blanks inside the value stay, and so does a further '=': CN=a=b gives the value a=b.
            value = Trim(AText.substr(pos, end - pos));
            pos = end;
        }
        // Conversion comes first because the type is chosen from the UTF-8 bytes that will be
        // stored.
        attribute.Value = AnsiToUtf8(value);
        if (!ChooseType(attribute)) return false;
        rdns.back().push_back(std::move(attribute));
        if (pos >= n) break;
        // separator: a line break pair counts once
        const char separator = AText[pos++];
        if (separator == '\r' && pos < n && AText[pos] == '\n') ++pos;
        // After '+' the next attribute joins the open name: CN=a+O=b,C=US gives two names, the
        // first with two attributes.
        if (separator != '+') rdns.emplace_back();
        if (Trim(AText.substr(pos)).empty()) return false;  // a separator needs a name after it
    }
    ARdns = std::move(rdns);
    return true;
}

X509NamePtr CertStrToName(std::string_view AText) {
    EnsureCryptLoaded();
    std::vector<TqnX500Rdn> rdns;
    if (!ParseX500String(AText, rdns)) {
        SetLastErrorCode(crypt::CRYPT_E_INVALID_X500_STRING);
        return nullptr;
    }
    X509NamePtr name(X509_NAME_new());
    if (!name) {
        SetLastCryptErrorFromOpenSsl(crypt::NTE_NO_MEMORY);
        return nullptr;
    }
    for (const auto& rdn : rdns) {
        bool first = true;
        for (const auto& attribute : rdn) {
            // The 1 restricts OpenSSL to dotted identifiers. IsDottedOid checks only the shape, so
            // 9.9 gets this far and fails here, as a first arc above 2 is invalid.
            Asn1ObjectPtr oid(OBJ_txt2obj(attribute.Oid.c_str(), 1));
            // A new set starts each name; the further attributes of a name join its set.
            if (!oid || X509_NAME_add_entry_by_OBJ(name.get(), oid.get(), attribute.StringType,
                                                   reinterpret_cast<const unsigned char*>(attribute.Value.data()),
                                                   static_cast<int>(attribute.Value.size()), -1,
                                                   first ? 0 : -1) != 1) {
                // Clearing the queue keeps a later OpenSSL call on this thread from finding this
                // error; the caller gets the same code as for unreadable text.
                ERR_clear_error();
                SetLastErrorCode(crypt::CRYPT_E_INVALID_X500_STRING);
                return nullptr;
            }
            first = false;
        }
    }
    return name;
}

}  // namespace qn
