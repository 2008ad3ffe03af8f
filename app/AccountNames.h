#pragma once

#include <string>

namespace qn {

// Why an account's user name cannot name its mailbox folder inside AMailBoxDir, empty when it
// can. A user name becomes a folder name as it is, so it must be one plain name that is none
// of the server's own: no path separator, no control character, no name beginning with a dot
// (".", "..", the store's hidden temporary files), not the counter file "smtp.dat" and not the
// relay folder when that lies in the mailbox folder (letter case ignored for both, as a folder
// of either name would be confused with them on a file system that ignores case).
std::string AccountNameProblem(const std::string& AUserName, const std::string& AMailBoxDir,
                               const std::string& ARelayDir);

// AText with every control byte and every byte above 0x7E written as \xNN, for a log line.
std::string PrintableName(const std::string& AText);

}  // namespace qn
