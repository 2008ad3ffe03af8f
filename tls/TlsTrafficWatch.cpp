#include "tls/TlsTrafficWatch.h"

#include <cstring>
#include <string_view>

#include <openssl/crypto.h>

namespace qn {

namespace {

constexpr std::string_view kClientLabel = "CLIENT_TRAFFIC_SECRET_0 ";
constexpr std::string_view kServerLabel = "SERVER_TRAFFIC_SECRET_0 ";
constexpr std::size_t kRandomSize = 32;

int HexDigit(char AChar) {
    if (AChar >= '0' && AChar <= '9') return AChar - '0';
    if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
    if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
    return -1;
}

// Decodes the hex text into ADest; false unless it is exactly whole bytes that fit.
bool DecodeHex(std::string_view AText, std::uint8_t* ADest, std::size_t ARoom, std::size_t& ASize) {
    if (AText.size() % 2 != 0 || AText.size() / 2 > ARoom) return false;
    for (std::size_t i = 0; i < AText.size(); i += 2) {
        const int high = HexDigit(AText[i]);
        const int low = HexDigit(AText[i + 1]);
        if (high < 0 || low < 0) return false;
        ADest[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    ASize = AText.size() / 2;
    return true;
}

}  // namespace

TqnTlsTrafficWatch::~TqnTlsTrafficWatch() {
    OPENSSL_cleanse(FClientSecret.data(), FClientSecret.size());
    OPENSSL_cleanse(FServerSecret.data(), FServerSecret.size());
}

void TqnTlsTrafficWatch::OnKeyLogLine(const SSL* ASsl, const char* ALine) {
    const std::string_view line(ALine);
    const bool client = line.starts_with(kClientLabel);
    if (!client && !line.starts_with(kServerLabel)) return;
    const std::string_view rest = line.substr(kClientLabel.size());
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return;
    std::uint8_t random[kRandomSize];
    std::uint8_t ours[kRandomSize];
    std::size_t randomSize = 0;
    if (!DecodeHex(rest.substr(0, space), random, sizeof random, randomSize) || randomSize != kRandomSize ||
        SSL_get_client_random(ASsl, ours, sizeof ours) != kRandomSize || std::memcmp(random, ours, kRandomSize) != 0)
        return;
    std::array<std::uint8_t, kMaxSecret>& secret = client ? FClientSecret : FServerSecret;
    std::size_t& size = client ? FClientSize : FServerSize;
    std::size_t decoded = 0;
    if (!DecodeHex(rest.substr(space + 1), secret.data(), secret.size(), decoded)) {
        OPENSSL_cleanse(secret.data(), secret.size());
        FStale = true;
        return;
    }
    // A second secret of the same kind would be a new handshake: the counts no longer apply.
    if (size != 0) FStale = true;
    size = decoded;
}

void TqnTlsTrafficWatch::OnMessage(bool AWrite, int AContentType, const void* ABytes, std::size_t ALength) {
    if (AContentType == SSL3_RT_HEADER) {
        if (AWrite && FWriteApplication) ++FWriteRecords;
        if (!AWrite && FReadApplication) ++FReadRecords;
        return;
    }
    if (AContentType != SSL3_RT_HANDSHAKE || ALength == 0) return;
    const int type = *static_cast<const std::uint8_t*>(ABytes);
    bool& application = AWrite ? FWriteApplication : FReadApplication;
    if (!application) {
        // The notification comes once the Finished message has gone out or come in, after its
        // record: the records from the next one on are under the application keys.
        if (type == SSL3_MT_FINISHED) application = true;
        return;
    }
    // Tickets go out under the application keys and change nothing else; any other message
    // after Finished (a key update, a post-handshake authentication) changes keys or state.
    if (!(AWrite && type == SSL3_MT_NEWSESSION_TICKET)) FStale = true;
}

}  // namespace qn
