#pragma once

#include <cstdint>
#include <string>

#include "server/ServerLimits.h"
#include "tls/TcpServerTls.h"

namespace qn {

// What the command line of qnsmtpd chooses.
struct TqnDaemonOptions {
    int Port = 25;
    TqnServerTlsMode UseTLS = TqnServerTlsMode::stExplicitRequire;
    std::string MailBoxDir;
    std::string RelayDir;
    bool UseAuth = true;
    std::string LocalBinding;
    // 25 MiB, as mail servers accept by default; -1 (or 0): no limit.
    std::int64_t MaxDataSize = 25 * 1024 * 1024;
    // Connection limits, time-outs and the output bound of the server.
    TqnServerLimits Limits;
    std::string HostName;
    // Empty: the settings file shipped beside the program.
    std::string AccountsFile;
    bool Help = false;
};

// Fills AOptions from the arguments (defaults first); false with a message in AError for an
// unknown option, a missing value or a value that is not valid.
bool ParseDaemonOptions(int AArgc, const char* const* AArgv, TqnDaemonOptions& AOptions, std::string& AError);

// The --help text.
std::string DaemonUsage(const std::string& AProgram);

// ~/QuarnMail/MailBox and its RelayQueue (the current folder when there is no home).
std::string DefaultMailBoxDir();
std::string DefaultRelayDir();

}  // namespace qn
