#include "app/web/MessageId.h"

#include <algorithm>
#include <cctype>

namespace qn::web {

namespace {

constexpr const char* kRelayBox = "~relay";
constexpr std::size_t kMaxBox = 255;
constexpr std::size_t kMaxDigits = 20;

bool IsPlainBoxChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '+' || c == '-' || c == '.';
}

bool IsPlainBox(const std::string& AName) {
    return !AName.empty() && AName.size() <= kMaxBox && AName.front() != '.' &&
           std::all_of(AName.begin(), AName.end(), IsPlainBoxChar);
}

bool AllDigits(const std::string& AText) {
    return std::all_of(AText.begin(), AText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string BoxToken(const TqnMessageKey& AKey) {
    if (AKey.Relay) return kRelayBox;
    if (IsPlainBox(AKey.Mailbox)) return AKey.Mailbox;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token = "~x";
    for (const unsigned char c : AKey.Mailbox) {
        token += kHex[c >> 4];
        token += kHex[c & 15];
    }
    return token;
}

std::string FormatMessageId(const TqnMessageKey& AKey) { return BoxToken(AKey) + "." + AKey.Digits; }

std::optional<TqnMessageKey> ParseMessageId(const std::string& AId) {
    const auto dot = AId.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    TqnMessageKey key;
    key.Digits = AId.substr(dot + 1);
    if (key.Digits.size() < 8 || key.Digits.size() > kMaxDigits || !AllDigits(key.Digits)) return std::nullopt;
    const std::string box = AId.substr(0, dot);
    if (box == kRelayBox) {
        key.Relay = true;
        return key;
    }
    if (box.starts_with("~x")) {
        const std::string hex = box.substr(2);
        if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kMaxBox) return std::nullopt;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int high = HexValue(hex[i]);
            const int low = HexValue(hex[i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            key.Mailbox += static_cast<char>(high * 16 + low);
        }
        // One spelling per mailbox: a name that has the plain form never comes as hex.
        if (IsPlainBox(key.Mailbox)) return std::nullopt;
        return key;
    }
    if (!IsPlainBox(box)) return std::nullopt;
    key.Mailbox = box;
    return key;
}

bool IsMessageFileName(const std::string& AName, std::string& ADigits) {
    if (AName.size() < 4 + 8 + 4 || !AName.starts_with("MAIL") || !AName.ends_with(".MSG")) return false;
    std::string digits = AName.substr(4, AName.size() - 8);
    if (digits.size() > kMaxDigits || !AllDigits(digits)) return false;
    ADigits = std::move(digits);
    return true;
}

}  // namespace qn::web
