/*
 * Pins down how status codes become texts, exceptions and TLS states, and how sets of protocol
 * flags become bit masks and version ranges. The text lookup is checked first, and the raising
 * test then meets such texts again through EqnSSPIError. Tables pair each input with its expected
 * result, and a failing row prints its code or flag bits.
 */
#include <gtest/gtest.h>

#include "tls/SspiError.h"
#include "tls/TlsFlags.h"

#include <openssl/ssl.h>

namespace qn {
namespace {

TEST(SspiError, OwnCodesHaveTheirTexts) {
    // The gaps in the numbering matter: -7 has no text, and the next test relies on that.
    const std::pair<int, const char*> cases[] = {
        {-1, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
        {-2, "Could not get security initialization routine"},
        {-3, "Could not initialize the security package"},
        {-4, "AcquireCredentials failed"},
        {-5, "None of needed security package was found"},
        {-6, "Could not query package information"},
        {-9, "Error querying local certificate"},
        {-11, "Error occured when authenticating server credentials"},
        {-12, "Not supported"},
        {20, "Out of memory"},
    };
    for (auto [code, text] : cases) {
        bool found = false;
        EXPECT_EQ(GetSspiErrorText(code, found), text) << code;
        EXPECT_TRUE(found) << code;
    }
}

TEST(SspiError, SystemTextsLoseTheirFinalPeriodAndUnknownCodesSayHex) {
    bool found = false;
    EXPECT_EQ(GetSspiErrorText(0, found), "The operation completed successfully");
    EXPECT_TRUE(found);
    // Only the period at the very end goes; the one after "incomplete" and its two spaces stay.
    EXPECT_EQ(GetSspiErrorText(sec::SEC_E_INCOMPLETE_MESSAGE),
              "The supplied message is incomplete.  The signature was not verified");
    EXPECT_EQ(GetSspiErrorText(static_cast<int>(0x8012ABCDu), found), "The unknown error was occured: 8012abcd");
    EXPECT_FALSE(found);
    // A negative code without a text is shown as its 32-bit two's complement: 2^32 - 7 is
    // fffffff9.
    EXPECT_EQ(GetSspiErrorText(-7, found), "The unknown error was occured: fffffff9");
    EXPECT_FALSE(found);
}

TEST(SspiError, RaiseKeepsTheCodeAndFallsBackForTheText) {
    try {
        // This code has no text, so the message comes from the second argument while ErrorNumber
        // still gives the first.
        RaiseSspiError(static_cast<int>(0x8012ABCDu), cSspiAcquireCredentialsError);
        // Reached only when nothing was thrown; without it a call that simply returned would pass.
        FAIL();
    } catch (const EqnSSPIError& e) {
        EXPECT_STREQ(e.what(), "AcquireCredentials failed");
        EXPECT_EQ(e.ErrorNumber(), static_cast<int>(0x8012ABCDu));
    }
    try {
        // Here the code has a text of its own, which wins over the fallback.
        RaiseSspiError(sec::SEC_E_INVALID_TOKEN, cSspiAcquireCredentialsError);
        FAIL();
    } catch (const EqnSSPIError& e) {
        EXPECT_STREQ(e.what(), "The token supplied to the function is invalid");
        EXPECT_EQ(e.ErrorNumber(), sec::SEC_E_INVALID_TOKEN);
    }
}

TEST(SspiError, StatusMapsToStateOrRaises) {
    // Held unsigned because 0x80090318 is too large for a positive int; the cast at the call turns
    // it negative.
    const std::pair<std::uint32_t, TqnTlsState> cases[] = {
        {0, tsReady},
        {0x00090312, tsContinue},
        {0x00090313, tsShutdownToken},
        {0x00090317, tsClosed},
        {0x00090321, tsRenegotiate},
        {0x80090318, tsIncompleteRecord},
    };
    for (auto [status, state] : cases) EXPECT_EQ(CheckTlsStatus(static_cast<int>(status), -4), state) << status;
    try {
        CheckTlsStatus(sec::SEC_E_INVALID_TOKEN, -4);
        FAIL();
    } catch (const EqnSSPIError& e) {
        EXPECT_EQ(e.ErrorNumber(), sec::SEC_E_INVALID_TOKEN);
    }
    // With false in front, the same failing code gives tsReady instead of an exception.
    EXPECT_EQ(CheckTlsStatus(false, sec::SEC_E_INVALID_TOKEN, -4), tsReady);
}

TEST(TlsFlags, ProtocolBitsTable) {
    using F = TqnTlsFlag;
    struct Case {
        TqnTlsFlags Flags;
        std::uint32_t Server, Client;
    };
    // The client's bit is twice the server's. The default set adds up to 0x40 + 0x100 + 0x400 =
    // 0x540 for a server. SSL 2 drops out once TLS 1.2 is asked for with it.
    const Case cases[] = {
        {cDefaultTlsFlags, 0x540, 0xA80},
        {{F::tfUseSSL2}, 0x4, 0x8},
        {{F::tfUseSSL3}, 0x10, 0x20},
        {{F::tfUseTLS}, 0x40, 0x80},
        {{F::tfUseTLS11}, 0x100, 0x200},
        {{F::tfUseTLS12}, 0x400, 0x800},
        {{F::tfUseSSL2, F::tfUseTLS12}, 0x400, 0x800},
        {{F::tfUseTLS13}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TlsFlagsToProtocolBits(c.Flags, true), c.Server) << int(c.Flags.Bits());
        EXPECT_EQ(TlsFlagsToProtocolBits(c.Flags, false), c.Client) << int(c.Flags.Bits());
    }
    EXPECT_EQ(cDefaultTlsFlags.Bits(), 28);
}

TEST(TlsFlags, ProtocolRangeOfTheLibrary) {
    using F = TqnTlsFlag;
    struct Case {
        TqnTlsFlags Flags;
        int Min, Max;
        std::uint64_t No;
    };
    // A range has only two ends, so a gap inside it needs an option: TLS 1.0 with 1.2 spans both
    // and bars 1.1.
    const Case cases[] = {
        {cDefaultTlsFlags, TLS1_VERSION, TLS1_2_VERSION, 0},
        {{F::tfUseTLS12, F::tfUseTLS13}, TLS1_2_VERSION, TLS1_3_VERSION, 0},
        {{F::tfUseTLS, F::tfUseTLS12}, TLS1_VERSION, TLS1_2_VERSION, SSL_OP_NO_TLSv1_1},
        {{F::tfUseTLS13}, 0, 0, 0},  // library default set
        {{}, 0, 0, 0},
        {{F::tfUseSSL2}, TLS1_3_VERSION, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3},  // nothing left
    };
    for (const auto& c : cases) {
        // Unlike the protocol bits, the range is the same for both sides.
        for (bool server : {true, false}) {
            const TqnTlsProtocolRange range = TlsFlagsToProtocolRange(c.Flags, server);
            EXPECT_EQ(range.MinVersion, c.Min) << int(c.Flags.Bits());
            EXPECT_EQ(range.MaxVersion, c.Max) << int(c.Flags.Bits());
            EXPECT_EQ(range.NoOptions, c.No) << int(c.Flags.Bits());
        }
    }
}

}  // namespace
}  // namespace qn
