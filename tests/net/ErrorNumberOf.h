#pragma once

#include "net/SocketError.h"

namespace qn {

// The error number of the socket error AAction raises; 0 when it raises none.
template <typename F>
int ErrorNumberOf(F&& AAction) {
    try {
        AAction();
    } catch (const EqnSocketError& e) {
        return e.ErrorNumber();
    }
    return 0;
}

}  // namespace qn
