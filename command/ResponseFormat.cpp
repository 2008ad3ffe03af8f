/*
 * Builds reply text in a single pass over the format, so percent signs inside an argument are
 * copied and never interpreted again.
 */
#include "command/ResponseFormat.h"

namespace qn {

std::string FormatResponse(std::string_view AFormat, std::initializer_list<TqnFormatArg> AArgs) {
    std::string result;
    result.reserve(AFormat.size() + 32);
    auto arg = AArgs.begin();
    for (std::size_t i = 0; i < AFormat.size(); ++i) {
        const char c = AFormat[i];
        // A percent sign that ends the format has no conversion after it and is copied, so "50%"
        // stays "50%".
        if (c != '%' || i + 1 >= AFormat.size()) {
            result += c;
            continue;
        }
        const char conversion = AFormat[i + 1];
        if (conversion == '%') {
            result += '%';
            ++i;
        } else if (conversion == 's' || conversion == 'd') {
            if (arg != AArgs.end()) result += (arg++)->Text;
            ++i;
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace qn
