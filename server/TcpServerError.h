/*
 * Pairs the server's own failure codes with message texts and carries both in one exception type,
 * which handlers for socket errors catch as well.
 */
#pragma once

#include <string>

#include "net/SocketError.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

inline constexpr int cTcpServerStartError = -299;
inline constexpr int cTcpServerAlreadyStarted = -300;
inline constexpr int cTcpServerNotStarted = -301;
inline constexpr int cTcpServerConnectionBlocked = -302;
inline constexpr int cTcpServerConnectionNotCreated = -303;
// The new connection is already in the list when counted: with MaxConnections at 100, the 101st is
// refused; 0 or less sets no limit.
inline constexpr int cTcpServerTooManyConnections = -304;
inline constexpr int cTcpServerTooManyFromAddress = -305;
// Raised right after the accept, before the guard and the connection limits are asked, because
// those need the client's address from the header.
inline constexpr int cTcpServerNotFromProxy = -306;
inline constexpr int cTcpServerBadProxyHeader = -307;

inline constexpr const char* cTcpServerStartErrorText = "An unknown error occured during starting the server";
inline constexpr const char* cTcpServerAlreadyStartedText = "The server is already started";
inline constexpr const char* cTcpServerNotStartedText = "The server is not started";
inline constexpr const char* cTcpServerConnectionBlockedText = "Connection is blocked";
inline constexpr const char* cTcpServerConnectionNotCreatedText = "Connection is not created";
inline constexpr const char* cTcpServerTooManyConnectionsText = "Too many connections";
inline constexpr const char* cTcpServerTooManyFromAddressText = "Too many connections from this address";
inline constexpr const char* cTcpServerNotFromProxyText = "Connection is not from a listed balancer";
inline constexpr const char* cTcpServerBadProxyHeaderText = "PROXY header is missing or not valid";

// An error of the TCP server itself (codes -299 to -303) or of a socket call it made.
class EqnTcpServerError : public EqnSocketError {
public:
    // The number is kept by the base class, so the listener can copy it into StartErrorCode
    // without knowing this type.
    EqnTcpServerError(const std::string& AMessage, int AErrorNumber) : EqnSocketError(AMessage, AErrorNumber) {}
};

}  // namespace qn
