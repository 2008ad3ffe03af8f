#pragma once

#include <string>
#include <string_view>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// A display name and a bare address, parsed leniently from free-form text ("Name <a@b>",
// "a@b (Name)", "<>", ...) and built back into text. Never raises; what is not found is empty.
class TqnEmailAddressItem {
public:
    TqnEmailAddressItem() { InitItem(); }
    virtual ~TqnEmailAddressItem() = default;
    TqnEmailAddressItem(const TqnEmailAddressItem&) = delete;
    TqnEmailAddressItem& operator=(const TqnEmailAddressItem&) = delete;

    // Copies Name and Email; NameDelimiter stays.
    virtual void Assign(const TqnEmailAddressItem& ASource);
    // Name, or Email when there is no name.
    virtual std::string GetDisplayName() const;
    virtual void InitItem();
    // Empties Name and Email; NameDelimiter stays.
    virtual void Clear();

    const std::string& Name() const { return FName; }
    void SetName(std::string AValue) { FName = std::move(AValue); }
    const std::string& Email() const { return FEmail; }
    void SetEmail(std::string AValue) { FEmail = std::move(AValue); }
    const std::string& NameDelimiter() const { return FNameDelimiter; }
    void SetNameDelimiter(std::string AValue) { FNameDelimiter = std::move(AValue); }

    // Text form: the bare address when the name is empty or equals it, else
    // quoted name + NameDelimiter + "<" + address + ">".
    std::string FullAddress() const;
    // Parses AValue: Email first, then Name from what is left.
    void SetFullAddress(std::string_view AValue);

    static std::string ExtractEmail(std::string_view ASource);
    static std::string ExtractName(std::string_view ASource, std::string_view AEmail);
    static std::string UnescapeName(std::string_view AText);
    static std::string QuoteName(std::string_view AText);
    static bool IsEmailChar(char ACh, bool ASourceIsAscii);

private:
    std::string FName;
    std::string FEmail;
    std::string FNameDelimiter;
};

// Splits ASource into display name and address. True when a display name was found; otherwise
// AName is set to AEmail (both empty when no address was found) and the result is false.
bool GetEmailAddressParts(std::string_view ASource, std::string& AName, std::string& AEmail);

}  // namespace qn
