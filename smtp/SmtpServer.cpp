#include "smtp/SmtpServer.h"

#include <algorithm>
#include <cctype>

#include "mail/EmailAddress.h"
#include "mail/MailUtils.h"
#include "net/IPAddress.h"
#include "net/SocketError.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "smtp/SmtpParameters.h"
#include "tls/TcpServerTls.h"

namespace qn {

namespace {

// The longest path taken, brackets included; the address parser never sees more than the
// argument holds, so a longer one would have to be cut.
constexpr std::size_t kMaxPathLength = 1000;

constexpr const char* kUnknownParameters = "MAIL FROM/RCPT TO parameters not recognized or not implemented";

// An address that no path can carry: longer than a path may be (taking a part of it would
// store another address than the client gave), or holding angle brackets, which is what the
// address parser gives for an argument with "<>" but no address (the whole text or a part).
bool IsUnusableAddress(const std::string& AAddress) {
    return AAddress.size() + 2 > kMaxPathLength || AAddress.find_first_of("<>") != std::string::npos;
}

std::string TrimText(const std::string& AText) {
    std::size_t first = 0;
    std::size_t last = AText.size();
    while (first < last && static_cast<unsigned char>(AText[first]) <= 32) ++first;
    while (last > first && static_cast<unsigned char>(AText[last - 1]) <= 32) --last;
    return AText.substr(first, last - first);
}

// A connection class supplied through OnCreateConnection must be an SMTP connection; anything
// else ends that connection instead of being misread.
TqnSmtpCommandConnection* AsSmtp(TqnConnection* AConnection) {
    auto* connection = dynamic_cast<TqnSmtpCommandConnection*>(AConnection);
    if (!connection) throw EqnException("The connection is no SMTP connection");
    return connection;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

EqnSmtpServerError::EqnSmtpServerError(const std::string& ACommand, const std::string& AText, int ACode)
    : EqnTcpCommandServerError(ACommand, std::to_string(ACode) + " " + AText, ACode) {}

// ---------------------------------------------------------------------------------------------

TqnSmtpCommandConnection::TqnSmtpCommandConnection() { ResetSession(); }

TqnSmtpCommandConnection::~TqnSmtpCommandConnection() = default;

void TqnSmtpCommandConnection::ResetSession() {
    HeloDomain.clear();
    Authenticated = false;
    UserName.clear();
    CramMD5Challenge.clear();
    State = TqnSmtpState::smInit;
}

void TqnSmtpCommandConnection::ClearTransaction() {
    MailFrom.clear();
    Recipients.clear();
}

// ---------------------------------------------------------------------------------------------

TqnSmtpCommandInfo::TqnSmtpCommandInfo(const std::string& AName, TqnSmtpCommandHandler AHandler)
    : TqnTcpCommandInfo(AName), FHandler(AHandler) {}

void TqnSmtpCommandInfo::Execute(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) {
    auto* server = static_cast<TqnSmtpServer*>(Server());
    auto* connection = AsSmtp(AConnection);
    // Commands pipelined behind STARTTLS arrived in plain text; none of them may act on the
    // session that is about to be secured.
    if (connection->TlsPending()) return;
    (server->*FHandler)(connection, Name(), AParams);
}

// ---------------------------------------------------------------------------------------------

TqnSmtpServer::TqnSmtpServer()
    : FUserAccounts(std::make_shared<TqnMailUserAccountList>()),
      FHelpText{"Commands Supported:", "HELO EHLO AUTH HELP QUIT MAIL NOOP RSET RCPT DATA STARTTLS"} {
    SetPort(25);
    SetServerName("Quarnkit SMTP service");
    FUserAccounts->SetCaseInsensitive(true);
}

TqnSmtpServer::~TqnSmtpServer() { Stop(); }

void TqnSmtpServer::SetUserAccounts(const TqnMailUserAccountList& AValue) { FUserAccounts->Assign(AValue); }

void TqnSmtpServer::ReplaceUserAccounts(const TqnMailUserAccountList& AValue) {
    auto accounts = std::make_shared<TqnMailUserAccountList>();
    accounts->Assign(AValue);
    std::lock_guard lock(FAccountsLock);
    accounts->SetCaseInsensitive(FUserAccounts->CaseInsensitive());
    FUserAccounts = std::move(accounts);  // the old list goes with its last finder
}

bool TqnSmtpServer::CaseInsensitive() const { return FUserAccounts->CaseInsensitive(); }

void TqnSmtpServer::SetCaseInsensitive(bool AValue) { FUserAccounts->SetCaseInsensitive(AValue); }

// --- helpers ---------------------------------------------------------------------------------

void TqnSmtpServer::RaiseError(const std::string& ACommand, const std::string& AText, int ACode) {
    throw EqnSmtpServerError(ACommand, AText, ACode);
}

void TqnSmtpServer::RequireState(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                 TqnSmtpState AState) {
    if (AConnection->State != AState) RaiseError(ACommand, "Bad sequence of commands", 503);
}

void TqnSmtpServer::RequireTls(TqnSmtpCommandConnection* AConnection, const std::string& ACommand) {
    if (UseTLS() == TqnServerTlsMode::stExplicitRequire && !IsTlsConnection(*AConnection))
        RaiseError(ACommand, "Must issue a STARTTLS command first", 530);
}

bool TqnSmtpServer::AuthAvailable(TqnSmtpCommandConnection* AConnection) {
    if (FPlainTextAuth) return true;
    const TqnServerTlsMode mode = UseTLS();
    const bool tlsOffered = mode == TqnServerTlsMode::stExplicitAllow || mode == TqnServerTlsMode::stExplicitRequire;
    return !tlsOffered || IsTlsConnection(*AConnection);
}

void TqnSmtpServer::SetState(TqnSmtpCommandConnection* AConnection, TqnSmtpState AState) {
    if (AConnection->State == AState) return;
    AConnection->State = AState;
    DoStateChanged(AConnection);
}

void TqnSmtpServer::SendClosingNotice(const TqnUserConnectionPtr& AConnection, TqnServerCloseReason AReason) {
    auto* connection = dynamic_cast<TqnCommandConnection*>(AConnection.get());
    if (!connection || AReason == TqnServerCloseReason::crSendTimeOut) return;
    const bool refused =
        AReason == TqnServerCloseReason::crTooManyConnections || AReason == TqnServerCloseReason::crTooManyFromAddress;
    // A refused client has no session yet; on an implicit-TLS port it is not even secured.
    if (refused ? UseTLS() == TqnServerTlsMode::stImplicit : !AConnection->SessionReady()) return;
    SendResponse(connection, "", "421 " + GetServerHostName() + " Service not available, closing transmission channel");
}

std::string TqnSmtpServer::HostName() const {
    std::lock_guard lock(FHostNameLock);
    return FHostName;
}

void TqnSmtpServer::SetHostName(const std::string& AValue) {
    std::lock_guard lock(FHostNameLock);
    FHostName = AValue;
}

std::string TqnSmtpServer::GetServerHostName() const {
    std::lock_guard lock(FHostNameLock);
    if (!FHostName.empty()) return FHostName;
    const std::uint32_t now = ClockTick();
    if (!FMachineNameRead || now - FMachineNameTick >= cMachineNameRefreshMs) {
        FMachineName = GetHostName();
        FMachineNameTick = now;
        FMachineNameRead = true;
    }
    return FMachineName;
}

std::string TqnSmtpServer::GetLocalAddress(TqnSmtpCommandConnection* AConnection) const {
    return LocalBinding().empty() ? AConnection->LocalIP() : LocalBinding();
}

bool TqnSmtpServer::IsRoutedAddress(const std::string& AAddress) {
    return std::count(AAddress.begin(), AAddress.end(), '@') > 1;
}

TqnMailUserAccountWrapper TqnSmtpServer::FindUserAccount(TqnSmtpCommandConnection* AConnection,
                                                         const std::string& AUserName, const std::string& AEmail) {
    std::unique_ptr<TqnMailUserAccountItem> supplied;
    DoCreateUserAccount(AConnection, AUserName, AEmail, supplied);
    if (supplied) return TqnMailUserAccountWrapper(std::move(supplied));
    std::shared_ptr<TqnMailUserAccountList> accounts;
    {
        std::lock_guard lock(FAccountsLock);
        accounts = FUserAccounts;
    }
    TqnMailUserAccountItem* found =
        AUserName.empty() ? accounts->FindByEmail(AEmail) : accounts->FindByUserName(AUserName);
    if (!found) return {};
    return TqnMailUserAccountWrapper(found, std::move(accounts));
}

// --- overrides -------------------------------------------------------------------------------

void TqnSmtpServer::DoAcceptConnection(const TqnUserConnectionPtr& AConnection, bool& Handled) {
    TqnTcpCommandServer::DoAcceptConnection(AConnection, Handled);
    if (Handled) return;
    auto* connection = AsSmtp(AConnection.get());
    SendResponse(connection, "", "220 " + GetServerHostName() + " " + ServerName());
}

TqnUserConnectionPtr TqnSmtpServer::CreateDefaultConnection() {
    return std::make_shared<TqnSmtpCommandConnection>();
}

void TqnSmtpServer::RegisterCommands() {
    struct Entry {
        const char* Name;
        TqnSmtpCommandHandler Handler;
    };
    static constexpr Entry kCommands[] = {
        {"EHLO", &TqnSmtpServer::HandleEhlo}, {"HELO", &TqnSmtpServer::HandleHelo},
        {"AUTH", &TqnSmtpServer::HandleAuth}, {"NOOP", &TqnSmtpServer::HandleNoop},
        {"QUIT", &TqnSmtpServer::HandleQuit}, {"RSET", &TqnSmtpServer::HandleRset},
        {"MAIL", &TqnSmtpServer::HandleMail}, {"RCPT", &TqnSmtpServer::HandleRcpt},
        {"DATA", &TqnSmtpServer::HandleData}, {"HELP", &TqnSmtpServer::HandleHelp},
        {"STARTTLS", &TqnSmtpServer::HandleStartTls},
    };
    for (const auto& entry : kCommands)
        Commands().Add(std::make_unique<TqnSmtpCommandInfo>(entry.Name, entry.Handler));
}

std::unique_ptr<TqnTcpCommandInfo> TqnSmtpServer::CreateCustomCommandInfo(TqnTcpCommandParams& AParams) {
    auto info = std::make_unique<TqnSmtpCommandInfo>(AParams.Command, &TqnSmtpServer::HandleUnknownCommand);
    info->SetServer(this);
    return info;
}

void TqnSmtpServer::DoProcessCommandError(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams,
                                          const std::exception& E) {
    TqnTcpCommandServer::DoProcessCommandError(AConnection, AParams, E);
    try {
        SendResponse(AConnection, AParams.Command, "451 Requested action aborted: unknown server error");
    } catch (const std::exception&) {
        // The original failure is what gets reported; the connection closes either way.
    }
}

void TqnSmtpServer::DoMaxDataSizeExceeded(TqnCommandConnection* AConnection, bool& Handled) {
    auto* connection = AsSmtp(AConnection);
    Handled = true;
    InstallCommandHandler(AConnection);
    if (connection->State == TqnSmtpState::smData) {
        SetState(connection, TqnSmtpState::smHelo);
        connection->ClearTransaction();
    }
    SendResponse(AConnection, "", "552 Requested action aborted: exceeded storage allocation");
}

// --- virtual operations ----------------------------------------------------------------------

void TqnSmtpServer::GenerateCramMD5Challenge(std::string& AChallenge) {
    // Not the clock-based key of the mail utilities: a challenge that can be guessed or comes
    // again lets an answer be replayed.
    AChallenge = FChallenges.Next(GetServerHostName());
}

void TqnSmtpServer::GenerateMessageID(std::string& AMessageID) { AMessageID = GenerateMessageId(GetServerHostName()); }

void TqnSmtpServer::DoCreateUserAccount(TqnSmtpCommandConnection* AConnection, const std::string& AUserName,
                                        const std::string& AEmail, std::unique_ptr<TqnMailUserAccountItem>& Account) {
    if (OnCreateUserAccount) OnCreateUserAccount(this, AConnection, AUserName, AEmail, Account);
}

void TqnSmtpServer::DoAuthenticate(TqnSmtpCommandConnection* AConnection, TqnMailUserAccountItem*& Account,
                                   const std::string& AUserName, bool& IsAuthorized, bool& Handled) {
    if (OnAuthenticate) OnAuthenticate(this, AConnection, Account, AUserName, IsAuthorized, Handled);
}

void TqnSmtpServer::DoMailFrom(TqnSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                               TqnSmtpMailFromAction& Action) {
    if (OnMailFrom) OnMailFrom(this, AConnection, AMailFrom, Action);
}

void TqnSmtpServer::DoRecipientTo(TqnSmtpCommandConnection* AConnection, const std::string& ARcptTo,
                                  std::string& AForwardTo, TqnSmtpRcptToAction& Action) {
    if (OnRecipientTo) OnRecipientTo(this, AConnection, ARcptTo, AForwardTo, Action);
}

void TqnSmtpServer::DoMessageReceived(TqnSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                                      const TqnStringList& ARecipients, TqnSmtpMessage& AMessage,
                                      TqnSmtpMailDataAction& Action) {
    if (OnMessageReceived) OnMessageReceived(this, AConnection, AMailFrom, ARecipients, AMessage, Action);
}

void TqnSmtpServer::DoMessageDelivered(TqnSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                                       const std::string& ARecipient, TqnMailUserAccountItem* Account,
                                       TqnSmtpMessage& AMessage, TqnSmtpMailDataAction& Action) {
    if (OnMessageDelivered) OnMessageDelivered(this, AConnection, AMailFrom, ARecipient, Account, AMessage, Action);
}

void TqnSmtpServer::DoMessageRelayed(TqnSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                                     const TqnStringList& ARecipients, TqnSmtpMessage& AMessage,
                                     TqnSmtpMailDataAction& Action) {
    if (OnMessageRelayed) OnMessageRelayed(this, AConnection, AMailFrom, ARecipients, AMessage, Action);
}

void TqnSmtpServer::DoStateChanged(TqnSmtpCommandConnection* AConnection) {
    if (OnStateChanged) OnStateChanged(this, AConnection);
}

void TqnSmtpServer::DoReset(TqnSmtpCommandConnection* AConnection) {
    if (OnReset) OnReset(this, AConnection);
}

// --- commands --------------------------------------------------------------------------------

void TqnSmtpServer::HandleHelo(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                               TqnTcpCommandParams& AParams) {
    RequireState(AConnection, ACommand, TqnSmtpState::smInit);
    const std::string domain = TrimText(AParams.Params);
    if (domain.empty()) RaiseError(ACommand, "HELO requires domain address", 501);
    AConnection->HeloDomain = domain;
    SetState(AConnection, TqnSmtpState::smHelo);
    if (!FUseAuth) AConnection->Authenticated = true;
    SendResponse(AConnection, ACommand, "250 " + GetServerHostName() + " Hello " + domain + ", pleased to meet you");
}

void TqnSmtpServer::HandleEhlo(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                               TqnTcpCommandParams& AParams) {
    RequireState(AConnection, ACommand, TqnSmtpState::smInit);
    const std::string domain = TrimText(AParams.Params);
    if (domain.empty()) RaiseError(ACommand, "EHLO requires domain address", 501);
    AConnection->HeloDomain = domain;
    SetState(AConnection, TqnSmtpState::smHelo);
    AConnection->Extended = true;
    if (!FUseAuth) AConnection->Authenticated = true;

    TqnStringList lines;
    lines.push_back("250-" + GetServerHostName() + " Hello " + domain + ", pleased to meet you");
    if (FUseAuth && AuthAvailable(AConnection)) {
        std::string mechanisms;
        auto add = [&mechanisms](const char* AWord) {
            if (!mechanisms.empty()) mechanisms += ' ';
            mechanisms += AWord;
        };
        if (FSaslFlags.Contains(TqnServerSaslFlag::ssUseLogin)) add("LOGIN");
        if (FSaslFlags.Contains(TqnServerSaslFlag::ssUseCramMD5)) add("CRAM-MD5");
        if (FSaslFlags.Contains(TqnServerSaslFlag::ssUseNTLM)) add("NTLM");
        if (FSaslFlags.Contains(TqnServerSaslFlag::ssUsePlain)) add("PLAIN");
        if (!mechanisms.empty()) {
            lines.push_back("250-AUTH " + mechanisms);
            lines.push_back("250-AUTH=" + mechanisms);
        }
    }
    if (UseTLS() != TqnServerTlsMode::stNone && !IsTlsConnection(*AConnection)) lines.push_back("250-STARTTLS");
    for (const auto& extension : FExtensions) lines.push_back("250-" + extension);
    const std::string last = MaxDataSize() > 0 ? "250 SIZE " + std::to_string(MaxDataSize()) : "250 HELP";
    SendMultipleLines(AConnection, std::move(lines), last);
}

void TqnSmtpServer::HandleNoop(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                               TqnTcpCommandParams& /*AParams*/) {
    SendResponse(AConnection, ACommand, "250 OK");
}

void TqnSmtpServer::HandleQuit(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                               TqnTcpCommandParams& /*AParams*/) {
    try {
        SendResponseAndClose(AConnection, ACommand, "221 " + GetServerHostName() + " closing connection");
    } catch (const EqnSocketError&) {
        // The client may already be gone; the connection closes either way.
    }
}

void TqnSmtpServer::HandleRset(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                               TqnTcpCommandParams& /*AParams*/) {
    RequireTls(AConnection, ACommand);
    AConnection->ClearTransaction();
    if (AConnection->State != TqnSmtpState::smInit) SetState(AConnection, TqnSmtpState::smHelo);
    DoReset(AConnection);
    SendResponse(AConnection, ACommand, "250 Reset state");
}

void TqnSmtpServer::ParseAddressArgument(const std::string& ACommand, const std::string& AParams,
                                         const std::string& AKeyword, std::string& AAddress) {
    const auto p = AsciiUpperCase(AParams).find(AKeyword);
    if (p == std::string::npos) RaiseError(ACommand, "Syntax error in parameters or arguments", 501);
    std::string name;
    // Only the path: parameters behind it (AUTH=<>) are no part of the address.
    const std::size_t start = p + AKeyword.size();
    const std::size_t end = AParams.find('<', start) == std::string::npos ? AParams.size() : SmtpPathEnd(AParams, start);
    GetEmailAddressParts(AParams.substr(start, end - start), name, AAddress);
}

bool TqnSmtpServer::IsNullPath(const std::string& AParams, const std::string& AKeyword) {
    const auto p = AsciiUpperCase(AParams).find(AKeyword);
    if (p == std::string::npos) return false;
    const auto start = AParams.find_first_not_of(' ', p + AKeyword.size());
    return start != std::string::npos && AParams.compare(start, 2, "<>") == 0 &&
           (start + 2 == AParams.size() || AParams[start + 2] == ' ');
}

void TqnSmtpServer::CheckMailParameters(const std::string& ACommand, const std::string& AParams) {
    // Without service extensions, parameters are ignored as they always were, except that a
    // message announced above the limit is refused now instead of after its whole transfer.
    const bool extended = !FExtensions.empty();
    for (const auto& parameter : SplitSmtpParameters(AParams, "FROM:")) {
        if (parameter.Keyword == "SIZE" && MaxDataSize() > 0) {
            std::int64_t size = 0;
            if (!parameter.HasValue || !ParseSizeValue(parameter.Value, size))
                RaiseError(ACommand, "Syntax error in parameters or arguments", 501);
            if (size > MaxDataSize()) RaiseError(ACommand, "Message size exceeds fixed maximum message size", 552);
            continue;
        }
        if (!extended) continue;
        if (parameter.Keyword == "BODY" && HasEhloKeyword(FExtensions, "8BITMIME")) {
            // The message is stored as received either way.
            const std::string body = AsciiUpperCase(parameter.Value);
            if (body == "7BIT" || body == "8BITMIME") continue;
        }
        // The AUTH lines of EHLO announce it; the submitter it names is not used.
        if (parameter.Keyword == "AUTH" && parameter.HasValue && FUseAuth && !FSaslFlags.Empty()) continue;
        RaiseError(ACommand, kUnknownParameters, 555);
    }
}

void TqnSmtpServer::HandleMail(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                               TqnTcpCommandParams& AParams) {
    RequireTls(AConnection, ACommand);
    RequireState(AConnection, ACommand, TqnSmtpState::smHelo);
    std::string address;
    ParseAddressArgument(ACommand, AParams.Params, "FROM:", address);
    // The null reverse-path of bounces: the address parser takes "<>" for the whole text, which
    // would give "<<>>" in the reply and the stored Return-path.
    if (IsNullPath(AParams.Params, "FROM:"))
        address.clear();
    else if (address.empty() || IsUnusableAddress(address))
        // No usable path: taking it as the null sender would turn any argument into a bounce.
        RaiseError(ACommand, "Syntax error in parameters or arguments", 501);
    CheckMailParameters(ACommand, AParams.Params);
    const bool routed = IsRoutedAddress(address);
    auto action = routed ? TqnSmtpMailFromAction::mfReject : TqnSmtpMailFromAction::mfAccept;
    DoMailFrom(AConnection, address, action);
    if (action == TqnSmtpMailFromAction::mfAccept) {
        SetState(AConnection, TqnSmtpState::smMail);
        // A transaction starts with no recipients, whatever an earlier one left behind.
        AConnection->ClearTransaction();
        AConnection->MailFrom = address;
        SendResponse(AConnection, ACommand, "250 <" + address + "> Sender ok");
        return;
    }
    if (routed) RaiseError(ACommand, "This server does not accept routed mail", 553);
    RaiseError(ACommand, "<" + address + "> Sender not permitted", 553);
}

void TqnSmtpServer::HandleRcpt(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                               TqnTcpCommandParams& AParams) {
    RequireTls(AConnection, ACommand);
    if (AConnection->State != TqnSmtpState::smMail && AConnection->State != TqnSmtpState::smRcpt)
        RaiseError(ACommand, "Bad sequence of commands", 503);
    std::string address;
    ParseAddressArgument(ACommand, AParams.Params, "TO:", address);
    // The null path names nobody to deliver to.
    if (IsNullPath(AParams.Params, "TO:") || IsUnusableAddress(address))
        RaiseError(ACommand, "Syntax error in parameters or arguments", 501);
    // No extension the server knows defines a parameter of RCPT.
    if (!FExtensions.empty() && !SplitSmtpParameters(AParams.Params, "TO:").empty())
        RaiseError(ACommand, kUnknownParameters, 555);

    auto action = TqnSmtpRcptToAction::rtAddressOk;
    if (address.empty()) {
        action = TqnSmtpRcptToAction::rtBadAddress;
    } else if (static_cast<long long>(AConnection->Recipients.size()) >= FMaxRecipients) {
        action = TqnSmtpRcptToAction::rtTooManyAddresses;
    } else if (IsRoutedAddress(address)) {
        action = TqnSmtpRcptToAction::rtRelayDenied;
    } else {
        auto wrapper = FindUserAccount(AConnection, "", address);
        if (!wrapper.Account() && !AConnection->Authenticated) action = TqnSmtpRcptToAction::rtRelayDenied;
    }

    std::string forward;
    DoRecipientTo(AConnection, address, forward, action);

    switch (action) {
        case TqnSmtpRcptToAction::rtAddressOk:
        case TqnSmtpRcptToAction::rtForward: {
            SetState(AConnection, TqnSmtpState::smRcpt);
            // A recipient named twice gets the message once.
            const std::string& recipient = action == TqnSmtpRcptToAction::rtForward ? forward : address;
            const bool known = std::any_of(
                AConnection->Recipients.begin(), AConnection->Recipients.end(),
                [&](const std::string& AKnown) { return SameAccountText(AKnown, recipient, CaseInsensitive()); });
            if (!known) AConnection->Recipients.push_back(recipient);
            SendResponse(AConnection, ACommand, "250 <" + address + "> Recipient ok");
            return;
        }
        case TqnSmtpRcptToAction::rtRelayDenied:
            RaiseError(ACommand, "<" + address + "> Relay denied", 550);
        case TqnSmtpRcptToAction::rtNotForward:
            RaiseError(ACommand, "<" + address + "> User not local; please try <" + forward + ">", 551);
        case TqnSmtpRcptToAction::rtTooManyAddresses:
            RaiseError(ACommand, "Too many recipients", 452);
        case TqnSmtpRcptToAction::rtDisabled:
            RaiseError(ACommand, "<" + address + "> Account disabled", 550);
        case TqnSmtpRcptToAction::rtBadAddress:
        default:
            RaiseError(ACommand, "<" + address + "> Invalid address", 500);
    }
}

void TqnSmtpServer::HandleData(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                               TqnTcpCommandParams& /*AParams*/) {
    RequireTls(AConnection, ACommand);
    RequireState(AConnection, ACommand, TqnSmtpState::smRcpt);
    SetState(AConnection, TqnSmtpState::smData);
    InstallMultiLineHandler(AConnection, std::make_unique<TqnSmtpCommandInfo>(ACommand, &TqnSmtpServer::HandleDataEnd));
    SendResponse(AConnection, ACommand, "354 Start mail input, end with <CRLF>.<CRLF>");
}

void TqnSmtpServer::HandleHelp(TqnSmtpCommandConnection* AConnection, const std::string& /*ACommand*/,
                               TqnTcpCommandParams& /*AParams*/) {
    TqnStringList lines;
    for (const auto& line : FHelpText) lines.push_back("214-" + line);
    SendMultipleLines(AConnection, std::move(lines), "214 End Of Help");
}

void TqnSmtpServer::HandleStartTls(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                   TqnTcpCommandParams& /*AParams*/) {
    if (UseTLS() == TqnServerTlsMode::stNone) RaiseError(ACommand, "TLS not available", 454);
    if (UseTLS() == TqnServerTlsMode::stImplicit || IsTlsConnection(*AConnection))
        RaiseError(ACommand, "connection is already secured", 454);
    AConnection->ResetSession();
    AConnection->ClearTransaction();
    AConnection->Extended = false;
    // A fresh command handler for the secured session; the plain-text bytes that followed
    // STARTTLS in the same read are dropped by the command layer once TLS is pending.
    InstallCommandHandler(AConnection);
    RequestStartTls(*AConnection);
    SendResponse(AConnection, ACommand, "220 please start a TLS connection");
}

void TqnSmtpServer::HandleUnknownCommand(TqnSmtpCommandConnection* /*AConnection*/, const std::string& ACommand,
                                         TqnTcpCommandParams& /*AParams*/) {
    RaiseError(ACommand, "Syntax error, command unrecognized: " + ACommand, 500);
}

// --- end of the message block ----------------------------------------------------------------

void TqnSmtpServer::HandleDataEnd(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                  TqnTcpCommandParams& AParams) {
    struct TransactionClearer {
        TqnSmtpCommandConnection* Connection;
        ~TransactionClearer() { Connection->ClearTransaction(); }
    } clearer{AConnection};

    InstallCommandHandler(AConnection);
    SetState(AConnection, TqnSmtpState::smHelo);

    // A block that could not be kept whole (its spool file could not be written) is refused
    // as a full disk would be.
    if (!AParams.Block) RaiseError(ACommand, "Requested action not taken: insufficient system storage", 452);
    TqnSmtpMessage msg(AParams.Block);
    msg.HeadLines = {"Received: from " + AConnection->HeloDomain + " [" + AConnection->RemoteIP() + "]",
                     "\tby " + GetServerHostName() + " [" + GetLocalAddress(AConnection) + "];",
                     "\t" + DateTimeToMailTime(Now())};
    if (!msg.HasMessageId()) {
        std::string id;
        GenerateMessageID(id);
        msg.HeadLines.push_back("Message-ID: " + id);
    }

    auto action = TqnSmtpMailDataAction::mdOk;
    DoMessageReceived(AConnection, AConnection->MailFrom, AConnection->Recipients, msg, action);
    if (action == TqnSmtpMailDataAction::mdOk) action = RelayMessage(AConnection, msg);
    if (action == TqnSmtpMailDataAction::mdOk) {
        msg.HeadLines.insert(msg.HeadLines.begin(), "Return-path: <" + AConnection->MailFrom + ">");
        action = DeliverMessage(AConnection, msg);
    }
    // All or nothing: the copies the handlers prepared are named only now that every one of
    // them is written; when one cannot be named, the others are taken back. After a failure
    // the prepared copies go with the message.
    if (action == TqnSmtpMailDataAction::mdOk && msg.HasPendingDeliveries()) {
        try {
            msg.CommitDeliveries();
        } catch (const std::exception&) {
            action = TqnSmtpMailDataAction::mdProcessingError;
        }
    }

    switch (action) {
        case TqnSmtpMailDataAction::mdOk:
            SendResponse(AConnection, ACommand, "250 Ok");
            return;
        case TqnSmtpMailDataAction::mdMailBoxFull:
            RaiseError(ACommand, "Requested mail action aborted: exceeded storage allocation", 552);
        case TqnSmtpMailDataAction::mdSystemFull:
            RaiseError(ACommand, "Requested action not taken: insufficient system storage", 452);
        case TqnSmtpMailDataAction::mdProcessingError:
            RaiseError(ACommand, "Requested action aborted: error in processing", 451);
        case TqnSmtpMailDataAction::mdTransactionFailed:
        default:
            RaiseError(ACommand, "Transaction failed", 554);
    }
}

TqnSmtpMailDataAction TqnSmtpServer::RelayMessage(TqnSmtpCommandConnection* AConnection, TqnSmtpMessage& AMessage) {
    TqnStringList relay;
    for (const auto& recipient : AConnection->Recipients) {
        auto wrapper = FindUserAccount(AConnection, "", recipient);
        if (!wrapper.Account()) relay.push_back(recipient);
    }
    auto action = TqnSmtpMailDataAction::mdOk;
    if (!relay.empty()) DoMessageRelayed(AConnection, AConnection->MailFrom, relay, AMessage, action);
    return action;
}

TqnSmtpMailDataAction TqnSmtpServer::DeliverMessage(TqnSmtpCommandConnection* AConnection,
                                                    TqnSmtpMessage& AMessage) {
    auto action = TqnSmtpMailDataAction::mdOk;
    for (const auto& recipient : AConnection->Recipients) {
        if (action != TqnSmtpMailDataAction::mdOk) break;
        auto wrapper = FindUserAccount(AConnection, "", recipient);
        if (wrapper.Account())
            DoMessageDelivered(AConnection, AConnection->MailFrom, recipient, wrapper.Account(), AMessage, action);
    }
    return action;
}

}  // namespace qn
