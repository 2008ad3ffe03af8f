#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command/TcpCommandServer.h"
#include "crypto/AuthChallenge.h"
#include "platform/Export.h"
#include "smtp/SmtpMessage.h"
#include "smtp/SmtpParameters.h"
#include "smtp/UserAccounts.h"

namespace qn QN_EXPORT {

class TqnSmtpServer;
class TqnSmtpCommandConnection;
class TqnNtAuthServerSspi;

using TqnStringList = std::vector<std::string>;

// Where a connection stands in the SMTP dialogue (stored in one byte).
enum class TqnSmtpState : std::uint8_t { smInit = 0, smHelo = 1, smMail = 2, smRcpt = 3, smData = 4 };

enum class TqnSmtpMailFromAction { mfAccept, mfReject };

enum class TqnSmtpRcptToAction {
    rtAddressOk,
    rtRelayDenied,
    rtBadAddress,
    rtForward,
    rtNotForward,
    rtTooManyAddresses,
    rtDisabled
};

enum class TqnSmtpMailDataAction { mdOk, mdMailBoxFull, mdSystemFull, mdProcessingError, mdTransactionFailed };

// ssUsePlain is AUTH PLAIN (RFC 4616), which the server offers only when asked to.
enum class TqnServerSaslFlag : std::uint8_t { ssUseLogin, ssUseCramMD5, ssUseNTLM, ssUsePlain };

// Set of AUTH mechanisms, one bit per TqnServerSaslFlag.
class TqnServerSaslFlags {
public:
    constexpr TqnServerSaslFlags() = default;
    constexpr TqnServerSaslFlags(std::initializer_list<TqnServerSaslFlag> AFlags) {
        for (auto flag : AFlags) FBits = static_cast<std::uint8_t>(FBits | Bit(flag));
    }
    static constexpr TqnServerSaslFlags All() {
        return {TqnServerSaslFlag::ssUseLogin, TqnServerSaslFlag::ssUseCramMD5, TqnServerSaslFlag::ssUseNTLM,
                TqnServerSaslFlag::ssUsePlain};
    }
    // What a server offers unless told otherwise: LOGIN, CRAM-MD5 and NTLM.
    static constexpr TqnServerSaslFlags Default() {
        return {TqnServerSaslFlag::ssUseLogin, TqnServerSaslFlag::ssUseCramMD5, TqnServerSaslFlag::ssUseNTLM};
    }

    constexpr bool Contains(TqnServerSaslFlag AFlag) const { return (FBits & Bit(AFlag)) != 0; }
    constexpr void Include(TqnServerSaslFlag AFlag) { FBits = static_cast<std::uint8_t>(FBits | Bit(AFlag)); }
    constexpr void Exclude(TqnServerSaslFlag AFlag) { FBits = static_cast<std::uint8_t>(FBits & ~Bit(AFlag)); }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr std::uint8_t Bits() const { return FBits; }
    friend constexpr bool operator==(TqnServerSaslFlags, TqnServerSaslFlags) = default;

private:
    static constexpr std::uint8_t Bit(TqnServerSaslFlag AFlag) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(AFlag));
    }
    std::uint8_t FBits = 0;
};

// Every refusal of an SMTP command; the message is the complete reply line ("550 text").
class EqnSmtpServerError : public EqnTcpCommandServerError {
public:
    EqnSmtpServerError(const std::string& ACommand, const std::string& AText, int ACode);
};

// Events. The connection argument is the SMTP connection the event concerns.
using TqnSmtpCreateUserAccountEvent =
    std::function<void(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection, const std::string& AUserName,
                       const std::string& AEmail, std::unique_ptr<TqnMailUserAccountItem>& Account)>;
// Account may be replaced by the handler (with an account that outlives the call).
using TqnSmtpAuthenticateEvent =
    std::function<void(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection, TqnMailUserAccountItem*& Account,
                       const std::string& AUserName, bool& IsAuthorized, bool& Handled)>;
using TqnSmtpMailFromEvent = std::function<void(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection,
                                                const std::string& AMailFrom, TqnSmtpMailFromAction& Action)>;
using TqnSmtpRecipientToEvent =
    std::function<void(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection, const std::string& ARcptTo,
                       std::string& AForwardTo, TqnSmtpRcptToAction& Action)>;
// AMessage is shared by every event of one message: head lines a handler changes are seen by the
// later ones. A handler that stores the message may register its copy with
// AMessage.AddPendingDelivery: the copies are named only once every event has succeeded.
using TqnSmtpMessageReceivedEvent =
    std::function<void(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                       const TqnStringList& ARecipients, TqnSmtpMessage& AMessage, TqnSmtpMailDataAction& Action)>;
using TqnSmtpMessageDeliveredEvent =
    std::function<void(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                       const std::string& ARecipient, TqnMailUserAccountItem* Account, TqnSmtpMessage& AMessage,
                       TqnSmtpMailDataAction& Action)>;
using TqnSmtpConnectionEvent = std::function<void(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection)>;
// Asked when a message's text outgrows memory, for the file that a delivery to ARecipient (the
// transaction's first local recipient, with its Account) would store it in, so that the text is
// written once (see TqnSpillTarget). With no local recipient it asks for the relay copy's file:
// ARecipient is the first recipient and Account null, and that head has no Return-path line.
// A handler that has one sets AFd, an unnamed file owned by the message from then on, and
// APlace, by which it knows the file again in the message's Body().TargetPlace(); the file then
// starts with the head the message is expected to get.
using TqnSmtpSpillFileEvent =
    std::function<void(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection, const std::string& ARecipient,
                       TqnMailUserAccountItem* Account, int& AFd, std::string& APlace)>;

// One SMTP client session. Its fields belong to the session's commands, which run one at a
// time under the connection's CommandLock (the events of a command may read them).
class TqnSmtpCommandConnection : public TqnCommandConnection {
public:
    TqnSmtpCommandConnection();
    ~TqnSmtpCommandConnection() override;

    TqnSmtpState State = TqnSmtpState::smInit;
    std::string HeloDomain;
    std::string UserName;
    bool Extended = false;
    bool Authenticated = false;
    std::string CramMD5Challenge;
    std::string MailFrom;
    TqnStringList Recipients;
    // The parameters of the transaction's MAIL (known to the server or to an extension the
    // application announces), of the RCPT being decided (set before OnRecipientTo), and of
    // each accepted recipient, by the text stored in Recipients.
    std::vector<TqnSmtpParameter> MailParameters;
    std::vector<TqnSmtpParameter> RcptParameters;
    std::map<std::string, std::vector<TqnSmtpParameter>> RecipientParameters;
    // The transaction's MAIL carried SMTPUTF8: its addresses may be UTF-8.
    bool SmtpUtf8 = false;
    // Over-long lines and unknown commands so far (see TqnSmtpServer::MaxBadCommands).
    int BadCommands = 0;
    // An AUTH was refused or failed: lines the client pipelined behind it may be its answers,
    // so unknown lines are neither echoed nor logged until a known command arrives.
    bool AuthAnswersMayFollow = false;
    // The Received date and the added Message-ID (empty: none) of the head that the message's
    // text was written after when it outgrew memory: its end takes them, so that the head it
    // gets is that one. None for a text that stayed in memory (an idle session pays a pointer).
    struct TqnSpilledHead {
        std::string Date;
        std::string MessageId;
    };
    std::unique_ptr<TqnSpilledHead> SpilledHead;

    TqnNtAuthServerSspi* NtlmAuth() const { return FNtlmAuth.get(); }
    // Drops the current NTLM context and keeps the new one. A template, so that only the code
    // that makes contexts needs their full type.
    template <typename TAuth>
    void SetNtlmAuth(std::unique_ptr<TAuth> AAuth) {
        FNtlmAuth = std::move(AAuth);
    }
    void SetNtlmAuth(std::nullptr_t) { FNtlmAuth.reset(); }

    // Forgets greeting and authentication; Extended and the transaction stay.
    void ResetSession();
    // Forgets sender, recipients and their parameters.
    void ClearTransaction();

private:
    std::shared_ptr<TqnNtAuthServerSspi> FNtlmAuth;
};

using TqnSmtpCommandHandler =
    void (TqnSmtpServer::*)(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                            TqnTcpCommandParams& AParams);

// Command-table entry that runs one handler method of the SMTP server.
class TqnSmtpCommandInfo : public TqnTcpCommandInfo {
public:
    TqnSmtpCommandInfo(const std::string& AName, TqnSmtpCommandHandler AHandler);

    TqnSmtpCommandHandler Handler() const { return FHandler; }
    void Execute(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) override;

private:
    TqnSmtpCommandHandler FHandler;
};

// The SMTP server component: greeting, command table, session state machine and delivery events.
class TqnSmtpServer : public TqnTcpCommandServer {
public:
    TqnSmtpServer();
    ~TqnSmtpServer() override;

    // Properties. UserAccounts is set up before Start (and read while nothing replaces it).
    TqnMailUserAccountList& UserAccounts() { return *FUserAccounts; }
    const TqnMailUserAccountList& UserAccounts() const { return *FUserAccounts; }
    void SetUserAccounts(const TqnMailUserAccountList& AValue);
    // Replaces the accounts by copies of AValue's while the server runs, from any thread: each
    // lookup sees the old list or the new one whole, and an account a command has found stays
    // valid until the command ends. Keeps CaseInsensitive.
    void ReplaceUserAccounts(const TqnMailUserAccountList& AValue);
    // How user names and e-mail addresses of the accounts compare (true: ASCII letters
    // folded). Passwords always compare exactly, by every mechanism.
    bool CaseInsensitive() const;
    void SetCaseInsensitive(bool AValue);
    bool UseAuth() const { return FUseAuth; }
    void SetUseAuth(bool AValue) { FUseAuth = AValue; }
    TqnServerSaslFlags SaslFlags() const { return FSaslFlags; }
    void SetSaslFlags(TqnServerSaslFlags AValue) { FSaslFlags = AValue; }
    // True (the default): AUTH is offered and taken on any connection. False: where TLS is
    // offered (STARTTLS allowed or required), only once the connection is secured; before,
    // EHLO lists no AUTH and AUTH gets 538 (530 where STARTTLS is required), so no password
    // crosses the network in clear text. Without TLS (stNone) AUTH stays on plain connections.
    bool PlainTextAuth() const { return FPlainTextAuth; }
    void SetPlainTextAuth(bool AValue) { FPlainTextAuth = AValue; }
    // AUTH may run on this connection now (see PlainTextAuth).
    bool AuthAvailable(TqnSmtpCommandConnection* AConnection);
    int MaxRecipients() const { return FMaxRecipients; }
    void SetMaxRecipients(int AValue) { FMaxRecipients = AValue; }
    // Over-long lines and unknown commands a connection may send; the one that reaches the
    // number is answered with 421 and the connection closes. 0 or less: no limit.
    int MaxBadCommands() const { return FMaxBadCommands; }
    void SetMaxBadCommands(int AValue) { FMaxBadCommands = AValue; }
    const TqnStringList& HelpText() const { return FHelpText; }
    void SetHelpText(const TqnStringList& AValue) { FHelpText = AValue; }
    // Further EHLO keywords. While there are any, MAIL and RCPT parameters that none of them
    // (nor SIZE or AUTH) defines get 555. The server itself implements PIPELINING, 8BITMIME
    // (BODY=) and SMTPUTF8 (UTF-8 addresses with the SMTPUTF8 parameter of MAIL, 553 without
    // it); the parameters of other extensions listed here (DSN's RET, ENVID, NOTIFY and ORCPT,
    // DELIVERBY, FUTURERELEASE, MT-PRIORITY, REQUIRETLS, RRVS, and any parameter named like
    // the extension) are taken and left to the application in MailParameters, RcptParameters
    // and RecipientParameters of the connection.
    const TqnStringList& Extensions() const { return FExtensions; }
    void SetExtensions(const TqnStringList& AValue) { FExtensions = AValue; }
    // Any thread, also while the server runs: replies use the new name at once.
    std::string HostName() const;
    void SetHostName(const std::string& AValue);

    // Events.
    TqnSmtpCreateUserAccountEvent OnCreateUserAccount;
    TqnSmtpAuthenticateEvent OnAuthenticate;
    TqnSmtpMailFromEvent OnMailFrom;
    TqnSmtpRecipientToEvent OnRecipientTo;
    TqnSmtpMessageReceivedEvent OnMessageReceived;
    TqnSmtpMessageDeliveredEvent OnMessageDelivered;
    TqnSmtpMessageReceivedEvent OnMessageRelayed;
    TqnSmtpConnectionEvent OnStateChanged;
    TqnSmtpConnectionEvent OnReset;
    TqnSmtpSpillFileEvent OnOpenSpillFile;

    // Helpers shared by the command handlers.
    [[noreturn]] static void RaiseError(const std::string& ACommand, const std::string& AText, int ACode);
    void RequireState(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnSmtpState AState);
    void RequireTls(TqnSmtpCommandConnection* AConnection, const std::string& ACommand);
    void SetState(TqnSmtpCommandConnection* AConnection, TqnSmtpState AState);
    // HostName, or the machine's name when it is empty. The machine's name is read at most
    // once per cMachineNameRefreshMs (every greeting and EHLO asks for it).
    std::string GetServerHostName() const;
    static constexpr std::uint32_t cMachineNameRefreshMs = 1000;
    std::string GetLocalAddress(TqnSmtpCommandConnection* AConnection) const;
    static bool IsRoutedAddress(const std::string& AAddress);
    // Account for a user name (AUTH) or, with an empty user name, for an address (RCPT, delivery).
    TqnMailUserAccountWrapper FindUserAccount(TqnSmtpCommandConnection* AConnection, const std::string& AUserName,
                                              const std::string& AEmail);

protected:
    // Overrides of the command server.
    void DoAcceptConnection(const TqnUserConnectionPtr& AConnection, bool& Handled) override;
    TqnUserConnectionPtr CreateDefaultConnection() override;
    void RegisterCommands() override;
    std::unique_ptr<TqnTcpCommandInfo> CreateCustomCommandInfo(TqnTcpCommandParams& AParams) override;
    void DoProcessCommandError(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams,
                               const std::exception& E) override;
    // 552 for a message; "500 Line too long" for a command line, which is dropped; a too long
    // exchange line ends the exchange.
    void DoMaxDataSizeExceeded(TqnCommandConnection* AConnection, bool& Handled) override;
    // Marks exchange lines, and unknown lines behind a refused AUTH, as confidential.
    void DoReceiveCommand(TqnCommandConnection* AConnection, TqnTcpCommandParams& AParams) override;
    // "421 <host> Service not available, closing transmission channel" before a time-out or a
    // connection limit closes the connection (not to a peer that reads nothing, nor in clear
    // text where the connection is TLS from its first byte and not yet secured).
    void SendClosingNotice(const TqnUserConnectionPtr& AConnection, TqnServerCloseReason AReason) override;

    // New virtual operations.
    virtual void GenerateCramMD5Challenge(std::string& AChallenge);
    virtual void GenerateMessageID(std::string& AMessageID);
    virtual void DoCreateUserAccount(TqnSmtpCommandConnection* AConnection, const std::string& AUserName,
                                     const std::string& AEmail, std::unique_ptr<TqnMailUserAccountItem>& Account);
    virtual void DoAuthenticate(TqnSmtpCommandConnection* AConnection, TqnMailUserAccountItem*& Account,
                                const std::string& AUserName, bool& IsAuthorized, bool& Handled);
    virtual void DoMailFrom(TqnSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                            TqnSmtpMailFromAction& Action);
    virtual void DoRecipientTo(TqnSmtpCommandConnection* AConnection, const std::string& ARcptTo,
                               std::string& AForwardTo, TqnSmtpRcptToAction& Action);
    virtual void DoMessageReceived(TqnSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                                   const TqnStringList& ARecipients, TqnSmtpMessage& AMessage,
                                   TqnSmtpMailDataAction& Action);
    virtual void DoMessageDelivered(TqnSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                                    const std::string& ARecipient, TqnMailUserAccountItem* Account,
                                    TqnSmtpMessage& AMessage, TqnSmtpMailDataAction& Action);
    virtual void DoMessageRelayed(TqnSmtpCommandConnection* AConnection, const std::string& AMailFrom,
                                  const TqnStringList& ARecipients, TqnSmtpMessage& AMessage,
                                  TqnSmtpMailDataAction& Action);
    virtual void DoStateChanged(TqnSmtpCommandConnection* AConnection);
    virtual void DoReset(TqnSmtpCommandConnection* AConnection);

public:
    // Command handlers (bound through TqnSmtpCommandInfo).
    void HandleEhlo(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnTcpCommandParams& AParams);
    void HandleHelo(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnTcpCommandParams& AParams);
    void HandleAuth(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnTcpCommandParams& AParams);
    // Steps of the AUTH exchanges: each further client line arrives in AParams.Params.
    void HandleAuthLogin(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                         TqnTcpCommandParams& AParams);
    void HandleAuthCramMD5(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                           TqnTcpCommandParams& AParams);
    void HandleAuthNtlm(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                        TqnTcpCommandParams& AParams);
    // The one line of PLAIN: authorization identity (empty or the user's own name), NUL,
    // user name, NUL, password.
    void HandleAuthPlain(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                         TqnTcpCommandParams& AParams);
    void HandleNoop(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnTcpCommandParams& AParams);
    void HandleQuit(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnTcpCommandParams& AParams);
    void HandleRset(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnTcpCommandParams& AParams);
    void HandleMail(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnTcpCommandParams& AParams);
    void HandleRcpt(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnTcpCommandParams& AParams);
    void HandleData(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnTcpCommandParams& AParams);
    void HandleHelp(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, TqnTcpCommandParams& AParams);
    void HandleStartTls(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                        TqnTcpCommandParams& AParams);
    void HandleDataEnd(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                       TqnTcpCommandParams& AParams);
    void HandleUnknownCommand(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                              TqnTcpCommandParams& AParams);

protected:
    // Credential tests of the exchanges; the application may answer through OnAuthenticate.
    // LOGIN and PLAIN use AuthenticateLogin.
    bool AuthenticateLogin(TqnSmtpCommandConnection* AConnection, const std::string& AUserName,
                           const std::string& APassword);
    bool AuthenticateCramMD5(TqnSmtpCommandConnection* AConnection, const std::string& AUserName,
                             const std::string& AChallenge, const std::string& ADigest);
    bool AuthenticateNtlm(TqnSmtpCommandConnection* AConnection, const std::string& AUserName);
    // Asks the guard, if there is one; a refusal ends the exchange with 535.
    void CheckAuthResult(TqnSmtpCommandConnection* AConnection, const std::string& ACommand, bool AIsAuthorized);

private:
    // The trace lines a message received on AConnection at ADate starts with.
    TqnStringList TraceLines(TqnSmtpCommandConnection* AConnection, const std::string& ADate) const;
    // Where the text of AConnection's message goes once it outgrows memory: the file a delivery
    // handler (OnOpenSpillFile) will store it in, after the head it is expected to get; or the
    // spool folder (no target) where that head cannot be told from the text's AFirstBytes.
    TqnSpillTarget SpillTarget(TqnSmtpCommandConnection* AConnection, std::string_view AFirstBytes);
    // The Base64 answer line decoded; "*" or a line that is no Base64 cancels with 501.
    std::string DecodeAuthLine(TqnSmtpCommandConnection* AConnection, const std::string& ALine);
    void CheckAuthAbort(TqnSmtpCommandConnection* AConnection, const std::string& ALine);
    [[noreturn]] void CancelAuth(TqnSmtpCommandConnection* AConnection);
    // Forgets the exchange and the greeting; the state goes back to smHelo without an event.
    void ResetAfterAuth(TqnSmtpCommandConnection* AConnection);
    // The argument after AKeyword is the null path "<>" (alone or followed by parameters).
    static bool IsNullPath(const std::string& AParams, const std::string& AKeyword);
    // The address of the path after AKeyword (the whole argument is parsed: a path is never
    // cut); 501 when the keyword is missing.
    void ParseAddressArgument(const std::string& ACommand, const std::string& AParams, const std::string& AKeyword,
                              std::string& AAddress);
    // The parameters of MAIL: SIZE against MaxDataSize whenever SIZE is announced; with
    // Extensions, BODY (8BITMIME) and AUTH, and 555 for any other.
    void CheckMailParameters(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                             const std::string& AParams);
    // The parameters of RCPT: those of announced extensions are taken, any other gets 555
    // (while there are Extensions).
    void CheckRcptParameters(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                             const std::string& AParams);
    // A non-ASCII address needs SMTPUTF8 announced and used (553), and must be UTF-8.
    void CheckAddressCharset(TqnSmtpCommandConnection* AConnection, const std::string& ACommand,
                             const std::string& AAddress, const char* ARole);
    // Counts an over-long line or an unknown command; true when it reached MaxBadCommands.
    bool CountBadCommand(TqnSmtpCommandConnection* AConnection);
    // The text of the 421 reply that closes such a connection.
    std::string TooManyBadCommandsText() const;
    TqnSmtpMailDataAction RelayMessage(TqnSmtpCommandConnection* AConnection, TqnSmtpMessage& AMessage);
    TqnSmtpMailDataAction DeliverMessage(TqnSmtpCommandConnection* AConnection, TqnSmtpMessage& AMessage);

    // FAccountsLock guards the pointer FUserAccounts (not the list): ReplaceUserAccounts swaps
    // it, FindUserAccount copies it and searches its copy unlocked.
    mutable std::mutex FAccountsLock;
    std::shared_ptr<TqnMailUserAccountList> FUserAccounts;
    bool FUseAuth = true;
    TqnServerSaslFlags FSaslFlags = TqnServerSaslFlags::Default();
    bool FPlainTextAuth = true;
    TqnAuthChallengeSource FChallenges;
    int FMaxRecipients = 100;
    int FMaxBadCommands = 10;
    TqnStringList FHelpText;
    TqnStringList FExtensions;
    // FHostNameLock guards FHostName and the machine's name read for it, with the server
    // tick (ClockTick) at which it was read.
    mutable std::mutex FHostNameLock;
    std::string FHostName;
    mutable std::string FMachineName;
    mutable std::uint32_t FMachineNameTick = 0;
    mutable bool FMachineNameRead = false;
};

}  // namespace qn
