#include "app/SmtpDaemon.h"

#include <iostream>

#include "app/IniFile.h"
#include "mail/Utils.h"
#include "platform/Exception.h"

namespace qn {

namespace {

constexpr const char* kSettingsSection = "SMTP";
constexpr const char* kCounterKey = "Counter";

// AUTH arguments and exchange lines carry credentials: only the mechanism word may be logged.
std::string LoggableParams(const TqnTcpCommandParams& AParams) {
    if (AParams.Command != "AUTH") return AParams.Params;
    const std::string word = AParams.Params.substr(0, AParams.Params.find(' '));
    const std::string upper = AsciiUpperCase(word);
    if (AParams.CommandLine.empty() || (upper != "LOGIN" && upper != "CRAM-MD5" && upper != "NTLM")) return "***";
    return word + (word.size() < AParams.Params.size() ? " ***" : "");
}

}  // namespace

TqnSmtpDaemon::TqnSmtpDaemon(const TqnDaemonOptions& AOptions) : FOptions(AOptions) {
    FServer.SetServerName("Quarnkit SMTP service");
    FServer.SetMaxDataSize(AOptions.MaxDataSize);
    FServer.SetLimits(AOptions.Limits);
    FServer.SetHelpText({"Commands Supported:", "HELO EHLO AUTH HELP QUIT MAIL NOOP RSET RCPT DATA STARTTLS"});
    FServer.SetPort(AOptions.Port);
    FServer.SetUseTLS(AOptions.UseTLS);
    FServer.SetUseAuth(AOptions.UseAuth);
    FServer.SetLocalBinding(AOptions.LocalBinding);
    FServer.SetHostName(AOptions.HostName);

    FFileHandler.SetServer(&FServer);
    FFileHandler.SetMailBoxDir(AOptions.MailBoxDir);
    FFileHandler.SetRelayDir(AOptions.RelayDir);

    FServer.OnStart = [this](auto*) { Log("==================\nStart Server"); };
    FServer.OnStop = [this](auto*) { Log("Stop Server"); };
    FServer.OnAcceptConnection = [this](auto*, const auto& AConnection, bool&) {
        Log("Accept Connection. Host: " + AConnection->RemoteIP());
    };
    FServer.OnCloseConnection = [this](auto*, const auto& AConnection) {
        if (!FStopping) Log("Close Connection. Host: " + AConnection->RemoteIP());
    };
    FServer.OnServerError = [this](auto*, const auto& AConnection, const auto& E) {
        Log(std::string("Error") + (AConnection ? " (" + AConnection->RemoteIP() + ")" : std::string()) + ": " +
            E.what());
    };
    FServer.OnReceiveCommand = [this](auto*, auto*, const TqnTcpCommandParams& AParams) {
        Log("Command: " + AParams.Command + " " + LoggableParams(AParams));
    };
    FServer.OnSendResponse = [this](auto*, auto*, const std::string&, const std::string& AResponse) { Log("Reply: " + AResponse); };
    FServer.OnAuthenticate = [this](TqnSmtpServer*, TqnSmtpCommandConnection*, TqnMailUserAccountItem*& Account,
                                    const std::string&, bool&, bool&) {
        if (Account) Log("Authenticate user: " + Account->UserName());
    };
    FServer.OnGetCertificate = [this](auto*, TqnCertificate*& ACertificate, auto&&, bool& Handled) {
        GetCertificate(ACertificate);
        Handled = true;
    };
}

TqnSmtpDaemon::~TqnSmtpDaemon() { Stop(); }

void TqnSmtpDaemon::LoadAccounts(const std::string& AFileName) {
    TqnIniFile file(AFileName);
    if (!file.Load()) throw EqnException("Cannot read the accounts file " + AFileName);
    auto& accounts = FServer.UserAccounts();
    accounts.Clear();
    for (const auto& section : file.Sections()) {
        auto* account = accounts.Add();
        account->SetUserName(section.Name);
        account->SetPassword(file.ReadString(section.Name, "Password", ""));
        account->SetDisplayName(file.ReadString(section.Name, "DisplayName", ""));
        account->SetEmail(file.ReadString(section.Name, "Email", ""));
    }
}

std::string TqnSmtpDaemon::SettingsFileName() const {
    return AddTrailingBackSlash(FOptions.MailBoxDir) + "smtp.dat";
}

void TqnSmtpDaemon::Start() {
    // Folder creation failures show up later, when a message cannot be stored.
    ForceFileDirectories(AddTrailingBackSlash(FFileHandler.MailBoxDir()));
    ForceFileDirectories(AddTrailingBackSlash(FFileHandler.RelayDir()));
    TqnIniFile settings(SettingsFileName());
    settings.Load();
    FFileHandler.SetCounter(static_cast<int>(settings.ReadInteger(kSettingsSection, kCounterKey, 1)));
    FServer.Start();
}

void TqnSmtpDaemon::Stop() {
    if (!FServer.Active()) return;
    FStopping = true;
    FServer.Stop();
    FStopping = false;
    TqnIniFile settings(SettingsFileName());
    settings.Load();
    settings.WriteString(kSettingsSection, kCounterKey, std::to_string(FFileHandler.Counter()));
    settings.Save();
}

void TqnSmtpDaemon::Log(const std::string& AText) {
    std::lock_guard lock(FLogLock);
    std::cout << AText << std::endl;
}

void TqnSmtpDaemon::GetCertificate(TqnCertificate*& ACertificate) {
    // Handshakes of several connections may ask at the same moment; one certificate serves all.
    std::lock_guard lock(FCertificateLock);
    if (FCertificateStore.Items().Count() == 0) {
        const TqnDateTime now = Now();
        TqnDateTime validTo = now;
        validTo.Day += 365;
        FCertificateStore.SetValidFrom(now);
        FCertificateStore.SetValidTo(validTo.Normalized());
        FCertificateStore.Items().Add(FCertificateStore.CreateSelfSigned(
            std::string("CN=QuarnTester,O=Quarnworks,E=") + kSampleAccountEmail, 0));
    }
    ACertificate = FCertificateStore.Items()[0];
}

}  // namespace qn
