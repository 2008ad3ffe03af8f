/*
 * Runs the server side of an NTLM exchange round by round, and keeps an identity record whose
 * pointers lead to string copies owned by the same object. AcceptToken takes the client's bytes
 * from a stream, passes them through AcceptSecurityContext to the NTLM context and puts the answer
 * back into that stream. The first round acquires the credentials, without which a round is
 * refused; the first successful round leaves the context that later rounds continue. Impersonate
 * needs that context to be complete, Revert only needs it to exist.
 */
#include "tls/NtAuthSspi.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "crypto/CryptApi.h"
#include "platform/CurrentUser.h"
#include "tls/SspiError.h"

namespace qn {

// ---- TqnAuthIdentity ----

TqnAuthIdentity::TqnAuthIdentity(std::string AUserName, std::string APassword, std::string ADomain)
    : FUserName(std::move(AUserName)), FPassword(std::move(APassword)), FDomain(std::move(ADomain)) {
    Rebuild();
}

TqnAuthIdentity::TqnAuthIdentity(const TqnAuthIdentity& AOther)
    : FUserName(AOther.FUserName), FPassword(AOther.FPassword), FDomain(AOther.FDomain) {
    // Taking over the other object's record would leave pointers into buffers that its destructor
    // frees, so this object builds its own.
    Rebuild();
}

TqnAuthIdentity& TqnAuthIdentity::operator=(const TqnAuthIdentity& AOther) {
    // Without this test, assigning an object to itself would wipe the password before copying it.
    if (this != &AOther) {
        FUserName = AOther.FUserName;
        // The wipe comes first because the assignment may move the string to a larger buffer and
        // free the old one with the password still in it.
        NtlmWipe(FPassword.data(), FPassword.size());
        FPassword = AOther.FPassword;
        FDomain = AOther.FDomain;
        Rebuild();
    }
    return *this;
}

TqnAuthIdentity::~TqnAuthIdentity() {
    Release(FUserCopy);
    Release(FDomainCopy);
    Release(FPasswordCopy);
    NtlmWipe(FPassword.data(), FPassword.size());
}

void TqnAuthIdentity::SetUserName(const std::string& AValue) {
    FUserName = AValue;
    Rebuild();
}

void TqnAuthIdentity::SetPassword(const std::string& AValue) {
    NtlmWipe(FPassword.data(), FPassword.size());
    FPassword = AValue;
    Rebuild();
}

void TqnAuthIdentity::SetDomain(const std::string& AValue) {
    FDomain = AValue;
    Rebuild();
}

void TqnAuthIdentity::Release(TqnCopy& ACopy) noexcept {
    // Size includes the terminating zero, so the wipe covers the whole buffer; it has to happen
    // before reset frees the memory.
    if (ACopy.Text) NtlmWipe(ACopy.Text.get(), ACopy.Size);
    ACopy.Text.reset();
    ACopy.Size = 0;
}

// Replaces all three copies even if one string changed, so non-null pointers read from Identity()
// before a setter call are dangling afterwards.
void TqnAuthIdentity::Rebuild() {
    // An empty string stays without a C string and with length 0.
    auto copy = [](const std::string& AText, TqnCopy& ACopy, const char*& APointer, std::uint32_t& ALength) {
        Release(ACopy);
        // Cleared before the allocation, so that the record holds no pointer to freed memory if
        // make_unique throws.
        APointer = nullptr;
        ALength = 0;
        if (AText.empty()) return;
        ACopy.Size = AText.size() + 1;
        ACopy.Text = std::make_unique<char[]>(ACopy.Size);
        std::memcpy(ACopy.Text.get(), AText.c_str(), ACopy.Size);
        APointer = ACopy.Text.get();
        // The length leaves out the terminator: "OFFICE" gets a buffer of 7 bytes and the length
        // 6.
        ALength = static_cast<std::uint32_t>(AText.size());
    };
    copy(FUserName, FUserCopy, FIdentity.User, FIdentity.UserLength);
    copy(FDomain, FDomainCopy, FIdentity.Domain, FIdentity.DomainLength);
    copy(FPassword, FPasswordCopy, FIdentity.Password, FIdentity.PasswordLength);
    FIdentity.Flags = 1;
}

// ---- TqnNtAuthSspi ----

TqnNtAuthSspi::TqnNtAuthSspi() { FreeHandles(); }

TqnNtAuthSspi::~TqnNtAuthSspi() { FreeHandles(); }

void TqnNtAuthSspi::FreeHandles() {
    FContext.reset();
    FCredentials.reset();
}

void TqnNtAuthSspi::AcquireCredentials(const std::string& APackage, int ACredentialUse,
                                       const TqnAuthIdentity* /*AIdentity*/) {
    // The identity names who the server is; an acceptor of our own needs none, it checks the
    // client against the package's accounts.
    const std::vector<std::string>& packages = SecurityFunctions().Packages;
    // The installed list is searched for the exact spelling, while the requested name may differ
    // in case: "ntlm" passes.
    const bool installed = std::find(packages.begin(), packages.end(), "NTLM") != packages.end();
    if (!installed || strcasecmp(APackage.c_str(), "NTLM") != 0) RaiseSspiError(sec::SEC_E_SECPKG_NOT_FOUND);
    FCredentials = std::make_unique<TqnCredentials>(TqnCredentials{APackage, ACredentialUse});
}

int TqnNtAuthSspi::AcceptSecurityContext(std::span<const std::uint8_t> AInput, TqnByteArray& AOutput) {
    if (!FCredentials) return sec::SEC_E_INVALID_HANDLE;
    // Use is tested as a bit mask: 1 or 3 may accept clients, 2 alone may not.
    if (!(FCredentials->Use & cNtAuthCredentialInbound)) return sec::SEC_E_NO_CREDENTIALS;
    // A new context stays in this local until its round succeeds. If the round fails, it is
    // destroyed on return and HasContext() remains false.
    std::unique_ptr<TqnNtlmServerContext> fresh;
    TqnNtlmServerContext* context = FContext.get();
    if (!context) {
        fresh = std::make_unique<TqnNtlmServerContext>();
        context = fresh.get();
    }
    TqnNtlmResult result;
    try {
        result = context->Accept(AInput, AOutput);
    } catch (const EqnCryptError&) {
        return sec::SEC_E_INTERNAL_ERROR;
    }
    // A context comes into being only with a round that succeeds.
    if (fresh && (result == TqnNtlmResult::nrContinue || result == TqnNtlmResult::nrComplete)) FContext = std::move(fresh);
    switch (result) {
        case TqnNtlmResult::nrContinue: return sec::SEC_I_CONTINUE_NEEDED;
        case TqnNtlmResult::nrComplete: return sec::SEC_E_OK;
        case TqnNtlmResult::nrInvalidToken: return sec::SEC_E_INVALID_TOKEN;
        case TqnNtlmResult::nrLogonDenied: return sec::SEC_E_LOGON_DENIED;
        case TqnNtlmResult::nrOutOfSequence: return sec::SEC_E_OUT_OF_SEQUENCE;
    }
    return sec::SEC_E_INTERNAL_ERROR;
}

void TqnNtAuthSspi::Impersonate() {
    if (!FContext) RaiseSspiError(sec::SEC_E_INVALID_HANDLE);
    if (!FContext->Complete()) RaiseSspiError(sec::SEC_E_NO_IMPERSONATION);
    SetImpersonatedUser(FContext->UserName());
}

void TqnNtAuthSspi::Revert() {
    if (!FContext) RaiseSspiError(sec::SEC_E_INVALID_HANDLE);
    RevertImpersonation();
}

// ---- TqnNtAuthServerSspi ----

bool TqnNtAuthServerSspi::AcceptToken(const std::string& APackage, TqnStream& AToken, const TqnAuthIdentity* AIdentity) {
    TqnByteArray input;
    // Reading starts at the current position, so a token just written to the stream must be
    // rewound first.
    const std::int64_t unread = AToken.Remaining();
    if (unread > 0) {
        input.resize(static_cast<std::size_t>(unread));
        input.resize(static_cast<std::size_t>(AToken.Read(input.data(), unread)));
    }
    // The flag drops only after the credentials are acquired: an unknown package raises and leaves
    // the next call a first round again, whereas a rejected token does not.
    if (FFirstRound) {
        FreeHandles();
        AcquireCredentials(APackage, cNtAuthCredentialInbound, AIdentity);
        FFirstRound = false;
    }
    TqnByteArray output;
    int status = AcceptSecurityContext(input, output);
    // Taken before the status is changed below, where SEC_I_COMPLETE_AND_CONTINUE also becomes
    // SEC_E_OK although the exchange is not complete.
    const bool complete = status == sec::SEC_E_OK || status == sec::SEC_I_COMPLETE_NEEDED;
    // Our acceptor never asks for a completion step; the statuses are kept for other packages.
    if (status == sec::SEC_I_COMPLETE_NEEDED || status == sec::SEC_I_COMPLETE_AND_CONTINUE) status = sec::SEC_E_OK;
    if (status != sec::SEC_E_OK && status != sec::SEC_I_CONTINUE_NEEDED) RaiseSspiError(status);
    if (!output.empty()) {
        // Emptying the stream first keeps the tail of a longer client token from following a
        // shorter answer.
        AToken.SetSize(0);
        AToken.SetPosition(0);
        AToken.Write(output);
        AToken.SetPosition(0);
    }
    return complete;
}

}  // namespace qn
