#pragma once

#include <cstdint>
#include <string>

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
    std::int64_t MaxDataSize = -1;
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
