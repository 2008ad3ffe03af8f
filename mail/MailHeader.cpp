/*
 * Adapts the generic field list to mail by overriding how continuation lines join and which quotes
 * count. Lookups by name and the parameter scan in the base class reach these overrides through
 * virtual calls.
 */
#include "mail/MailHeader.h"

namespace qn {

namespace {

bool AtOrBelowSpace(char ACh) { return static_cast<unsigned char>(ACh) <= ' '; }

std::string Trim(const std::string& AText) {
    size_t first = 0;
    size_t last = AText.size();
    while (first < last && AtOrBelowSpace(AText[first])) ++first;
    while (last > first && AtOrBelowSpace(AText[last - 1])) --last;
    return AText.substr(first, last - first);
}

}  // namespace

TqnMailHeaderFieldList::TqnMailHeaderFieldList(std::string ACharSet, std::uint8_t AEncoding, int ALineLength)
    : FCharSet(std::move(ACharSet)), FEncoding(AEncoding) {
    SetLineLength(ALineLength);
}

std::string TqnMailHeaderFieldList::GetQuoteChars() const {
    return FDoubleQuotesOnly ? std::string("\"") : TqnHeaderFieldList::GetQuoteChars();
}

std::string TqnMailHeaderFieldList::GetFieldValue(int AFieldIndex) const {
    if (!ValidFieldIndex(AFieldIndex)) return {};
    if (FieldList()[static_cast<size_t>(AFieldIndex)].Name == "subject") return GetUnfoldedValue(AFieldIndex);
    std::string value = FirstLineValue(AFieldIndex);
    const int end = GetFieldEnd(AFieldIndex);
    for (int j = GetFieldStart(AFieldIndex) + 1; j <= end; ++j) {
        const std::string& line = (*Source())[static_cast<size_t>(j)];
        // A ">" at the end marks a finished address, so "<a>" followed by a line "<b>" reads
        // "<a>,<b>". If the text already ends in a comma, none is added.
        if (!value.empty() && value.back() == '>') value += ',';
        value += line[0] == '\t' ? std::string_view(line).substr(1) : std::string_view(line);
    }
    return Trim(value);
}

}  // namespace qn
