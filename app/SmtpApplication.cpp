#include "app/SmtpApplication.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "app/AccountNames.h"
#include "app/IniFile.h"
#include "app/KeptCertificate.h"
#include "app/LogEntry.h"
#include "app/WritableFolder.h"
#include "crypto/CryptApi.h"
#include "crypto/KeyContainer.h"
#include "mail/Utils.h"
#include "net/ProxyHeader.h"
#include "platform/Exception.h"
#include "platform/SystemError.h"
#include "server/TcpServerError.h"
#include "tls/SspiError.h"
#include "tls/NtAuthSspi.h"
#include "tls/TlsNetworkStream.h"
#include "tls/TlsSspi.h"

namespace qn {

namespace {

constexpr const char* kSettingsSection = "SMTP";
constexpr const char* kCounterKey = "Counter";

// A line that is no command is logged marked and cut short ("Command (unknown): ..."): a
// flood of junk must not fill the log. One that may carry a credential (what a client
// pipelined behind a refused AUTH) is not shown at all.
constexpr std::size_t kLoggedUnknownLength = 40;

// AUTH arguments and exchange lines carry credentials: of them only a known mechanism word is
// logged ("Command: AUTH LOGIN"); an exchange line shows as "Command: AUTH".
std::string KnownCommandText(const TqnTcpCommandParams& AParams) {
    if (AParams.Command != "AUTH") return AParams.Command + " " + AParams.Params;
    if (AParams.CommandLine.empty()) return AParams.Command;
    const std::string word = AsciiUpperCase(AParams.Params.substr(0, AParams.Params.find(' ')));
    if (word != "LOGIN" && word != "CRAM-MD5" && word != "NTLM" && word != "PLAIN") return AParams.Command;
    return AParams.Command + " " + word;
}

std::string LoggableCommand(const TqnTcpCommandParams& AParams) {
    if (AParams.Unknown) {
        if (AParams.Confidential) return "Command (unknown): [not shown]";
        const std::string& line = AParams.CommandLine.empty() ? AParams.Command : AParams.CommandLine;
        return "Command (unknown): " + line.substr(0, kLoggedUnknownLength) +
               (line.size() > kLoggedUnknownLength ? "..." : "");
    }
    return "Command: " + KnownCommandText(AParams);
}

// ", TLS 1.3": the protocol version a connection's handshake agreed on, when it can be told.
std::string TlsVersionText(TqnUserConnectionTls& AConnection) {
    auto* stream = dynamic_cast<TqnTlsNetworkStream*>(&AConnection.NetworkStream());
    TqnTlsSspi* session = stream ? stream->GetSession() : nullptr;
    const int version = session ? session->ProtocolVersion() : 0;
    if (version < 0x0301 || version > 0x0304) return std::string();
    return ", TLS 1." + std::to_string(version - 0x0301);
}

// A port in use (on one of ABindings) or one that needs privileges, in words that name the
// port and the way out; other failures as they are.
std::string ExplainStartError(const EqnTcpServerError& AError, int APort, const std::vector<std::string>& ABindings) {
    const std::string port = std::to_string(APort);
    std::string on;
    for (const auto& address : ABindings) on += (on.empty() ? " on " : ", ") + address;
    switch (AError.ErrorNumber()) {
        case wsa::WSAEADDRINUSE:
            return "Port " + port + " is in use" + on + " (" + AError.what() +
                   "): stop the program that listens on it, or choose another port";
        case wsa::WSAEACCES:
            return "Port " + port + " needs privileges (" + AError.what() +
                   "): ports below 1024 need root or the capability CAP_NET_BIND_SERVICE "
                   "(setcap cap_net_bind_service=+ep on the program); or choose a port from 1024 up";
        default: return AError.what();
    }
}

}  // namespace

namespace {

TqnSmtpApplication::TqnLogEntrySink TextOnly(TqnSmtpApplication::TqnLogSink ASink) {
    if (!ASink) return nullptr;
    return [sink = std::move(ASink)](const TqnLogEntry& AEntry) { sink(std::string(AEntry.Text)); };
}

}  // namespace

TqnSmtpApplication::TqnSmtpApplication(TqnLogSink ALogSink, TqnLogLines ALines)
    : TqnSmtpApplication(TextOnly(std::move(ALogSink)), ALines) {}

TqnSmtpApplication::TqnSmtpApplication(TqnLogEntrySink ALogSink, TqnLogLines ALines)
    : FLogSink(std::move(ALogSink)), FFullLog(ALines == TqnLogLines::llFull) {
    FServer.SetServerName("Quarnkit SMTP service");
    FServer.SetHelpText({"Commands Supported:", "HELO EHLO AUTH HELP QUIT MAIL NOOP RSET RCPT DATA STARTTLS"});
    FFileHandler.SetServer(&FServer);

    FServer.OnStart = [this](auto*) { Log("start", nullptr, "==================\r\nStart Server"); };
    FServer.OnStop = [this](auto*) { Log("stop", nullptr, "Stop Server"); };
    FServer.OnAcceptConnection = [this](auto*, const auto& AConnection, bool&) {
        Log("accept", AConnection.get(), "Accept Connection. Host: " + AConnection->RemoteIP());
    };
    FServer.OnCloseConnection = [this](auto*, const auto& AConnection) {
        if (!FStopping) Log("close", AConnection.get(), "Close Connection. Host: " + AConnection->RemoteIP());
    };
    FServer.OnServerError = [this](auto*, const auto& AConnection, const auto& E) {
        CountServerError(E);
        Log("error", AConnection.get(),
            std::string("Error") + (AConnection ? " (" + AConnection->RemoteIP() + ")" : std::string()) + ": " +
                E.what());
    };
    FFileHandler.OnStoreError = [this](auto*, TqnSmtpCommandConnection* AConnection, const std::exception& E) {
        FCounters.StoreError();
        Log("error", AConnection,
            std::string("Store error") + (AConnection ? " (" + AConnection->RemoteIP() + ")" : std::string()) + ": " +
                E.what());
    };
    FFileHandler.OnMessageStored = [this](auto*, TqnSmtpCommandConnection* AConnection, const std::string& APath,
                                          const std::string& ARecipient, std::int64_t ASize) {
        if (FFullLog)
            Log("stored", AConnection, "Stored " + APath + " for " + ARecipient + ", " + std::to_string(ASize) + " bytes");
        MessageStored(APath, ASize);
    };
    FServer.OnReceiveCommand = [this](auto*, TqnCommandConnection* AConnection, const TqnTcpCommandParams& AParams) {
        // The end of a message's data comes as the DATA command's block: an event of its own.
        if (FFullLog && AParams.Command == "DATA" && AParams.CommandLine.empty())
            Log("data", AConnection, "End of data");
        else
            Log("command", AConnection, LoggableCommand(AParams));
    };
    FServer.OnSendResponse = [this](auto*, TqnCommandConnection* AConnection, const std::string& ACommand,
                                    const std::string& AResponse) {
        // 235 logged in, 535 credentials refused (only AUTH answers with these), 454 to AUTH:
        // refused while the login guard holds the user or address locked.
        if (AResponse.starts_with("235")) FCounters.AuthSucceeded();
        else if (AResponse.starts_with("535") || (AResponse.starts_with("454") && ACommand == "AUTH")) FCounters.AuthFailed();
        Log("reply", AConnection, "Reply: " + AResponse);
    };
    if (FFullLog) FServer.OnSendMultiLineResponse = [this](auto*, TqnCommandConnection* AConnection,
                                             const std::vector<std::string>& ALines, int ALineCount,
                                             const std::string& ALastLine) {
        for (int i = 0; i < ALineCount; ++i) Log("reply", AConnection, "Reply: " + ALines[static_cast<std::size_t>(i)]);
        if (!ALastLine.empty()) Log("reply", AConnection, "Reply: " + ALastLine);
    };
    FServer.OnAuthenticate = [this](TqnSmtpServer*, TqnSmtpCommandConnection* AConnection,
                                    TqnMailUserAccountItem*& Account, const std::string&, bool&, bool&) {
        if (Account) Log("auth", AConnection, "Authenticate user: " + Account->UserName());
    };
    // Raised once per completed handshake; the verdict stays the server's.
    FServer.OnVerifyClient = [this](TqnTcpServerTls*, TqnUserConnectionTls* AConnection, TqnCertificate*,
                                    const std::string&, std::int32_t, bool& AVerified) {
        if (!AVerified) return;
        FCounters.TlsHandshakeDone();
        if (FFullLog) Log("tls", AConnection, "TLS established. Host: " + AConnection->RemoteIP() + TlsVersionText(*AConnection));
    };
    FGuard.OnLockLogin = [this](TqnServerGuard*, const std::string& AUserName, const std::string& AIP, int,
                                std::uint32_t) {
        // Runs under the guard's lock: its settings are read here, not through the guard.
        const TqnGuardLoginDelay& settings = FGuardSettings;
        const bool address = AUserName.empty();
        Log("Login locked: " + (address ? "address " + AIP : "user " + PrintableName(AUserName) + " from " + AIP) +
            " for " + std::to_string(settings.LockPeriod / 1000) + " s after " +
            std::to_string(address ? settings.AddressLockAfter : settings.LockAfter) + " failed logins");
    };
    FServer.OnGetCertificate = [this](auto*, TqnCertificate*& ACertificate, TqnCertificateList* AExtraCerts,
                                      bool& Handled) {
        GetCertificate(ACertificate, AExtraCerts);
        Handled = true;
    };
}

TqnSmtpApplication::~TqnSmtpApplication() { Stop(); }

void TqnSmtpApplication::SetMessageStoredSink(TqnStoredSink ASink) {
    std::lock_guard lock(FStoredLock);
    FStoredSink = std::move(ASink);
}

void TqnSmtpApplication::MessageStored(const std::string& APath, std::int64_t ASize) noexcept {
    // The store reports a relayed file once per recipient: it counts, and goes on, once.
    try {
        const std::string folder = APath.substr(0, APath.rfind('/') + 1);
        TqnStoredMessage stored{APath, "", ASize};
        if (folder != AddTrailingBackSlash(FFileHandler.RelayDir())) {
            const std::string parent = folder.substr(0, folder.size() - 1);
            stored.UserName = parent.substr(parent.rfind('/') + 1);
        }
        if (!FCounters.FileStored(APath, stored.UserName, ASize)) return;
        std::shared_lock lock(FStoredLock);
        if (FStoredSink) FStoredSink(stored);
    } catch (...) {
        // The message is stored and answered as such; an observer's failure changes nothing.
    }
}

void TqnSmtpApplication::CountServerError(const std::exception& AError) {
    if (const auto* server = dynamic_cast<const EqnTcpServerError*>(&AError)) {
        const int code = server->ErrorNumber();
        if (code == cTcpServerTooManyConnections || code == cTcpServerTooManyFromAddress ||
            code == cTcpServerConnectionBlocked || code == cTcpServerNotFromProxy)
            FCounters.ConnectionRefused();
    } else if (dynamic_cast<const EqnSSPIError*>(&AError) ||
               std::string_view(AError.what()).starts_with("TLS handshake not completed")) {
        FCounters.TlsFailed();
    }
}

namespace {

// Accounts whose names cannot be mailbox folders are left out, each with a line in ARefused.
void ReadAccounts(const std::string& AFileName, const TqnSmtpFileHandler& AStore, TqnMailUserAccountList& AAccounts,
                  std::vector<std::string>& ARefused) {
    TqnIniFile file(AFileName);
    if (!file.Load()) throw EqnException("Cannot read the accounts file " + AFileName);
    AAccounts.Clear();
    const std::string mailbox = AStore.MailBoxDir();
    const std::string relay = AStore.RelayDir();
    for (const auto& section : file.Sections()) {
        const std::string problem = AccountNameProblem(section.Name, mailbox, relay);
        if (!problem.empty()) {
            ARefused.push_back("Account refused: " + PrintableName(section.Name) + " (" + problem + ") in " + AFileName);
            continue;
        }
        auto* account = AAccounts.Add();
        account->SetUserName(section.Name);
        account->SetPassword(file.ReadString(section.Name, "Password", ""));
        account->SetDisplayName(file.ReadString(section.Name, "DisplayName", ""));
        account->SetEmail(file.ReadString(section.Name, "Email", ""));
    }
}

}  // namespace

void TqnSmtpApplication::LoadAccounts(const std::string& AFileName) {
    std::vector<std::string> refused;
    ReadAccounts(AFileName, FFileHandler, FServer.UserAccounts(), refused);
    for (const auto& line : refused) Log(line);
}

void TqnSmtpApplication::ReloadAccounts(const std::string& AFileName) {
    TqnMailUserAccountList accounts;
    std::vector<std::string> refused;
    try {
        ReadAccounts(AFileName, FFileHandler, accounts, refused);
    } catch (const std::exception& E) {
        Log(std::string(E.what()) + "; the accounts stay as they were");
        return;
    }
    for (const auto& line : refused) Log(line);
    FServer.ReplaceUserAccounts(accounts);
    RegisterNtlmAccounts(accounts);
    Log("Accounts reloaded: " + std::to_string(accounts.Count()) + " from " + AFileName);
}

void TqnSmtpApplication::ReloadCertificates() {
    std::vector<std::pair<std::string, std::string>> names;
    {
        std::lock_guard lock(FCertificateLock);
        names = FCertificateFileNames;
    }
    if (names.empty()) {
        Log("No certificate files to reread; the self-signed certificate stays");
        return;
    }
    std::vector<std::unique_ptr<TqnCertificateFiles>> files;
    try {
        files = LoadCertificatePairs(names);
    } catch (const std::exception& E) {
        Log(std::string(E.what()) + "; the certificates stay as they were");
        return;
    }
    {
        std::lock_guard lock(FCertificateLock);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(FRetiredCertificates,
                      [now](const TqnRetiredCertificates& AOld) { return now - AOld.Since > std::chrono::minutes(1); });
        FRetiredCertificates.push_back({now, std::move(FCertificateFiles)});
        FCertificateFiles = std::move(files);
    }
    Log("Certificates reloaded: " + std::to_string(names.size()) + " from " + names.front().first +
        (names.size() > 1 ? " and others" : ""));
}

void TqnSmtpApplication::RegisterNtlmAccounts(const TqnMailUserAccountList& AList) {
    // NTLM logs in the same accounts with the same passwords as LOGIN and CRAM-MD5.
    std::vector<TqnNtlmAccount> accounts;
    const auto& list = AList;
    for (int i = 0; i < list.Count(); ++i)
        accounts.push_back({list.Items(i)->UserName(), list.Items(i)->Password(), ""});
    NtlmAccounts().Assign(accounts);
}

void TqnSmtpApplication::Start(const TqnAppSettings& ASettings) {
    // Settings must not change under a running server; this is the error its own Start gives.
    if (FServer.Active()) throw EqnTcpServerError(cTcpServerAlreadyStartedText, cTcpServerAlreadyStarted);
    // The folders first: which account names are refused depends on them.
    FFileHandler.SetMailBoxDir(ASettings.MailBoxDir);
    FFileHandler.SetRelayDir(ASettings.RelayDir);
    if (ASettings.AccountsFile.empty())
        FServer.UserAccounts().Clear();
    else
        LoadAccounts(ASettings.AccountsFile);
    RegisterNtlmAccounts(FServer.UserAccounts());
    {
        std::vector<std::pair<std::string, std::string>> names;
        if (!ASettings.CertFile.empty() || !ASettings.KeyFile.empty())
            names.emplace_back(ASettings.CertFile, ASettings.KeyFile);
        names.insert(names.end(), ASettings.MoreCertificates.begin(), ASettings.MoreCertificates.end());
        auto files = LoadCertificatePairs(names);
        std::lock_guard lock(FCertificateLock);
        FCertificateFiles = std::move(files);
        FCertificateFileNames = std::move(names);
        FRetiredCertificates.clear();  // no handshake runs while the server is stopped
        // The store makes its certificate at the first handshake; Stop removed the last one.
        const bool ec = ASettings.KeyType == TqnSelfSignedKeyType::skEc;
        FCertificateStore.SetProviderType(ec ? PROV_EC_ECDSA_FULL : PROV_RSA_FULL);
        // An empty provider name stands for the type's own provider.
        FCertificateStore.SetCSP(ec ? "" : "Microsoft Base Cryptographic Provider v1.0");
        FCertificateStore.SetKeyLength(ec ? 256 : 2048);
        FCertificateStore.SetSignatureAlgorithm(ec ? szOID_ECDSA_SHA256 : szOID_RSA_SHA256RSA);
    }

    FServer.SetPort(ASettings.Port);
    FServer.SetUseAuth(ASettings.UseAuth);
    FServer.SetSaslFlags(ASettings.OfferAuthPlain ? TqnServerSaslFlags::All() : TqnServerSaslFlags::Default());
    FServer.SetPlainTextAuth(ASettings.PlainTextAuth);
    FServer.SetUseTLS(ASettings.UseTLS);
    // TLS 1.2 and 1.3, or 1.3 alone; the system policy still applies on top.
    FServer.SetTLSFlags({TqnTlsFlag::tfUseTLS12, TqnTlsFlag::tfUseTLS13});
    FServer.SetMinProtocolVersion(ASettings.TlsMinVersion >= 13 ? 0x0304 : 0x0303);
    const bool everyAddress = ASettings.LocalBindings.empty() && ASettings.ListenOnAllAddresses;
    FServer.SetLocalBinding("");
    FServer.SetLocalBindings(everyAddress ? std::vector<std::string>{"0.0.0.0", "::"} : ASettings.LocalBindings);
    FServer.SetMaxDataSize(ASettings.MaxDataSize);
    FServer.SetLimits(ASettings.Limits);
    if (ASettings.LoginGuard) {
        FGuard.Reset();
        FGuardSettings = ASettings.LoginDelay;
        FGuard.SetLoginDelay(ASettings.LoginDelay);
        FGuard.SetEnableConnectCheck(false);
        FServer.SetGuard(&FGuard);
    } else {
        FServer.SetGuard(nullptr);
    }
    FServer.SetExtensions(ASettings.UseExtensions ? TqnStringList{"PIPELINING", "8BITMIME", "SMTPUTF8"} : TqnStringList{});
    FServer.SetHostName(ASettings.HostName);
    std::vector<std::string> certificateLines;
    if (ASettings.KeepSelfSignedCertificate && ASettings.UseTLS != TqnServerTlsMode::stNone &&
        ASettings.CertFile.empty() && ASettings.KeyFile.empty())
        certificateLines = KeepSelfSignedCertificate();
    if (ASettings.Threads > 0) {
        // Kept at their number: a pool above its minimum ends idle workers at the next item
        // and starts new ones for the next burst.
        FServer.SetMaxThreadCount(ASettings.Threads);
        FServer.SetMinThreadCount(ASettings.Threads);
    }
    std::shared_ptr<TqnProxySources> proxySources;
    if (ASettings.ProxyProtocol) {
        proxySources = std::make_shared<TqnProxySources>();
        if (!proxySources->Parse(ASettings.ProxyFrom)) throw EqnException("invalid balancer list: " + ASettings.ProxyFrom);
    }
    FServer.SetProxySources(std::move(proxySources));
    if (ASettings.CheckFoldersAtStart) {
        EnsureWritableFolder("mailbox", FFileHandler.MailBoxDir());
        EnsureWritableFolder("relay", FFileHandler.RelayDir());
    } else {
        // Folder creation failures show up later, when a message cannot be stored.
        ForceFileDirectories(AddTrailingBackSlash(FFileHandler.MailBoxDir()));
        ForceFileDirectories(AddTrailingBackSlash(FFileHandler.RelayDir()));
    }
    // The part of a large message that does not stay in memory waits in the relay folder (as
    // an unnamed file), on the file system its copies go to, which can copy it within itself.
    FServer.SetSpoolFolder(FFileHandler.RelayDir().empty() ? std::string(".") : FFileHandler.RelayDir());
    // After a crash the saved counter is behind the stored files, and killed writers left
    // temporary files behind.
    FFileHandler.RecoverFolders();
    try {
        try {
            FServer.Start();
        } catch (const EqnTcpServerError& E) {
            // A system without IPv6 still serves its IPv4 clients.
            if (!everyAddress || (E.ErrorNumber() != wsa::WSAEAFNOSUPPORT && E.ErrorNumber() != wsa::WSAEADDRNOTAVAIL))
                throw;
            FServer.SetLocalBindings({"0.0.0.0"});
            FServer.Start();
            Log("start", nullptr, std::string("No IPv6 here (") + E.what() + "): listening on IPv4 only");
        }
    } catch (const EqnTcpServerError& E) {
        throw EqnTcpServerError(ExplainStartError(E, ASettings.Port, FServer.LocalBindings()), E.ErrorNumber());
    }
    for (const auto& line : certificateLines) Log("start", nullptr, line);
}

std::vector<std::string> TqnSmtpApplication::KeepSelfSignedCertificate() {
    const auto startedAt = std::filesystem::file_time_type::clock::now();
    std::lock_guard lock(FCertificateLock);
    FCertificateStore.Close();
    TqnKeptCertificate kept = ObtainKeptCertificate(FCertificateStore, FServer.GetServerHostName());
    FKeepCertificate = true;
    std::vector<std::string> lines;
    // Earlier runs (and earlier versions) made a certificate per run; a crash left its key.
    const std::filesystem::path folder = std::filesystem::path(kept.CertificateFile).parent_path();
    if (const int removed = RemoveTemporaryKeys(folder, startedAt))
        lines.push_back("Removed " + std::to_string(removed) + " key(s) of earlier runs' temporary certificates from " +
                        folder.string());
    std::string names;
    for (const auto& name : kept.Names) names += (names.empty() ? "" : ", ") + name.substr(name.find(':') + 1);
    lines.push_back(std::string(kept.Made ? "Made" : "Kept") + " self-signed certificate for " + names +
                    ", valid until " + ValidUntilText(*kept.Certificate) + ": " + kept.CertificateFile);
    lines.push_back("Certificate SHA-256 fingerprint: " + Sha256Fingerprint(*kept.Certificate));
    FCertificateStore.Items().Add(std::move(kept.Certificate));
    return lines;
}

void TqnSmtpApplication::Stop() {
    struct TqnStoppingScope {
        std::atomic<bool>& Flag;
        explicit TqnStoppingScope(std::atomic<bool>& AFlag) : Flag(AFlag) { Flag = true; }
        ~TqnStoppingScope() { Flag = false; }
    } stopping(FStopping);
    FServer.Stop();
    RemoveSelfSignedCertificate();
    std::lock_guard lock(FCertificateLock);
    FRetiredCertificates.clear();
}

void TqnSmtpApplication::RemoveSelfSignedCertificate() {
    // The run's self-signed certificate ends with the run, and so does its private key:
    // containers would pile up run after run otherwise. The next run makes a new one.
    std::string failure;
    {
        std::lock_guard lock(FCertificateLock);
        if (FKeepCertificate) {
            // A kept certificate stays for the next run, key and all.
            FKeepCertificate = false;
            FCertificateStore.Close();
            FCertificateStore.SetKeyName("");
            return;
        }
        if (FCertificateStore.KeyName().empty()) return;
        FCertificateStore.Close();
        const std::string container = FCertificateStore.KeyName();
        FCertificateStore.SetKeyName("");
        try {
            // Gone already is fine: another program's start may have cleared it away.
            if (!TqnKeyContainer::Delete(container, FCertificateStore.CSP(), FCertificateStore.ProviderType()) &&
                GetLastErrorCode() != crypt::NTE_BAD_KEYSET)
                failure = GetCryptErrorText(GetLastErrorCode(), "CryptAcquireContext");
        } catch (const EqnException& E) {
            failure = E.what();
        }
        if (!failure.empty()) failure += " (key container " + container + ")";
    }
    if (!failure.empty()) Log("Error: " + failure);
}

std::string TqnSmtpApplication::SettingsFileName(const std::string& AMailBoxDir) {
    return AddTrailingBackSlash(AMailBoxDir) + "smtp.dat";
}

void TqnSmtpApplication::ReadCounter(const std::string& AMailBoxDir) {
    TqnIniFile settings(SettingsFileName(AMailBoxDir));
    settings.Load();
    FFileHandler.SetCounter(static_cast<int>(settings.ReadInteger(kSettingsSection, kCounterKey, 1)));
}

bool TqnSmtpApplication::WriteCounter(const std::string& AMailBoxDir) {
    TqnIniFile settings(SettingsFileName(AMailBoxDir));
    settings.Load();
    settings.WriteString(kSettingsSection, kCounterKey, std::to_string(FFileHandler.Counter()));
    return settings.Save();
}

void TqnSmtpApplication::DropLog() {
    std::lock_guard lock(FLogLock);
    FLogSink = nullptr;
}

void TqnSmtpApplication::Log(const std::string& AText) { Log("info", nullptr, AText); }

void TqnSmtpApplication::Log(std::string_view AEvent, const TqnUserConnection* AConnection, const std::string& AText) {
    std::shared_lock lock(FLogLock);
    if (!FLogSink) return;
    TqnLogEntry entry{std::string_view(), AEvent, 0, std::string_view()};
    std::string peer;
    if (AConnection) {
        entry.Session = AConnection->SessionId();
        peer = AConnection->RemoteIP();
        entry.Peer = peer;
    }
    auto put = [&](std::string_view ALine) {
        entry.Text = ALine;
        FLogSink(entry);
    };
    std::size_t start = 0;
    while (true) {
        // (find_first_of would search its two characters once per byte of the text)
        const auto found = std::find_if(AText.begin() + static_cast<std::ptrdiff_t>(start), AText.end(),
                                        [](char c) { return c == '\r' || c == '\n'; });
        const std::size_t end = found == AText.end() ? std::string::npos : static_cast<std::size_t>(found - AText.begin());
        const std::string_view text(AText);
        if (end == std::string::npos) {
            // Most texts are one line, passed on whole. A text that ends with a line break has
            // no empty line after it.
            if (start < AText.size() || start == 0) put(text.substr(start));
            return;
        }
        put(text.substr(start, end - start));
        start = end + (AText.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
}

void TqnSmtpApplication::GetCertificate(TqnCertificate*& ACertificate, TqnCertificateList* AExtraCerts) {
    // Handshakes of several connections may ask at the same moment; one certificate serves all.
    std::lock_guard lock(FCertificateLock);
    if (!FCertificateFiles.empty()) {
        // The further pairs first, each certificate before its chain; the session serves the
        // one whose names match the client's request and the last, the first pair, otherwise.
        if (AExtraCerts) {
            for (std::size_t pair = 1; pair < FCertificateFiles.size(); ++pair) {
                AExtraCerts->Add(FCertificateFiles[pair]->Certificate.get());
                for (int i = 0; i < FCertificateFiles[pair]->Chain.Count(); ++i)
                    AExtraCerts->Add(FCertificateFiles[pair]->Chain[i]);
            }
            for (int i = 0; i < FCertificateFiles.front()->Chain.Count(); ++i)
                AExtraCerts->Add(FCertificateFiles.front()->Chain[i]);
        }
        ACertificate = FCertificateFiles.front()->Certificate.get();
        return;
    }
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
