#pragma once

#include <cstdint>
#include <string>

#include "app/AppSettings.h"
#include "app/LogFormat.h"
#include "app/WebSettings.h"

namespace qn {

// What the command line of qnsmtpd chooses: the server settings plus the program's own switches.
struct TqnDaemonOptions : TqnAppSettings {
    // A headless server is open to anyone who finds it: its messages are limited by default.
    static constexpr std::int64_t cDefaultMaxDataSize = 25 * 1024 * 1024;
    bool Help = false;
    bool Version = false;
    TqnLogFormat LogFormat = TqnLogFormat::lfText;
    TqnWebSettings Web;
};

// Fills AOptions from the arguments (defaults first); false with a message in AError for an
// unknown option, a missing value or a value that is not valid.
bool ParseDaemonOptions(int AArgc, const char* const* AArgv, TqnDaemonOptions& AOptions, std::string& AError);

// The --help text.
std::string DaemonUsage(const std::string& AProgram);

// The --version text.
std::string DaemonVersion();

}  // namespace qn
