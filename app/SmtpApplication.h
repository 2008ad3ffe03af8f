#pragma once

#include <atomic>
#include <chrono>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/AppSettings.h"
#include "app/CertificateFiles.h"
#include "app/LogEntry.h"
#include "app/ServerCounters.h"
#include "app/StoredMessage.h"
#include "crypto/CertificateStore.h"
#include "smtp/SmtpFileHandler.h"
#include "server/ServerGuard.h"
#include "smtp/SmtpServer.h"

namespace qn {

// Which lines the log has: those of the sample window's memo (llMemo), or those and the ones a
// server operator needs to follow a message (llFull): every line of a multi-line reply (EHLO,
// HELP), the TLS handshakes, each stored file with its recipient and size, and the end of a
// message's data as a line of its own instead of a second "Command: DATA".
enum class TqnLogLines { llMemo, llFull };

// The sample application without its front end: the SMTP server, the file store for its
// mail, the store of its one self-signed certificate (or the operator's certificate files),
// the local accounts, the message counter file and the log lines. The window and qnsmtpd
// both drive it; they only read their settings and show the lines.
//
// Threads: the front end's thread calls every operation. The log sink runs on that thread and
// on the server's listener and worker threads, one line per call and concurrently: it must be
// thread-safe (both front ends queue the lines under a lock of their own). FLogLock, shared by
// the lines and taken alone by DropLog, guards FLogSink. FCertificateLock guards the
// certificate store and FCertificateFiles (the certificate handler runs on workers,
// concurrently across handshakes). FStoredLock, shared by the deliveries and taken alone by
// SetMessageStoredSink, guards FStoredSink.
class TqnSmtpApplication {
public:
    using TqnLogSink = std::function<void(const std::string& ALine)>;
    using TqnLogEntrySink = std::function<void(const TqnLogEntry& AEntry)>;
    using TqnStoredSink = std::function<void(const TqnStoredMessage& AMessage)>;

    // The lines alone (the window), or each with its event, session and peer (qnsmtpd).
    explicit TqnSmtpApplication(TqnLogSink ALogSink, TqnLogLines ALines = TqnLogLines::llMemo);
    explicit TqnSmtpApplication(TqnLogEntrySink ALogSink, TqnLogLines ALines = TqnLogLines::llFull);
    ~TqnSmtpApplication();
    TqnSmtpApplication(const TqnSmtpApplication&) = delete;
    TqnSmtpApplication& operator=(const TqnSmtpApplication&) = delete;

    // Reads the accounts; raises EqnException when the file cannot be read.
    void LoadAccounts(const std::string& AFileName);
    // Reads the accounts again while the server runs (qnsmtpd's SIGHUP): connections stay, and
    // each lookup from then on sees the new accounts, NTLM's too. Logs what it did; when the
    // file cannot be read the accounts stay as they were.
    void ReloadAccounts(const std::string& AFileName);
    // Reads the certificate and key files of Start again while the server runs (qnsmtpd's
    // SIGHUP): new handshakes get the new pairs, open connections keep theirs; when a file
    // is bad the old pairs stay and the log says why.
    void ReloadCertificates();
    // Applies the settings (accounts and certificate files are read again), creates the two
    // folders and starts listening. Raises on failure, with the server left stopped.
    void Start(const TqnAppSettings& ASettings);
    // Stops the server; the connections it closes are not logged. The key container of the
    // run's self-signed certificate is removed.
    void Stop();
    bool Active() const { return FServer.Active(); }

    // The message counter kept in "smtp.dat" of a mailbox folder: read (1 when there is no
    // file) into the file handler, and written back from it. WriteCounter is false when the
    // file cannot be written.
    void ReadCounter(const std::string& AMailBoxDir);
    bool WriteCounter(const std::string& AMailBoxDir);
    static std::string SettingsFileName(const std::string& AMailBoxDir);

    // From now on lines are dropped instead of reaching the sink (its owner is going away).
    void DropLog();

    // Called on the delivering worker for each message file stored, before the client's reply;
    // it must be quick and thread-safe. Empty: none.
    void SetMessageStoredSink(TqnStoredSink ASink);
    // What the server has done since the process started (connections, logins, TLS, the store).
    const TqnServerCounters& Counters() const { return FCounters; }
    // Clients connected now.
    int OpenConnections() const { return FServer.ConnectionCount(); }

    TqnSmtpServer& Server() { return FServer; }
    TqnSmtpFileHandler& FileHandler() { return FFileHandler; }

private:
    // Gives the NTLM acceptor of the process the accounts.
    void RegisterNtlmAccounts(const TqnMailUserAccountList& AList);
    // Splits AText at its line breaks and hands each line to the sink, as an entry of the
    // event about the connection (none: about the server).
    void Log(std::string_view AEvent, const TqnUserConnection* AConnection, const std::string& AText);
    // An "info" entry about no connection.
    void Log(const std::string& AText);
    // Counts a stored file (once, however many recipients it serves) and hands it to the sink.
    void MessageStored(const std::string& APath, std::int64_t ASize) noexcept;
    // Counts refused connections and TLS failures among the server's errors.
    void CountServerError(const std::exception& AError);
    void GetCertificate(TqnCertificate*& ACertificate, TqnCertificateList* AExtraCerts);
    void RemoveSelfSignedCertificate();
    // Obtains the kept certificate into the store (FCertificateLock taken here); the lines to
    // log about it once the server listens. Raises as ObtainKeptCertificate.
    std::vector<std::string> KeepSelfSignedCertificate();

    TqnSmtpServer FServer;
    TqnSmtpFileHandler FFileHandler;
    // Attached at Start when the settings ask for it. FGuardSettings is the copy of its
    // settings that its lock-line handler reads; Start writes it while the server is stopped.
    TqnServerGuard FGuard;
    TqnGuardLoginDelay FGuardSettings;
    std::mutex FCertificateLock;
    TqnCertificateStore FCertificateStore;
    // The store's certificate is the kept one (under FCertificateLock): Stop leaves its key.
    bool FKeepCertificate = false;
    // The operator's pairs, the first serving clients that name none of the others.
    std::vector<std::unique_ptr<TqnCertificateFiles>> FCertificateFiles;
    // Pairs a reload replaced: a handshake that was handed them may still be using them, so
    // they stay until a later reload (a minute on) or Stop.
    struct TqnRetiredCertificates {
        std::chrono::steady_clock::time_point Since;
        std::vector<std::unique_ptr<TqnCertificateFiles>> Files;
    };
    std::vector<TqnRetiredCertificates> FRetiredCertificates;
    // The files Start read, for ReloadCertificates.
    std::vector<std::pair<std::string, std::string>> FCertificateFileNames;
    std::shared_mutex FLogLock;
    TqnLogEntrySink FLogSink;
    const bool FFullLog;
    std::shared_mutex FStoredLock;
    TqnStoredSink FStoredSink;
    TqnServerCounters FCounters;
    // True while Stop runs: read on the listener thread, which closes the connections then.
    std::atomic<bool> FStopping{false};
};

}  // namespace qn
