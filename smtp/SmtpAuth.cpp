// The AUTH command and its exchanges (LOGIN, CRAM-MD5, NTLM, PLAIN) with the credential tests. Every
// step runs under the connection's CommandLock on the worker that reads its line.
#include <memory>
#include <string>
#include <vector>

#include "command/LineFraming.h"
#include "crypto/CryptMac.h"
#include "mail/Encoder.h"
#include "mail/Utils.h"
#include "platform/CurrentUser.h"
#include "server/ServerGuard.h"
#include "smtp/SmtpServer.h"
#include "tls/NtAuthSspi.h"
#include "tls/SspiError.h"

namespace qn {

namespace {

const std::string kAuthCommand = "AUTH";

std::string Base64(const std::string& AText) { return TqnEncoder::EncodeText(AText, TqnEncodeMethod::cmBase64); }

// Back to command mode when a step fails, whatever the failure; the exception passes on.
class TqnExchangeEnd {
public:
    TqnExchangeEnd(TqnSmtpServer* AServer, TqnSmtpCommandConnection* AConnection)
        : FServer(AServer), FConnection(AConnection) {}
    ~TqnExchangeEnd() {
        if (!FArmed) return;
        try {
            FServer->InstallCommandHandler(FConnection);
        } catch (...) {
            // Only memory can run out here; the failure already on its way is the one reported.
        }
    }
    TqnExchangeEnd(const TqnExchangeEnd&) = delete;
    TqnExchangeEnd& operator=(const TqnExchangeEnd&) = delete;
    // The step went well and keeps the line handler for the next line.
    void Keep() { FArmed = false; }

private:
    TqnSmtpServer* FServer;
    TqnSmtpCommandConnection* FConnection;
    bool FArmed = true;
};

}  // namespace

void TqnSmtpServer::HandleAuth(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                               TqnTcpCommandParams& AParams) {
    RequireTls(AConnection, ACommand);
    if (AConnection->Authenticated || !AConnection->Extended || !FUseAuth)
        RaiseError(ACommand, "Bad sequence of commands", 503);
    if (!AuthAvailable(AConnection))
        RaiseError(ACommand, "Encryption required for requested authentication mechanism", 538);
    std::vector<std::string> words;
    SplitText(AParams.Params, words);
    if (words.empty()) RaiseError(ACommand, "Unrecognized authentication type", 504);
    const std::string mechanism = AsciiUpperCase(words[0]);

    // Installs the mechanism's line handler, then either runs it on the initial response the
    // client gave with AUTH or sends the first challenge.
    using THandler = void (TqnSmtpServer::*)(TqnSmtpCommandConnection*, const std::string&, TqnTcpCommandParams&);
    const auto startExchange = [&](THandler AHandler, const std::string& AChallenge) {
        InstallLineHandler(AConnection, std::make_unique<TqnSmtpCommandInfo>(ACommand, AHandler));
        if (words.size() > 1) {
            TqnTcpCommandParams initial;
            initial.Command = mechanism;
            initial.Params = words[1];
            (this->*AHandler)(AConnection, initial.Command, initial);
        } else {
            SendResponse(AConnection, ACommand, "334 " + AChallenge);
        }
    };

    if (mechanism == "LOGIN" && FSaslFlags.Contains(TqnServerSaslFlag::ssUseLogin)) {
        // A user name left by an exchange that was cut off (an over-long line) must not be
        // taken for this one's.
        AConnection->UserName.clear();
        startExchange(&TqnSmtpServer::HandleAuthLogin, Base64("Username:"));
        return;
    }
    if (mechanism == "CRAM-MD5" && FSaslFlags.Contains(TqnServerSaslFlag::ssUseCramMD5)) {
        InstallLineHandler(AConnection,
                           std::make_unique<TqnSmtpCommandInfo>(ACommand, &TqnSmtpServer::HandleAuthCramMD5));
        std::string challenge;
        GenerateCramMD5Challenge(challenge);
        AConnection->CramMD5Challenge = challenge;
        SendResponse(AConnection, ACommand, "334 " + Base64(challenge));
        return;
    }
    if (mechanism == "NTLM" && FSaslFlags.Contains(TqnServerSaslFlag::ssUseNTLM)) {
        AConnection->SetNtlmAuth(std::make_unique<TqnNtAuthServerSspi>());
        // An empty challenge, with the space that strict clients (swaks) wait for.
        startExchange(&TqnSmtpServer::HandleAuthNtlm, "");
        return;
    }
    if (mechanism == "PLAIN" && FSaslFlags.Contains(TqnServerSaslFlag::ssUsePlain)) {
        AConnection->UserName.clear();
        // The empty challenge: the client sends its whole message next.
        startExchange(&TqnSmtpServer::HandleAuthPlain, "");
        return;
    }
    RaiseError(ACommand, "Unrecognized authentication type", 504);
}

void TqnSmtpServer::HandleAuthPlain(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                    TqnTcpCommandParams& AParams) {
    TqnExchangeEnd end(this, AConnection);
    const std::string value = DecodeAuthLine(AConnection, AParams.Params);
    const std::size_t first = value.find('\0');
    const std::size_t second = first == std::string::npos ? first : value.find('\0', first + 1);
    if (second == std::string::npos || value.find('\0', second + 1) != std::string::npos) CancelAuth(AConnection);
    const std::string authorizationId = value.substr(0, first);
    AConnection->UserName = value.substr(first + 1, second - first - 1);
    // Acting for another identity is not offered: only the user's own name (or none) goes.
    const bool ownIdentity = authorizationId.empty() || authorizationId == AConnection->UserName;
    const bool authorized = ownIdentity && !AConnection->UserName.empty() &&
                            AuthenticateLogin(AConnection, AConnection->UserName, value.substr(second + 1));
    CheckAuthResult(AConnection, ACommand, authorized);
    AConnection->Authenticated = true;
    InstallCommandHandler(AConnection);
    end.Keep();
    SendResponse(AConnection, ACommand, "235 Authentication successful");
}

void TqnSmtpServer::HandleAuthLogin(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                    TqnTcpCommandParams& AParams) {
    TqnExchangeEnd end(this, AConnection);
    const std::string value = DecodeAuthLine(AConnection, AParams.Params);
    if (AConnection->UserName.empty()) {
        AConnection->UserName = value;
        SendResponse(AConnection, ACommand, "334 " + Base64("Password:"));
        end.Keep();
        return;
    }
    CheckAuthResult(AConnection, ACommand, AuthenticateLogin(AConnection, AConnection->UserName, value));
    AConnection->Authenticated = true;
    InstallCommandHandler(AConnection);
    end.Keep();
    SendResponse(AConnection, ACommand, "235 Authentication successful");
}

void TqnSmtpServer::HandleAuthCramMD5(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                      TqnTcpCommandParams& AParams) {
    TqnExchangeEnd end(this, AConnection);
    const std::string value = DecodeAuthLine(AConnection, AParams.Params);
    if (WordCount(value, " ") != 2) CancelAuth(AConnection);
    AConnection->UserName = ExtractWord(1, value, " ");
    const std::string digest = ExtractWord(2, value, " ");
    CheckAuthResult(AConnection, ACommand,
                    AuthenticateCramMD5(AConnection, AConnection->UserName, AConnection->CramMD5Challenge, digest));
    AConnection->Authenticated = true;
    InstallCommandHandler(AConnection);
    end.Keep();
    SendResponse(AConnection, ACommand, "235 Authentication successful");
}

void TqnSmtpServer::HandleAuthNtlm(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                   TqnTcpCommandParams& AParams) {
    TqnExchangeEnd end(this, AConnection);
    CheckAuthAbort(AConnection, AParams.Params);
    TqnNtAuthServerSspi* auth = AConnection->NtlmAuth();
    if (!auth) CancelAuth(AConnection);
    TqnMemoryStream token;
    bool complete = false;
    bool logonDenied = false;
    try {
        TqnEncoder::DecodeTextToStream(AParams.Params, token, TqnEncodeMethod::cmBase64);
        token.SetPosition(0);
        complete = auth->AcceptToken("NTLM", token, nullptr);
    } catch (const EqnEncoderError&) {
        CancelAuth(AConnection);
    } catch (const EqnSSPIError& E) {
        // A token the acceptor cannot read cancels the exchange.
        if (E.ErrorNumber() != sec::SEC_E_LOGON_DENIED) CancelAuth(AConnection);
        logonDenied = true;
    }
    if (logonDenied) {
        // A wrong password or an unknown user is a failed login like any other: the guard
        // counts it, and the reply is 535. With no verified user there is nobody to log in,
        // whatever the guard answers.
        AConnection->UserName.clear();
        CheckAuthResult(AConnection, ACommand, false);
        ResetAfterAuth(AConnection);
        RaiseError(ACommand, "Authentication failed", 535);
    }
    if (!complete) {
        SendResponse(AConnection, ACommand, "334 " + TqnEncoder::EncodeStreamText(token, TqnEncodeMethod::cmBase64));
        end.Keep();
        return;
    }

    bool authorized = false;
    try {
        auth->Impersonate();
    } catch (const EqnSSPIError&) {
        CancelAuth(AConnection);
    }
    {
        // The worker goes back to the pool as itself, whatever happens here.
        struct TqnRevert {
            TqnNtAuthServerSspi* Auth;
            ~TqnRevert() {
                try {
                    Auth->Revert();
                } catch (...) {
                    // Reverting only clears the thread's user, which the failed call leaves set.
                    RevertImpersonation();
                }
            }
        } revert{auth};
        AConnection->UserName = GetCurrentUserName();
        authorized = AuthenticateNtlm(AConnection, AConnection->UserName);
        CheckAuthResult(AConnection, ACommand, authorized);
    }
    AConnection->Authenticated = true;
    InstallCommandHandler(AConnection);
    end.Keep();
    SendResponse(AConnection, ACommand, "235 Authentication successful");
}

// --- answer lines ------------------------------------------------------------------------------

void TqnSmtpServer::ResetAfterAuth(TqnSmtpCommandConnection* AConnection) {
    AConnection->ResetSession();
    // Recipients taken before the failed exchange must not reach the next transaction.
    AConnection->ClearTransaction();
    AConnection->State = TqnSmtpState::smHelo;
}

void TqnSmtpServer::CancelAuth(TqnSmtpCommandConnection* AConnection) {
    ResetAfterAuth(AConnection);
    RaiseError(kAuthCommand, "Authentication aborted", 501);
}

void TqnSmtpServer::CheckAuthAbort(TqnSmtpCommandConnection* AConnection, const std::string& ALine) {
    if (framing::TrimControls(ALine) == "*") CancelAuth(AConnection);
}

std::string TqnSmtpServer::DecodeAuthLine(TqnSmtpCommandConnection* AConnection, const std::string& ALine) {
    CheckAuthAbort(AConnection, ALine);
    try {
        return TqnEncoder::DecodeText(framing::TrimControls(ALine), TqnEncodeMethod::cmBase64);
    } catch (const EqnEncoderError&) {
        CancelAuth(AConnection);
    }
}

// --- credential tests --------------------------------------------------------------------------

bool TqnSmtpServer::AuthenticateLogin(TqnSmtpCommandConnection* AConnection, const std::string& AUserName,
                                      const std::string& APassword) {
    bool isAuthorized = false;
    bool handled = false;
    auto wrapper = FindUserAccount(AConnection, AUserName, "");
    TqnMailUserAccountItem* account = wrapper.Account();
    DoAuthenticate(AConnection, account, AUserName, isAuthorized, handled);
    if (!handled && account) isAuthorized = account->CheckPassword(APassword);
    return isAuthorized;
}

bool TqnSmtpServer::AuthenticateCramMD5(TqnSmtpCommandConnection* AConnection, const std::string& AUserName,
                                        const std::string& AChallenge, const std::string& ADigest) {
    bool isAuthorized = false;
    bool handled = false;
    auto wrapper = FindUserAccount(AConnection, AUserName, "");
    TqnMailUserAccountItem* account = wrapper.Account();
    DoAuthenticate(AConnection, account, AUserName, isAuthorized, handled);
    if (!handled && account) {
        // An empty password or challenge gives an empty digest, which never matches.
        const std::string expected = HmacMd5Hex(AChallenge, account->Password());
        isAuthorized = !expected.empty() && SameSecret(expected, ADigest);
    }
    return isAuthorized;
}

bool TqnSmtpServer::AuthenticateNtlm(TqnSmtpCommandConnection* AConnection, const std::string& AUserName) {
    // The acceptor has verified the client already; the application can only veto.
    bool isAuthorized = true;
    bool handled = false;
    auto wrapper = FindUserAccount(AConnection, AUserName, "");
    TqnMailUserAccountItem* account = wrapper.Account();
    DoAuthenticate(AConnection, account, AUserName, isAuthorized, handled);
    // An account without a password logs in by no mechanism, whatever the acceptor knows.
    if (account && account->Password().empty()) isAuthorized = false;
    return isAuthorized;
}

void TqnSmtpServer::CheckAuthResult(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                    bool AIsAuthorized) {
    const TqnGuardLoginVerdict verdict = GuardCheckLogin(AConnection->UserName, AIsAuthorized, AConnection->RemoteIP());
    if (verdict.Allowed) return;
    ResetAfterAuth(AConnection);
    // The guard's delay is served by the server's timer, not by this worker: the reply and
    // whatever the client sent behind it wait, other sessions do not.
    EqnSmtpServerError error(ACommand, verdict.Locked ? "Temporary authentication failure" : "Authentication failed",
                             verdict.Locked ? 454 : 535);
    error.ReplyDelayMs = verdict.DelayMs;
    throw error;
}

}  // namespace qn
