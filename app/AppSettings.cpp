/*
 * Works out the default paths: the mailbox folder under the user's home, the relay queue inside
 * it, and the accounts file beside the running executable.
 */
#include "app/AppSettings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qn {

std::string HomeDir() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd record{};
    passwd* result = nullptr;
    // pw_dir points into buffer, so it is copied into the returned string before buffer is freed.
    if (getpwuid_r(geteuid(), &record, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return ".";
}

std::string DefaultMailBoxDir() { return HomeDir() + "/QuarnMailBox/"; }

std::string DefaultRelayDir() { return DefaultMailBoxDir() + "RelayQueue/"; }

std::string DefaultAccountsFile() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without a readable link the bare name is used, relative to the current folder.
    if (error) return "qnsmtpd.ini";
    return (exe.parent_path() / "qnsmtpd.ini").string();
}

}  // namespace qn
