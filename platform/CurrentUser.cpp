/*
 * Answers from a per-thread override while one is set, otherwise looks up the effective user id in
 * the password database.
 */
#include "platform/CurrentUser.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace qn {

namespace {
thread_local std::optional<std::string> GImpersonatedUser;
}

std::string GetCurrentUserName() {
    if (GImpersonatedUser) return *GImpersonatedUser;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd pwd{};
        passwd* found = nullptr;
        int rc = getpwuid_r(geteuid(), &pwd, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small, so it doubles (1024, 2048, ...) and the lookup
        // repeats; once it has reached 1 MiB the failure gives an empty name.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_name == nullptr) return {};
        return found->pw_name;
    }
}

void SetImpersonatedUser(const std::string& AUserName) { GImpersonatedUser = AUserName; }
void RevertImpersonation() { GImpersonatedUser.reset(); }
bool IsImpersonating() { return GImpersonatedUser.has_value(); }

}  // namespace qn
