#pragma once

#include <string>

#include "platform/Export.h"
#include "server/TcpServerError.h"

namespace qn QN_EXPORT {

inline constexpr int cMaxDataSizeError = -350;
inline constexpr const char* cMaxDataSizeErrorText = "Data size limit is exceeded";

// An error whose message is a complete reply line: the command server sends it to the client
// unchanged instead of treating it as a failure.
class EqnTcpCommandServerError : public EqnTcpServerError {
public:
    EqnTcpCommandServerError(const std::string& ACommand, const std::string& AMessage, int AErrorCode)
        : EqnTcpServerError(AMessage, AErrorCode), Command(ACommand) {}

    // The command the reply belongs to (reaches OnSendResponse only).
    std::string Command;
    // Close the connection once the reply has gone out.
    bool CloseAfterReply = false;
    // Milliseconds the reply waits (a refused login that slows the next guess), with the
    // client's further input waiting behind it; no worker waits meanwhile.
    int ReplyDelayMs = 0;
};

// One unit of input (command buffer, line or data block) passed MaxDataSize.
class EqnMaxDataSizeError : public EqnTcpCommandServerError {
public:
    EqnMaxDataSizeError() : EqnTcpCommandServerError("", cMaxDataSizeErrorText, cMaxDataSizeError) {}
};

}  // namespace qn
