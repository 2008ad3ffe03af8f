#pragma once

#include <cstdint>
#include <string>

#include "mail/HeaderFieldList.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// Header field list with the rules of mail headers: an address list folded one address per
// line reads back comma-separated, and the subject is returned exactly as unfolded.
class TqnMailHeaderFieldList : public TqnHeaderFieldList {
public:
    TqnMailHeaderFieldList(std::string ACharSet, std::uint8_t AEncoding, int ALineLength);

    std::string GetQuoteChars() const override;
    using TqnHeaderFieldList::GetFieldValue;
    std::string GetFieldValue(int AFieldIndex) const override;

    // Kept for callers that encode what they insert; no operation here reads them.
    const std::string& CharSet() const { return FCharSet; }
    std::uint8_t Encoding() const { return FEncoding; }
    // When true only the double quote counts as a quote character.
    bool DoubleQuotesOnly() const { return FDoubleQuotesOnly; }
    void SetDoubleQuotesOnly(bool AValue) { FDoubleQuotesOnly = AValue; }

private:
    std::string FCharSet;
    std::uint8_t FEncoding;
    bool FDoubleQuotesOnly = false;
};

}  // namespace qn
