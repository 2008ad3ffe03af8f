#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/NtlmCrypto.h"
#include "platform/Export.h"

namespace qn QN_EXPORT {

// One account the NTLM acceptor may log in: what the application registers.
struct TqnNtlmAccount {
    std::string UserName;
    std::string Password;
    std::string Domain;  // empty: any domain the client names
};

// An account that fits a client's user and domain: its name as registered and the hash of
// its password (wiped with the object).
struct TqnNtlmCandidate {
    std::string UserName;
    TqnNtHash NtHash;
};

// The accounts the NTLM acceptor checks, standing in for the system's accounts. User names
// and domains compare case-insensitively; only the NT hash of each password is kept. An
// account without a password is never kept (nor taken from the user file): it logs in nobody.
// Thread-safe: FLock guards FEntries; any thread may call.
class TqnNtlmAccountList {
public:
    // Adds the account, or replaces the one with the same user name and domain; an empty
    // password removes it instead.
    void Register(const std::string& AUserName, const std::string& APassword, const std::string& ADomain = {});
    // Removes the account with this user name and domain; false when there was none.
    bool Remove(const std::string& AUserName, const std::string& ADomain = {});
    // Replaces every account by AAccounts.
    void Assign(const std::vector<TqnNtlmAccount>& AAccounts);
    void Clear();
    std::size_t Count() const;

    // The accounts for a client's user and domain: those registered for exactly that domain
    // first, then those registered without one.
    std::vector<TqnNtlmCandidate> Find(std::u16string_view AUserName, std::u16string_view ADomain) const;

private:
    struct TqnEntry {
        std::string UserName;
        std::u16string UserKey;    // upper case
        std::u16string DomainKey;  // upper case, empty for any domain
        TqnNtHash NtHash;
    };
    static TqnEntry MakeEntry(const std::string& AUserName, const std::string& APassword, const std::string& ADomain);

    mutable std::mutex FLock;
    std::vector<TqnEntry> FEntries;
};

// The accounts registered with the NTLM package of this process.
TqnNtlmAccountList& NtlmAccounts();

// The accounts of the user file named by the environment variable NTLM_USER_FILE (lines
// DOMAIN:USER:PASSWORD; an empty domain fits any, the password is the rest of the line),
// read afresh on each call so edits apply to the next login. Empty when unset or unreadable.
std::vector<TqnNtlmCandidate> FindNtlmUserFileAccounts(std::u16string_view AUserName, std::u16string_view ADomain);
// The same over a given file, for callers and tests that do not go through the environment.
std::vector<TqnNtlmCandidate> FindNtlmUserFileAccounts(const std::string& APath, std::u16string_view AUserName,
                                                       std::u16string_view ADomain);

}  // namespace qn
