#pragma once

#include <stdexcept>
#include <string>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Base of every error the library raises: a message plus a number. Zero means "no specific
// code"; negative numbers are the library's own codes, positive ones are system error codes.
class EqnException : public std::runtime_error {
public:
    explicit EqnException(const std::string& AMessage, int AErrorNumber = 0)
        : std::runtime_error(AMessage), FErrorNumber(AErrorNumber) {}

    int ErrorNumber() const noexcept { return FErrorNumber; }
    std::string Message() const { return what(); }

private:
    int FErrorNumber;
};

}  // namespace qn
