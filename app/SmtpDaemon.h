#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "app/DaemonOptions.h"
#include "crypto/CertificateStore.h"
#include "smtp/SmtpFileHandler.h"
#include "smtp/SmtpServer.h"

namespace qn {

// The headless server: an SMTP server, the file store for its mail and the store of its one
// self-signed certificate, set up from the command line.
class TqnSmtpDaemon {
public:
    explicit TqnSmtpDaemon(const TqnDaemonOptions& AOptions);
    ~TqnSmtpDaemon();
    TqnSmtpDaemon(const TqnSmtpDaemon&) = delete;
    TqnSmtpDaemon& operator=(const TqnSmtpDaemon&) = delete;

    // Reads the accounts; raises EqnException when the file cannot be read.
    void LoadAccounts(const std::string& AFileName);
    // Creates the folders, reads the message counter and starts listening (raises on failure).
    void Start();
    // Stops the server and keeps the message counter for the next run.
    void Stop();

    TqnSmtpServer& Server() { return FServer; }
    TqnSmtpFileHandler& FileHandler() { return FFileHandler; }

    // The message counter's file: "smtp.dat" in the mailbox folder.
    std::string SettingsFileName() const;

private:
    void Log(const std::string& AText);
    void GetCertificate(TqnCertificate*& ACertificate);

    TqnDaemonOptions FOptions;
    TqnSmtpServer FServer;
    TqnSmtpFileHandler FFileHandler;
    TqnCertificateStore FCertificateStore;
    std::mutex FLogLock;
    std::mutex FCertificateLock;
    // Read on the listener thread, which closes the connections during Stop.
    std::atomic<bool> FStopping{false};
};

// Base name of the account shipped with the program, and its address (certificate subject).
inline constexpr const char* kSampleAccountEmail = "quarntester@example.com";

}  // namespace qn
