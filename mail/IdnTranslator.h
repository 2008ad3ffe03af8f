#pragma once

#include <string_view>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// International domain names. Only the 7-bit test is needed here: it decides which characters
// the address parser counts as address characters.
class TqnIdnTranslator {
public:
    // True when every byte is below 128; an empty text is ASCII.
    static bool IsAscii(std::string_view AText);
};

}  // namespace qn
