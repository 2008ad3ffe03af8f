#pragma once

#include <string>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// What the security interface offers: the installed packages. The TLS library stands in for
// the platform's security DLL; its table is fixed once the library is initialised.
struct TqnSecurityFunctionTable {
    std::vector<std::string> Packages;
};

// Loader of the security interface. Each object holds its own use of the library.
// No lock of its own: the table is fixed once the library is initialised; any thread.
class TqnSspi {
public:
    TqnSspi() = default;
    virtual ~TqnSspi() = default;

    TqnSspi(const TqnSspi&) = delete;
    TqnSspi& operator=(const TqnSspi&) = delete;

    // The function table, loaded on first use; raises EqnSSPIError -1 when the library
    // cannot be initialised.
    const TqnSecurityFunctionTable& SecurityFunctions();

private:
    const TqnSecurityFunctionTable* FFunctions = nullptr;
};

}  // namespace qn
