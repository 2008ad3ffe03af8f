/*
 * Scans text as unsigned bytes, stopping at the first above 127.
 */
#include "mail/IdnTranslator.h"

namespace qn {

bool TqnIdnTranslator::IsAscii(std::string_view AText) {
    for (unsigned char c : AText) {
        if (c >= 128) return false;
    }
    return true;
}

}  // namespace qn
