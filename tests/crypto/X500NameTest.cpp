/*
 * Checks how a text such as "CN=a, O=b" is read into a list of names, each a group of attributes,
 * and how it becomes an OpenSSL X509_NAME. ParseX500String is tested for its values and string
 * types, CertStrToName for the encoded result and the error code it leaves. Malformed strings go
 * through both, as the two must refuse the same input.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "crypto/CryptApi.h"
#include "crypto/X500Name.h"
#include "platform/SystemError.h"

namespace qn {
namespace {

// "oid=value" per attribute, '+' inside a name, ',' between names.
std::string Render(const std::vector<TqnX500Rdn>& ARdns) {
    std::string text;
    for (const auto& rdn : ARdns) {
        if (!text.empty()) text += ',';
        for (size_t i = 0; i < rdn.size(); ++i) text += (i ? "+" : "") + rdn[i].Oid + "=" + rdn[i].Value;
    }
    return text;
}

TEST(X500NameTest, ReadsSubjectStrings) {
    struct Case {
        const char* Input;
        const char* Expected;
    };
    // Comma, semicolon and line breaks all separate names. Outer spaces are dropped unless quoted,
    // a doubled quote stands for one, and the first equals sign alone splits, so "CN=a=b" has the
    // value "a=b". Empty or blank text is valid and gives no names.
    const Case cases[] = {
        {"CN=Name", "2.5.4.3=Name"},
        {"  CN = Name With Spaces , O=Org ", "2.5.4.3=Name With Spaces,2.5.4.10=Org"},
        {"CN=a;O=b", "2.5.4.3=a,2.5.4.10=b"},
        {"CN=a\r\nO=b\nOU=c", "2.5.4.3=a,2.5.4.10=b,2.5.4.11=c"},
        {"cn=x, e=x@y.test, Email=z@y.test", "2.5.4.3=x,1.2.840.113549.1.9.1=x@y.test,1.2.840.113549.1.9.1=z@y.test"},
        {"C=DE, S=Bavaria, L=Munich, STREET=Main 1, T=Boss, G=Jo, SN=Doe, DC=example",
         "2.5.4.6=DE,2.5.4.8=Bavaria,2.5.4.7=Munich,2.5.4.9=Main 1,2.5.4.12=Boss,2.5.4.42=Jo,2.5.4.4=Doe,"
         "0.9.2342.19200300.100.1.25=example"},
        {"CN=\"Doe, John\", O=\"Say \"\"hi\"\"\"", "2.5.4.3=Doe, John,2.5.4.10=Say \"hi\""},
        {"CN=\" padded \" ; O=x", "2.5.4.3= padded ,2.5.4.10=x"},
        {"CN=a+OU=b, O=c", "2.5.4.3=a+2.5.4.11=b,2.5.4.10=c"},
        {"OID.2.5.4.3=x, 2.5.4.10=y", "2.5.4.3=x,2.5.4.10=y"},
        {"CN=a=b", "2.5.4.3=a=b"},
        {"CN=", "2.5.4.3="},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        std::vector<TqnX500Rdn> rdns;
        ASSERT_TRUE(ParseX500String(c.Input, rdns)) << c.Input;
        EXPECT_EQ(Render(rdns), c.Expected) << c.Input;
    }
}

TEST(X500NameTest, RefusesMalformedStrings) {
    // A separator must be followed by another attribute, so "CN=a," fails although "" passes. The
    // last two fail because e-mail and country values cannot hold characters beyond ASCII.
    for (const char* input : {"XX=unknown", "CN", "=x", "CN=a,", "CN=a,,O=b", "CN=\"unterminated",
                              "CN=\"a\" junk", "OID.=x", "1..2=x", "E=caf\xE9@example.test", "C=\xC4X"}) {
        std::vector<TqnX500Rdn> rdns;
        EXPECT_FALSE(ParseX500String(input, rdns)) << input;
        // Clears the code left by the previous input, so the value checked below must come from
        // this call.
        SetLastErrorCode(0);
        EXPECT_FALSE(CertStrToName(input)) << input;
        EXPECT_EQ(GetLastErrorCode(), crypt::CRYPT_E_INVALID_X500_STRING) << input;
    }
}

TEST(X500NameTest, ValueTypesAndEncodedName) {
    // 8-bit text is in the system code page (Windows-1252 by default): 0xFC is u-umlaut.
    std::vector<TqnX500Rdn> rdns;
    ASSERT_TRUE(ParseX500String("CN=J\xFCrgen+OU=Unit, O=Plain Org, E=a@b.test", rdns));
    ASSERT_EQ(rdns.size(), 3u);
    EXPECT_EQ(rdns[0][0].Value, "J\xC3\xBCrgen");
    // PrintableString has neither the umlaut nor the at sign: the first value needs UTF-8 and the
    // e-mail address IA5String.
    EXPECT_EQ(rdns[0][0].StringType, V_ASN1_UTF8STRING);
    EXPECT_EQ(rdns[1][0].StringType, V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(rdns[2][0].StringType, V_ASN1_IA5STRING);

    X509NamePtr name = CertStrToName("CN=J\xFCrgen+OU=Unit, O=Plain Org, E=a@b.test");
    ASSERT_TRUE(name);
    // OpenSSL counts attributes, not names: 2 + 1 + 1 gives 4 where the parser gave three groups.
    ASSERT_EQ(X509_NAME_entry_count(name.get()), 4);
    // the first two attributes share one name, the others have one each
    EXPECT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(name.get(), 0)), X509_NAME_ENTRY_set(X509_NAME_get_entry(name.get(), 1)));
    EXPECT_NE(X509_NAME_ENTRY_set(X509_NAME_get_entry(name.get(), 1)), X509_NAME_ENTRY_set(X509_NAME_get_entry(name.get(), 2)));
    char text[256];
    X509_NAME_oneline(name.get(), text, sizeof text);
    EXPECT_STREQ(text, "/CN=J\\xC3\\xBCrgen+OU=Unit/O=Plain Org/emailAddress=a@b.test");

    X509NamePtr empty = CertStrToName("");
    // An empty name is an object with no entries, which keeps it apart from the null returned on
    // failure.
    ASSERT_TRUE(empty);
    EXPECT_EQ(X509_NAME_entry_count(empty.get()), 0);
}

}  // namespace
}  // namespace qn
