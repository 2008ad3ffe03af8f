#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// One argument of a reply format: text or an integer, kept as its text.
struct TqnFormatArg {
    TqnFormatArg(std::string_view AText) : Text(AText) {}
    TqnFormatArg(const std::string& AText) : Text(AText) {}
    TqnFormatArg(const char* AText) : Text(AText ? AText : "") {}
    template <std::integral T>
    TqnFormatArg(T AValue) : Text(std::to_string(AValue)) {}
    std::string Text;
};

// Replaces "%s" and "%d" by the arguments in order and "%%" by "%". A placeholder without an
// argument becomes empty; other characters after "%" stay as they are.
std::string FormatResponse(std::string_view AFormat, std::initializer_list<TqnFormatArg> AArgs);

}  // namespace qn
