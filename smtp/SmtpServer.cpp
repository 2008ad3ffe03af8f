#include "smtp/SmtpServer.h"

#include <algorithm>
#include <cctype>

#include "mail/EmailAddress.h"
#include "mail/MailUtils.h"
#include "mail/StringsUtils.h"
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
constexpr const char* kSyntaxError = "Syntax error in parameters or arguments";

// An unknown command word is echoed at most this long: a client's junk must not come back
// (and go into the log) at the length it was sent.
constexpr std::size_t kEchoedWordLength = 40;

// The word as it may be echoed: cut, and with what is no printable ASCII as "?".
std::string EchoedWord(const std::string& AWord) {
    std::string echo = AWord.substr(0, kEchoedWordLength);
    for (char& c : echo) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) c = '?';
    }
    if (AWord.size() > kEchoedWordLength) echo += "...";
    return echo;
}

// Parameters of service extensions that the server does not implement itself: when the
// application announces the extension, the parameter is taken and left to it.
struct TqnExtensionParameter {
    std::string_view Extension;
    bool Mail;  // a MAIL parameter, else RCPT
    std::string_view Keyword;
};
constexpr TqnExtensionParameter kExtensionParameters[] = {
    {"DSN", true, "RET"},           {"DSN", true, "ENVID"},          {"DSN", false, "NOTIFY"},
    {"DSN", false, "ORCPT"},        {"DELIVERBY", true, "BY"},       {"FUTURERELEASE", true, "HOLDFOR"},
    {"FUTURERELEASE", true, "HOLDUNTIL"}, {"MT-PRIORITY", true, "MT-PRIORITY"}, {"REQUIRETLS", true, "REQUIRETLS"},
    {"MTRK", true, "MTRK"},         {"SUBMITTER", true, "SUBMITTER"}, {"RRVS", false, "RRVS"},
};
// Extensions the server implements (or refuses) itself: their names are no parameters. (An
// application that announces SIZE itself, with no MaxDataSize, checks SIZE= itself.)
constexpr std::string_view kServerExtensions[] = {"PIPELINING", "8BITMIME", "SMTPUTF8", "AUTH",
                                                  "STARTTLS",   "HELP",     "CHUNKING", "BINARYMIME"};

// AKeyword of a MAIL (AMail) or RCPT command belongs to an extension of AExtensions: one the
// table names, or an extension of the application's own that is called like the parameter.
bool IsAnnouncedParameter(const TqnStringList& AExtensions, bool AMail, const std::string& AKeyword) {
    for (const auto& entry : kExtensionParameters)
        if (entry.Mail == AMail && entry.Keyword == AKeyword) return HasEhloKeyword(AExtensions, entry.Extension);
    for (const auto& own : kServerExtensions)
        if (own == AKeyword) return false;
    for (const auto& entry : kExtensionParameters)
        if (entry.Extension == AKeyword) return false;  // the extension's parameters have other names
    return HasEhloKeyword(AExtensions, AKeyword);
}

bool IsAsciiText(std::string_view AText) {
    return std::all_of(AText.begin(), AText.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An address that no path can carry: longer than a path may be (taking a part of it would
// store another address than the client gave), or holding angle brackets, which is what the
// address parser gives for an argument with "<>" but no address (the whole text or a part).
bool IsUnusableAddress(const std::string& AAddress) {
    // The 2 stands for the brackets: an address of 998 characters makes a path of 1000 and passes,
    // one of 999 does not.
    return AAddress.size() + 2 > kMaxPathLength || AAddress.find_first_of("<>") != std::string::npos;
}

// Strips spaces, tabs and other control characters from both ends, so a blank HELO argument
// becomes empty and is refused. The casts matter where char is signed: a byte above 127 would be
// negative there and be stripped as well.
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

// Forgets who the client is, but leaves Extended and the mail transaction alone; HandleStartTls
// clears those itself. State is assigned directly, so OnStateChanged is not raised for this step.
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
    MailParameters.clear();
    RcptParameters.clear();
    RecipientParameters.clear();
    SmtpUtf8 = false;
    SpilledHead.reset();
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
    if (FHandler == &TqnSmtpServer::HandleUnknownCommand) {
        (server->*FHandler)(connection, Name(), AParams);
        return;
    }
    connection->AuthAnswersMayFollow = false;
    try {
        (server->*FHandler)(connection, Name(), AParams);
    } catch (const EqnSmtpServerError&) {
        // A client that pipelined its answers behind a refused AUTH sends them as commands.
        if (Name() == "AUTH") connection->AuthAnswersMayFollow = true;
        throw;
    }
}

// ---------------------------------------------------------------------------------------------

TqnSmtpServer::TqnSmtpServer()
    : FUserAccounts(std::make_shared<TqnMailUserAccountList>()),
      FHelpText{"Commands Supported:", "HELO EHLO AUTH HELP QUIT MAIL NOOP RSET RCPT DATA STARTTLS"} {
    SetPort(25);
    SetServerName("Quarnkit SMTP service");
    // The same flag also decides in HandleRcpt whether two recipients that differ in case are one.
    FUserAccounts->SetCaseInsensitive(true);
}

// Stops while this object is still whole. The handlers use members and virtual methods of this
// class, and both would be gone by the time the base destructor runs.
TqnSmtpServer::~TqnSmtpServer() { Stop(); }

// Changes the current list in place, so a lookup that already holds this list works on the changed
// one. ReplaceUserAccounts puts a new list beside it instead.
void TqnSmtpServer::SetUserAccounts(const TqnMailUserAccountList& AValue) { FUserAccounts->Assign(AValue); }

// The copy is made before the lock is taken, so lookups wait only for the flag and the pointer
// swap, however long the list is. A lookup that fetched the old pointer finishes on the old list.
void TqnSmtpServer::ReplaceUserAccounts(const TqnMailUserAccountList& AValue) {
    auto accounts = std::make_shared<TqnMailUserAccountList>();
    accounts->Assign(AValue);
    std::lock_guard lock(FAccountsLock);
    // The case setting belongs to the server and carries over from the old list, whatever AValue
    // has set.
    accounts->SetCaseInsensitive(FUserAccounts->CaseInsensitive());
    FUserAccounts = std::move(accounts);  // the old list goes with its last finder
}

bool TqnSmtpServer::CaseInsensitive() const { return FUserAccounts->CaseInsensitive(); }

void TqnSmtpServer::SetCaseInsensitive(bool AValue) { FUserAccounts->SetCaseInsensitive(AValue); }

// --- helpers ---------------------------------------------------------------------------------

void TqnSmtpServer::RaiseError(const std::string& ACommand, const std::string& AText, int ACode) {
    throw EqnSmtpServerError(ACommand, AText, ACode);
}

// Answers 503 when a command comes out of order. It accepts exactly one state, which is why
// HandleRcpt, with two valid states, makes its own test.
void TqnSmtpServer::RequireState(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                 TqnSmtpState AState) {
    if (AConnection->State != AState) RaiseError(ACommand, "Bad sequence of commands", 503);
}

// Has an effect only in the mode that demands STARTTLS. MAIL, RCPT and DATA call it before their
// state check, so a plain-text client hears 530 even when its order of commands is wrong too.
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

// Raises the event on real changes only: a second RCPT stays in smRcpt and raises nothing. The new
// state is already in place when the event handler runs.
void TqnSmtpServer::SetState(TqnSmtpCommandConnection* AConnection, TqnSmtpState AState) {
    if (AConnection->State == AState) return;
    AConnection->State = AState;
    DoStateChanged(AConnection);
}

void TqnSmtpServer::SendClosingNotice(const TqnUserConnectionPtr& AConnection, TqnServerCloseReason AReason) {
    auto* connection = dynamic_cast<TqnCommandConnection*>(AConnection.get());
    // After a send timeout the peer is not taking data, so another line would only wait on it
    // again.
    if (!connection || AReason == TqnServerCloseReason::crSendTimeOut) return;
    const bool refused =
        AReason == TqnServerCloseReason::crTooManyConnections || AReason == TqnServerCloseReason::crTooManyFromAddress;
    // A refused client has no session yet; on an implicit-TLS port it is not even secured.
    if (refused ? UseTLS() == TqnServerTlsMode::stImplicit : !AConnection->SessionReady()) return;
    // The empty command name marks a line that answers no command. A client refused on a port with
    // explicit or no TLS still gets this in plain text.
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

// A configured name wins. Otherwise the machine name is used, cached under the lock because
// greetings, HELO replies and Received lines ask for it from several threads.
std::string TqnSmtpServer::GetServerHostName() const {
    std::lock_guard lock(FHostNameLock);
    if (!FHostName.empty()) return FHostName;
    const std::uint32_t now = ClockTick();
    // Unsigned subtraction gives the right age even after the tick has wrapped: read at 4294967290
    // and asked at 5, the age is 11. The separate flag is needed because 0 is a valid tick.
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

// Finds the account by user name, or by address when AUserName is empty, as the recipient code
// calls it. An account supplied by the event comes first and is owned by the returned wrapper; the
// list is not searched then. The event is asked at each lookup, so one recipient can lead to a
// call at RCPT, at relaying and at delivery.
TqnMailUserAccountWrapper TqnSmtpServer::FindUserAccount(TqnSmtpCommandConnection* AConnection,
                                                         const std::string& AUserName, const std::string& AEmail) {
    std::unique_ptr<TqnMailUserAccountItem> supplied;
    DoCreateUserAccount(AConnection, AUserName, AEmail, supplied);
    if (supplied) return TqnMailUserAccountWrapper(std::move(supplied));
    std::shared_ptr<TqnMailUserAccountList> accounts;
    {
        std::lock_guard lock(FAccountsLock);
        // Only the pointer is copied under the lock; the search runs without it. The copy keeps
        // this list alive if ReplaceUserAccounts swaps in another one meanwhile.
        accounts = FUserAccounts;
    }
    TqnMailUserAccountItem* found =
        AUserName.empty() ? accounts->FindByEmail(AEmail) : accounts->FindByUserName(AUserName);
    if (!found) return {};
    // The account lives inside the list, so the wrapper takes a share of the list and the pointer
    // stays valid as long as the wrapper does.
    return TqnMailUserAccountWrapper(found, std::move(accounts));
}

// --- overrides -------------------------------------------------------------------------------

void TqnSmtpServer::DoAcceptConnection(const TqnUserConnectionPtr& AConnection, bool& Handled) {
    // The base class goes first. If the connection was handled there, no greeting is sent.
    TqnTcpCommandServer::DoAcceptConnection(AConnection, Handled);
    if (Handled) return;
    auto* connection = AsSmtp(AConnection.get());
    SendResponse(connection, "", "220 " + GetServerHostName() + " " + ServerName());
}

// The handlers need this type: AsSmtp throws for a connection of another class.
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
    for (const auto& entry : kCommands) {
        TqnTcpCommandInfo* info = Commands().Add(std::make_unique<TqnSmtpCommandInfo>(entry.Name, entry.Handler));
        // An initial response on the AUTH line is as long as an exchange line may be.
        if (entry.Handler == &TqnSmtpServer::HandleAuth) info->SetTakesExchangeLine(true);
    }
}

// Wraps a command without an entry in the table so that it takes the same path as the known ones
// and ends in a 500 reply. The entry is not added to Commands(), so its server has to be set here;
// Execute calls the handler on it.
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
    if (connection->State == TqnSmtpState::smData) {
        InstallCommandHandler(AConnection);
        SetState(connection, TqnSmtpState::smHelo);
        connection->ClearTransaction();
        SendResponse(AConnection, "", "552 Requested action aborted: exceeded storage allocation");
        return;
    }
    // Outside a command: the session fields below are the commands' own.
    std::lock_guard commandLock(AConnection->CommandLock());
    // The handler that took the line is still installed.
    const bool exchange = dynamic_cast<TqnProcessLineHandler*>(AConnection->DataHandler()) != nullptr;
    if (exchange) {
        InstallCommandHandler(AConnection);
        ResetAfterAuth(connection);
        connection->AuthAnswersMayFollow = true;
    }
    if (CountBadCommand(connection)) {
        SendResponseAndClose(AConnection, "", "421 " + TooManyBadCommandsText());
        return;
    }
    if (exchange)
        SendResponse(AConnection, "AUTH", "500 Authentication exchange line is too long");
    else
        SendResponse(AConnection, "", "500 Line too long");
}

void TqnSmtpServer::DoReceiveCommand(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) {
    auto* connection = AsSmtp(AConnection);
    const bool exchangeLine = AParams.CommandLine.empty() && !AParams.Block;
    if (exchangeLine || (AParams.Unknown && connection->AuthAnswersMayFollow)) AParams.Confidential = true;
    TqnTcpCommandServer::DoReceiveCommand(AConnection, AParams);
}

bool TqnSmtpServer::CountBadCommand(TqnSmtpCommandConnection* AConnection) {
    ++AConnection->BadCommands;
    return FMaxBadCommands > 0 && AConnection->BadCommands >= FMaxBadCommands;
}

std::string TqnSmtpServer::TooManyBadCommandsText() const {
    return GetServerHostName() + " Too many unrecognized or over-long commands, closing transmission channel";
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
    // Without a handler Account stays empty and FindUserAccount turns to the list. The other event
    // methods below work alike: an unassigned event leaves the caller's preset in place.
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
    // Action arrives with the decision HandleRcpt has made, and the handler may overrule it either
    // way. AForwardTo is used for rtForward and rtNotForward.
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
    // The name goes into the trace line of every message and into the log.
    if (HasControlCharacter(domain)) RaiseError(ACommand, kSyntaxError, 501);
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
    if (HasControlCharacter(domain)) RaiseError(ACommand, kSyntaxError, 501);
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
    // Before HELO the state stays smInit, so RSET cannot stand in for the greeting. Afterwards it
    // returns to smHelo, and the client's greeting and login remain valid.
    if (AConnection->State != TqnSmtpState::smInit) SetState(AConnection, TqnSmtpState::smHelo);
    DoReset(AConnection);
    SendResponse(AConnection, ACommand, "250 Reset state");
}

void TqnSmtpServer::ParseAddressArgument(const std::string& ACommand, const std::string& AParams,
                                         const std::string& AKeyword, std::string& AAddress) {
    const auto p = AsciiUpperCase(AParams).find(AKeyword);
    if (p == std::string::npos) RaiseError(ACommand, kSyntaxError, 501);
    std::string name;
    // Only the path: parameters behind it (AUTH=<>) are no part of the address. A path
    // without brackets is taken whole, except in non-ASCII text, where the address parser
    // takes spaces for address characters and the parameters would become part of it.
    const std::size_t start = p + AKeyword.size();
    const bool bracketed = AParams.find('<', start) != std::string::npos;
    const std::size_t end = bracketed || !IsAsciiText(AParams) ? SmtpPathEnd(AParams, start) : AParams.size();
    GetEmailAddressParts(AParams.substr(start, end - start), name, AAddress);
}

// True for "FROM:<>" and "FROM: <> SIZE=5", false for "FROM:<>x", because the brackets must be
// followed by a space or the end. A lone '<' at the end compares unequal and reads nothing beyond
// the text.
bool TqnSmtpServer::IsNullPath(const std::string& AParams, const std::string& AKeyword) {
    const auto p = AsciiUpperCase(AParams).find(AKeyword);
    if (p == std::string::npos) return false;
    const auto start = AParams.find_first_not_of(' ', p + AKeyword.size());
    return start != std::string::npos && AParams.compare(start, 2, "<>") == 0 &&
           (start + 2 == AParams.size() || AParams[start + 2] == ' ');
}

void TqnSmtpServer::CheckMailParameters(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                        const std::string& AParams) {
    // Without service extensions, parameters are ignored as they always were, except that a
    // message announced above the limit is refused now instead of after its whole transfer.
    const bool extended = !FExtensions.empty();
    std::vector<TqnSmtpParameter> taken;
    for (auto& parameter : SplitSmtpParameters(AParams, "FROM:")) {
        if (extended && FindSmtpParameter(taken, parameter.Keyword)) RaiseError(ACommand, kSyntaxError, 501);
        if (parameter.Keyword == "SIZE" && MaxDataSize() > 0) {
            std::int64_t size = 0;
            if (!parameter.HasValue || !ParseSizeValue(parameter.Value, size)) RaiseError(ACommand, kSyntaxError, 501);
            if (size > MaxDataSize()) RaiseError(ACommand, "Message size exceeds fixed maximum message size", 552);
        } else if (extended && parameter.Keyword == "BODY" && HasEhloKeyword(FExtensions, "8BITMIME")) {
            // The message is stored as received either way.
            const std::string body = AsciiUpperCase(parameter.Value);
            if (body != "7BIT" && body != "8BITMIME") RaiseError(ACommand, kUnknownParameters, 555);
        } else if (extended && parameter.Keyword == "SMTPUTF8" && HasEhloKeyword(FExtensions, "SMTPUTF8")) {
            if (parameter.HasValue) RaiseError(ACommand, kSyntaxError, 501);
            AConnection->SmtpUtf8 = true;
        } else if (extended && !IsAnnouncedParameter(FExtensions, true, parameter.Keyword) &&
                   // The AUTH lines of EHLO announce it; the submitter it names is not used.
                   !(parameter.Keyword == "AUTH" && parameter.HasValue && FUseAuth && !FSaslFlags.Empty())) {
            RaiseError(ACommand, kUnknownParameters, 555);
        }
        taken.push_back(std::move(parameter));
    }
    AConnection->MailParameters = std::move(taken);
}

void TqnSmtpServer::CheckRcptParameters(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                        const std::string& AParams) {
    std::vector<TqnSmtpParameter> taken;
    for (auto& parameter : SplitSmtpParameters(AParams, "TO:")) {
        if (!FExtensions.empty()) {
            if (FindSmtpParameter(taken, parameter.Keyword)) RaiseError(ACommand, kSyntaxError, 501);
            if (!IsAnnouncedParameter(FExtensions, false, parameter.Keyword))
                RaiseError(ACommand, kUnknownParameters, 555);
        }
        taken.push_back(std::move(parameter));
    }
    AConnection->RcptParameters = std::move(taken);
}

void TqnSmtpServer::CheckAddressCharset(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                        const std::string& AAddress, const char* ARole) {
    // Without SMTPUTF8 announced, 8-bit addresses pass as they always did.
    if (IsAsciiText(AAddress) || !HasEhloKeyword(FExtensions, "SMTPUTF8")) return;
    // The replies must stay ASCII: the address is not echoed.
    if (!AConnection->SmtpUtf8) RaiseError(ACommand, std::string("Non-ASCII addresses not permitted for that ") + ARole, 553);
    if (!IsValidUtf8(AAddress)) RaiseError(ACommand, "Address is not valid UTF-8", 553);
}

void TqnSmtpServer::HandleMail(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                               TqnTcpCommandParams& AParams) {
    RequireTls(AConnection, ACommand);
    RequireState(AConnection, ACommand, TqnSmtpState::smHelo);
    // The path goes into the stored message and the log; the parameters to the application.
    if (HasControlCharacter(AParams.Params)) RaiseError(ACommand, kSyntaxError, 501);
    std::string address;
    ParseAddressArgument(ACommand, AParams.Params, "FROM:", address);
    // The null reverse-path of bounces: the address parser takes "<>" for the whole text, which
    // would give "<<>>" in the reply and the stored Return-path.
    if (IsNullPath(AParams.Params, "FROM:"))
        address.clear();
    else if (address.empty() || IsUnusableAddress(address))
        // No usable path: taking it as the null sender would turn any argument into a bounce.
        RaiseError(ACommand, kSyntaxError, 501);
    // A transaction starts with no recipients, whatever an earlier one left behind; its
    // parameters are this MAIL's.
    AConnection->ClearTransaction();
    CheckMailParameters(AConnection, ACommand, AParams.Params);
    CheckAddressCharset(AConnection, ACommand, address, "sender");
    const bool routed = IsRoutedAddress(address);
    auto action = routed ? TqnSmtpMailFromAction::mfReject : TqnSmtpMailFromAction::mfAccept;
    DoMailFrom(AConnection, address, action);
    if (action == TqnSmtpMailFromAction::mfAccept) {
        SetState(AConnection, TqnSmtpState::smMail);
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
    if (HasControlCharacter(AParams.Params)) RaiseError(ACommand, kSyntaxError, 501);
    std::string address;
    ParseAddressArgument(ACommand, AParams.Params, "TO:", address);
    // The null path names nobody to deliver to.
    if (IsNullPath(AParams.Params, "TO:") || IsUnusableAddress(address)) RaiseError(ACommand, kSyntaxError, 501);
    CheckRcptParameters(AConnection, ACommand, AParams.Params);
    CheckAddressCharset(AConnection, ACommand, address, "recipient");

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
            if (!known) {
                AConnection->Recipients.push_back(recipient);
                if (!AConnection->RcptParameters.empty())
                    AConnection->RecipientParameters[recipient] = AConnection->RcptParameters;
            }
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
    AConnection->SpilledHead.reset();
    // The block asks only while it is being received, on this connection's round: it is
    // handed to HandleDataEnd without the event.
    InstallMultiLineHandler(
        AConnection, std::make_unique<TqnSmtpCommandInfo>(ACommand, &TqnSmtpServer::HandleDataEnd),
        [this, AConnection](std::string_view AFirstBytes) { return SpillTarget(AConnection, AFirstBytes); });
    SendResponse(AConnection, ACommand, "354 Start mail input, end with <CRLF>.<CRLF>");
}

void TqnSmtpServer::HandleHelp(TqnSmtpCommandConnection* AConnection, const std::string& /*ACommand*/,
                               TqnTcpCommandParams& /*AParams*/) {
    TqnStringList lines;
    // The hyphen says that more lines follow; "214 End Of Help" closes the reply even when the
    // help text is empty.
    for (const auto& line : FHelpText) lines.push_back("214-" + line);
    SendMultipleLines(AConnection, std::move(lines), "214 End Of Help");
}

void TqnSmtpServer::HandleStartTls(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                   TqnTcpCommandParams& /*AParams*/) {
    if (UseTLS() == TqnServerTlsMode::stNone) RaiseError(ACommand, "TLS not available", 454);
    // An implicit-TLS connection is secured from the start, so a second handshake inside it is
    // refused.
    if (UseTLS() == TqnServerTlsMode::stImplicit || IsTlsConnection(*AConnection))
        RaiseError(ACommand, "connection is already secured", 454);
    // What the client said in plain text, its login included, does not count on the secured
    // connection. With State back at smInit it has to send EHLO again.
    AConnection->ResetSession();
    AConnection->ClearTransaction();
    AConnection->Extended = false;
    // A fresh command handler for the secured session; the plain-text bytes that followed
    // STARTTLS in the same read are dropped by the command layer once TLS is pending.
    InstallCommandHandler(AConnection);
    RequestStartTls(*AConnection);
    // The client starts its handshake after reading this line, so the 220 still has to travel in
    // plain text.
    SendResponse(AConnection, ACommand, "220 please start a TLS connection");
}

void TqnSmtpServer::HandleUnknownCommand(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                                         TqnTcpCommandParams& AParams) {
    // The line may be a credential: nothing of it is echoed, not even to OnSendResponse.
    const std::string word = AParams.Confidential ? std::string() : EchoedWord(ACommand);
    if (CountBadCommand(AConnection)) {
        EqnSmtpServerError error(word, TooManyBadCommandsText(), 421);
        error.CloseAfterReply = true;
        throw error;
    }
    if (AParams.Confidential) RaiseError(word, "Syntax error, command unrecognized", 500);
    RaiseError(word, "Syntax error, command unrecognized: " + word, 500);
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
    // A text written to its file after a head takes that head's date and Message-ID.
    const auto* spilled = AConnection->SpilledHead.get();
    msg.HeadLines = TraceLines(AConnection, spilled ? spilled->Date : DateTimeToMailTime(Now()));
    if (!msg.HasMessageId()) {
        std::string id = spilled ? spilled->MessageId : std::string();
        if (id.empty()) GenerateMessageID(id);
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

TqnStringList TqnSmtpServer::TraceLines(TqnSmtpCommandConnection* AConnection, const std::string& ADate) const {
    return {"Received: from " + AConnection->HeloDomain + " [" + AConnection->RemoteIP() + "]",
            "\tby " + GetServerHostName() + " [" + GetLocalAddress(AConnection) + "];", "\t" + ADate};
}

TqnSpillTarget TqnSmtpServer::SpillTarget(TqnSmtpCommandConnection* AConnection, std::string_view AFirstBytes) {
    TqnSpillTarget target;
    if (!OnOpenSpillFile || AConnection->Recipients.empty()) return target;
    // The first local recipient's copy; with none, the relay copy, if anything takes one.
    std::string recipient;
    TqnMailUserAccountWrapper local;  // keeps a supplied account alive until it has been asked
    for (const auto& candidate : AConnection->Recipients) {
        auto wrapper = FindUserAccount(AConnection, "", candidate);
        if (!wrapper.Account()) continue;
        recipient = candidate;
        local = std::move(wrapper);
        break;
    }
    TqnMailUserAccountItem* account = local.Account();
    if (!account) {
        if (!OnMessageRelayed) return target;
        recipient = AConnection->Recipients.front();
    }
    // The head HandleDataEnd builds for that copy, unless an event changes it (the delivery
    // then sees another head and stores a copy). The relay copy is made before the Return-path
    // goes in front: its envelope names the sender.
    const std::string date = DateTimeToMailTime(Now());
    TqnStringList lines = TraceLines(AConnection, date);
    const auto hasId = TqnSmtpMessage::HeaderHasMessageId(JoinLines(lines), AFirstBytes);
    if (!hasId) return target;
    std::string id;
    if (!*hasId) {
        GenerateMessageID(id);
        lines.push_back("Message-ID: " + id);
    }
    if (account) lines.insert(lines.begin(), "Return-path: <" + AConnection->MailFrom + ">");
    target.Head = JoinLines(lines);
    auto spilled = std::make_unique<TqnSmtpCommandConnection::TqnSpilledHead>(
        TqnSmtpCommandConnection::TqnSpilledHead{date, id});
    // Nothing that can fail comes after the file: the block owns it from the return on.
    OnOpenSpillFile(this, AConnection, recipient, account, target.Fd, target.Place);
    if (target.Fd < 0) return TqnSpillTarget{};
    AConnection->SpilledHead = std::move(spilled);
    return target;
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
