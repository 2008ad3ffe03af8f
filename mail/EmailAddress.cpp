/*
 * Splits free-form text into an address and a display name and joins them again. SetFullAddress
 * first scans for the address, then removes it from the text and cleans up the remainder as the
 * name, so the name depends on the address already found. FullAddress goes the other way and
 * escapes the name with backslashes that UnescapeName takes off again. The scan works on single
 * bytes, with a stricter character set when the whole source is ASCII.
 */
#include "mail/EmailAddress.h"

#include <cstring>

#include "mail/IdnTranslator.h"
#include "mail/Utils.h"

namespace qn {

namespace {

constexpr size_t kNone = std::string_view::npos;

// Changes ASCII letters only, so the length stays the same and an offset found in the result also
// fits the original text.
std::string UpperAscii(std::string_view AText) {
    std::string result(AText);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

// Without the cast, bytes from 128 up could be negative where char is signed, and the trimming
// would eat the ends of UTF-8 text.
bool AtOrBelowSpace(char ACh) { return static_cast<unsigned char>(ACh) <= ' '; }

std::string TrimText(std::string_view AText) {
    size_t first = 0;
    size_t last = AText.size();
    while (first < last && AtOrBelowSpace(AText[first])) ++first;
    while (last > first && AtOrBelowSpace(AText[last - 1])) --last;
    return std::string(AText.substr(first, last - first));
}

// Removes the first case-insensitive occurrence of APattern from AText.
std::string RemoveFirstText(std::string_view AText, std::string_view APattern) {
    std::string result(AText);
    if (APattern.empty()) return result;
    const size_t pos = UpperAscii(AText).find(UpperAscii(APattern));
    if (pos != kNone) result.erase(pos, APattern.size());
    return result;
}

}  // namespace

void TqnEmailAddressItem::Assign(const TqnEmailAddressItem& ASource) {
    if (&ASource == this) return;
    FName = ASource.FName;
    FEmail = ASource.FEmail;
}

std::string TqnEmailAddressItem::GetDisplayName() const { return FName.empty() ? FEmail : FName; }

// The constructor calls this, so during construction this version runs even if a descendant
// overrides it.
void TqnEmailAddressItem::InitItem() { FNameDelimiter = " "; }

void TqnEmailAddressItem::Clear() {
    FName.clear();
    FEmail.clear();
}

std::string TqnEmailAddressItem::FullAddress() const {
    if (FName.empty() || FName == FEmail) return FEmail;
    return QuoteName(FName) + FNameDelimiter + "<" + FEmail + ">";
}

void TqnEmailAddressItem::SetFullAddress(std::string_view AValue) {
    FEmail = ExtractEmail(AValue);
    FName = ExtractName(AValue, FEmail);
}

bool TqnEmailAddressItem::IsEmailChar(char ACh, bool ASourceIsAscii) {
    // In a non-ASCII source only the angle brackets end an address, so that bytes of international
    // addresses pass.
    if (!ASourceIsAscii) return ACh != '<' && ACh != '>';
    if ((ACh >= 'a' && ACh <= 'z') || (ACh >= 'A' && ACh <= 'Z') || (ACh >= '0' && ACh <= '9')) return true;
    // strchr also finds the terminating NUL of the list, so a NUL character has to be ruled out
    // first.
    return ACh != '\0' && std::strchr("!#$%&'*+-/=?_{}|~^.@`\"", ACh) != nullptr;
}

std::string TqnEmailAddressItem::ExtractEmail(std::string_view ASource) {
    const bool isAscii = TqnIdnTranslator::IsAscii(ASource);
    const size_t len = ASource.size();
    auto emailChar = [&](size_t i) { return IsEmailChar(ASource[i], isAscii); };
    auto unescaped = [&](size_t i) { return i == 0 || ASource[i - 1] != '\\'; };

    std::string result;
    // Index where the current run of address characters began, or kNone between runs.
    size_t start = kNone;
    bool atSeen = false;
    bool inQuote = false;
    bool inAngle = false;
    bool inComment = false;

    // In "Ann <a@b>" the space ends the run "Ann", which has no at sign and is dropped; the
    // bracket resets start, the run begins again at index 5, and the closing bracket at index 8
    // yields "a@b". In "a@b (Ann)" the space at index 3 ends a run with an at sign, which gives
    // the address.
    for (size_t i = 0; i < len; ++i) {
        const char c = ASource[i];
        // An at sign counts only between two address characters, outside quotes and comments.
        if (c == '@' && !inQuote && !inComment && i > 0 && i + 1 < len && emailChar(i - 1) && emailChar(i + 1))
            atSeen = true;
        if (c == '"' && unescaped(i)) inQuote = !inQuote;
        if (c == '<' && unescaped(i)) {
            start = kNone;
            inAngle = true;
            continue;
        }
        if (inAngle && c == '>' && unescaped(i)) {
            // Empty brackets never set start, so the whole source is taken: "<>" stays "<>".
            result = (start == kNone) ? std::string(ASource) : std::string(ASource.substr(start, i - start));
            start = kNone;
            inAngle = false;
        }
        if (!inQuote && c == '(' && unescaped(i)) inComment = true;
        if (inComment && c == ')' && unescaped(i)) inComment = false;

        // Inside quotes or brackets any character extends the run, even a space.
        if (inQuote || inAngle || emailChar(i)) {
            if (start == kNone) start = i;
        } else {
            if (atSeen && start != kNone) result = std::string(ASource.substr(start, i - start));
            start = kNone;
            atSeen = false;
        }
    }
    // Covers text that ends within a run, such as a bare "a@b" or an unclosed "<a@b"; an address
    // found earlier takes precedence.
    if ((atSeen || inAngle) && start != kNone && result.empty()) result = std::string(ASource.substr(start));
    return result;
}

std::string TqnEmailAddressItem::ExtractName(std::string_view ASource, std::string_view AEmail) {
    // The bracketed form is tried first so that the brackets disappear together with the address.
    const std::string bracketed = "<" + std::string(AEmail) + ">";
    std::string rest;
    if (UpperAscii(ASource).find(UpperAscii(bracketed)) != kNone)
        rest = RemoveFirstText(ASource, bracketed);
    else
        rest = RemoveFirstText(ASource, AEmail);
    // Unescaping comes before trimming because it turns plain double quotes into spaces, which the
    // trim then removes at both ends.
    rest = TrimText(UnescapeName(rest));
    rest = ExtractQuotedString(rest, '\'');
    return ExtractQuotedString(rest, '(', ')');
}

// A backslash makes the next character literal, even a double quote; a backslash at the very end
// is dropped. Plain double quotes become spaces.
std::string TqnEmailAddressItem::UnescapeName(std::string_view AText) {
    std::string result;
    result.reserve(AText.size());
    for (size_t i = 0; i < AText.size(); ++i) {
        const char c = AText[i];
        if (c == '\\') {
            if (i + 1 < AText.size()) result += AText[++i];
        } else if (c == '"') {
            result += ' ';
        } else {
            result += c;
        }
    }
    return result;
}

std::string TqnEmailAddressItem::QuoteName(std::string_view AText) {
    auto special = [](char c) { return c == '"' || c == '(' || c == ')' || c == '\\'; };
    std::string result(AText);
    bool hasSpecial = false;
    for (char c : AText) hasSpecial = hasSpecial || special(c);
    // A name like A(b) becomes A\(b\) before it is quoted.
    if (hasSpecial) {
        std::string escaped;
        escaped.reserve(AText.size() * 2);
        for (char c : AText) {
            if (special(c)) escaped += '\\';
            escaped += c;
        }
        result = GetQuotedString(escaped);
    }
    if (result.find(' ') != std::string::npos) result = GetQuotedString(result);
    return result;
}

bool GetEmailAddressParts(std::string_view ASource, std::string& AName, std::string& AEmail) {
    // Parsing into a local item means the outputs are written only once ASource is no longer
    // needed, so it may view either of them.
    TqnEmailAddressItem item;
    item.SetFullAddress(ASource);
    AEmail = item.Email();
    AName = item.Name();
    // Without an address there is no display name either: leftover text is not a name of anything.
    if (AEmail.empty() || AName.empty()) {
        AName = AEmail;
        return false;
    }
    return true;
}

}  // namespace qn
