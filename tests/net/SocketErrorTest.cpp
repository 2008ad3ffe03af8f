/*
 * Checks that a socket error keeps its number and finds its text, fixed wording for the negative
 * codes and strerror for system codes, and that errno is raised as the matching WSA number.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "net/SocketError.h"
#include "platform/SystemError.h"

namespace qn {
namespace {

TEST(SocketError, FixedCodesAndSystemCodes) {
    struct Case {
        int Code;
        std::string Text;
    } cases[] = {
        {-1, "Timeout error occured"},
        {-2, "Invalid host address"},
        {-3, "Invalid port number"},
        {-4, "Invalid Batch Size"},
        {-5, "NetworkStream is required"},
        {-7, "Invalid address family"},
        {wsa::WSAECONNRESET, std::strerror(ECONNRESET)},
        {wsa::WSAEADDRINUSE, std::strerror(EADDRINUSE)},
    };
    for (const auto& c : cases) {
        EqnSocketError error(c.Code);
        EXPECT_EQ(error.ErrorNumber(), c.Code);
        EXPECT_EQ(error.Message(), c.Text);
    }
}

TEST(SocketError, RaisesTheLastError) {
    errno = ECONNREFUSED;
    try {
        RaiseLastSocketError();
    } catch (const EqnException& e) {  // callers may catch the common base
        EXPECT_EQ(e.ErrorNumber(), wsa::WSAECONNREFUSED);
        EXPECT_EQ(e.Message(), std::strerror(ECONNREFUSED));
        // The only way to pass: if nothing is thrown, the test runs on into FAIL.
        return;
    }
    FAIL();
}

}  // namespace
}  // namespace qn
