#include "tls/TlsFlags.h"

#include <openssl/ssl.h>

namespace qn {

std::uint32_t TlsFlagsToProtocolBits(TqnTlsFlags AFlags, bool AServer) {
    std::uint32_t bits = 0;
    // Server bits; the client bit of each version is the next one up.
    if (AFlags.Contains(TqnTlsFlag::tfUseSSL2) && !AFlags.Contains(TqnTlsFlag::tfUseTLS12)) bits |= 0x4;
    if (AFlags.Contains(TqnTlsFlag::tfUseSSL3)) bits |= 0x10;
    if (AFlags.Contains(TqnTlsFlag::tfUseTLS)) bits |= 0x40;
    if (AFlags.Contains(TqnTlsFlag::tfUseTLS11)) bits |= 0x100;
    if (AFlags.Contains(TqnTlsFlag::tfUseTLS12)) bits |= 0x400;
    return AServer ? bits : bits << 1;
}

TqnTlsProtocolRange TlsFlagsToProtocolRange(TqnTlsFlags AFlags, bool AServer) {
    TqnTlsProtocolRange range;
    std::uint32_t bits = TlsFlagsToProtocolBits(AFlags, AServer);
    if (bits == 0) return range;  // the library's default set
    if (!AServer) bits >>= 1;
    // TLS 1.3 has no bit of its own; it joins the range only beside other versions.
    if (AFlags.Contains(TqnTlsFlag::tfUseTLS13)) bits |= 0x1000;

    struct Version {
        std::uint32_t Bit;
        int Number;
        std::uint64_t NoOption;
    };
    // SSL 2 does not exist in this TLS library.
    const Version versions[] = {
        {0x10, SSL3_VERSION, SSL_OP_NO_SSLv3},
        {0x40, TLS1_VERSION, SSL_OP_NO_TLSv1},
        {0x100, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
        {0x400, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
        {0x1000, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3},
    };
    int first = -1, last = -1;
    for (int i = 0; i < 5; ++i) {
        if ((bits & versions[i].Bit) != 0) {
            if (first < 0) first = i;
            last = i;
        }
    }
    if (first < 0) {
        // Only versions the library cannot speak: leave nothing enabled.
        range.MinVersion = range.MaxVersion = TLS1_3_VERSION;
        range.NoOptions = SSL_OP_NO_TLSv1_3;
        return range;
    }
    range.MinVersion = versions[first].Number;
    range.MaxVersion = versions[last].Number;
    for (int i = first + 1; i < last; ++i)
        if ((bits & versions[i].Bit) == 0) range.NoOptions |= versions[i].NoOption;
    return range;
}

}  // namespace qn
