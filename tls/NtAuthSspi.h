#pragma once

// Server side of NTLM authentication (AUTH NTLM).
//
// Accounts: the acceptor logs in the accounts registered with the package and, when the
// environment variable NTLM_USER_FILE names a file, those of its lines DOMAIN:USER:PASSWORD.
//     qn::NtlmAccounts().Register("QuarnTester", "harborlights");          // any domain
//     qn::NtlmAccounts().Register("ann", "secret", "OFFICE");              // OFFICE\ann only
//     qn::NtlmAccounts().Assign({{"bob", "pw", ""}});                       // replace them all
//     qn::NtlmAccounts().Clear();
// Registering again the same user and domain replaces the password.
//
// One exchange, one object:
//     qn::TqnNtAuthServerSspi auth;
//     // for each client token (Base64-decoded):
//     qn::TqnMemoryStream token(decoded);                    // position 0
//     if (!auth.AcceptToken("NTLM", token, nullptr)) send(token contents);  // the challenge
//     else { auth.Impersonate(); name = qn::GetCurrentUserName(); auth.Revert(); }
// A malformed token raises EqnSSPIError SEC_E_INVALID_TOKEN, an unknown user or a wrong
// password SEC_E_LOGON_DENIED; the object is then spent, a new attempt needs a new one.

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/NtlmAccounts.h"
#include "crypto/NtlmServerContext.h"
#include "platform/Export.h"
#include "platform/Stream.h"
#include "tls/Sspi.h"

namespace qn QN_EXPORT {

// The platform's identity record: 8-bit C strings with their lengths (flag 1: 8-bit characters).
struct TqnSecWinntAuthIdentity {
    const char* User = nullptr;
    std::uint32_t UserLength = 0;
    const char* Domain = nullptr;
    std::uint32_t DomainLength = 0;
    const char* Password = nullptr;
    std::uint32_t PasswordLength = 0;
    std::uint32_t Flags = 1;
};

// Explicit credentials for AcquireCredentials. The record holds copies of the strings, owned
// here and rebuilt when a property changes; the password and its copy are wiped when they go.
// Not thread-safe: one owner.
class TqnAuthIdentity {
public:
    TqnAuthIdentity() = default;
    TqnAuthIdentity(std::string AUserName, std::string APassword, std::string ADomain = {});
    TqnAuthIdentity(const TqnAuthIdentity& AOther);
    TqnAuthIdentity& operator=(const TqnAuthIdentity& AOther);
    ~TqnAuthIdentity();

    const std::string& UserName() const noexcept { return FUserName; }
    const std::string& Password() const noexcept { return FPassword; }
    const std::string& Domain() const noexcept { return FDomain; }
    void SetUserName(const std::string& AValue);
    void SetPassword(const std::string& AValue);
    void SetDomain(const std::string& AValue);

    const TqnSecWinntAuthIdentity& Identity() const noexcept { return FIdentity; }

private:
    struct TqnCopy {
        std::unique_ptr<char[]> Text;
        std::size_t Size = 0;
    };
    void Rebuild();
    static void Release(TqnCopy& ACopy) noexcept;

    std::string FUserName;
    std::string FPassword;
    std::string FDomain;
    TqnCopy FUserCopy, FDomainCopy, FPasswordCopy;
    TqnSecWinntAuthIdentity FIdentity;
};

// Credential use of AcquireCredentials.
inline constexpr int cNtAuthCredentialInbound = 1;
inline constexpr int cNtAuthCredentialOutbound = 2;

// An authentication exchange over the security interface: credentials and a context, both
// released by FreeHandles. One thread at a time (the connection running the command).
class TqnNtAuthSspi : public TqnSspi {
public:
    TqnNtAuthSspi();
    ~TqnNtAuthSspi() override;

    void FreeHandles();
    // Credentials of APackage ("NTLM") for ACredentialUse; raises EqnSSPIError on failure.
    void AcquireCredentials(const std::string& APackage, int ACredentialUse, const TqnAuthIdentity* AIdentity);
    // The calling thread acts for the authenticated user until Revert (GetCurrentUserName).
    void Impersonate();
    void Revert();

    bool HasCredentials() const noexcept { return FCredentials != nullptr; }
    bool HasContext() const noexcept { return FContext != nullptr; }

protected:
    struct TqnCredentials {
        std::string Package;
        int Use = 0;
    };
    // One round of the acceptor; the status number of the security interface.
    int AcceptSecurityContext(std::span<const std::uint8_t> AInput, TqnByteArray& AOutput);

    std::unique_ptr<TqnCredentials> FCredentials;
    std::unique_ptr<TqnNtlmServerContext> FContext;
};

// The server side of one NTLM exchange, meant for one AUTH command. Not locked, like its base.
class TqnNtAuthServerSspi : public TqnNtAuthSspi {
public:
    // One round with the unread bytes of AToken as the client's token. True when the exchange
    // is complete; False when AToken (emptied, rewound) holds the token for the client.
    // Raises EqnSSPIError with the status when the round fails.
    bool AcceptToken(const std::string& APackage, TqnStream& AToken, const TqnAuthIdentity* AIdentity);

    bool FirstRound() const noexcept { return FFirstRound; }

private:
    bool FFirstRound = true;
};

}  // namespace qn
