#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Export.h"
#include "smtp/FolderFlusher.h"
#include "smtp/SmtpServer.h"

namespace qn QN_EXPORT {

class TqnMailUserAccountItem;
class TqnSmtpFileHandler;
class TqnTempFile;
class TqnUnnamedFilePool;

// A message could not be stored (the delivery event answers mdProcessingError) or a folder could
// not be recovered; AError carries the cause with the system's error text. AConnection is none
// outside a delivery.
using TqnSmtpStoreErrorEvent = std::function<void(TqnSmtpFileHandler* Sender, TqnSmtpCommandConnection* AConnection,
                                                  const std::exception& AError)>;
// A message file of a delivery took effect: APath is the ".MSG" file, ARecipient one recipient
// it serves (raised once per recipient of a relayed message), ASize its bytes.
using TqnSmtpStoredEvent = std::function<void(TqnSmtpFileHandler* Sender, TqnSmtpCommandConnection* AConnection,
                                              const std::string& APath, const std::string& ARecipient,
                                              std::int64_t ASize)>;

// Stores the mail of a TqnSmtpServer as files: a ".MSG" file per message and local account in
// the account's mailbox folder, and a ".MSG" plus ".ENV" pair per relayed message in the relay
// folder. Takes over the server's OnMessageDelivered and OnMessageRelayed events.
//
// A file is written without a name (or, where the file system has no unnamed files, under a
// hidden temporary name), flushed to disk and only then given its "MAIL..." name, which never
// replaces an existing file; the folder is flushed before the store returns (one flush for the
// writers that finished together). So a message that was answered with mdOk survives a crash,
// and a reader of the folders never sees a partial file.
//
// All or nothing: the delivery events only write the copies and register them with the message
// (TqnSmtpMessage::AddPendingDelivery); the server names them once every copy is written, and
// when one cannot be named the ones named before are removed again. A relayed message's ".ENV"
// is named before its ".MSG".
//
// Threads: the delivery events run on the server's workers, concurrently; FAccessLock (a plain
// lock, never taken twice) guards the counter's updates and the choice of names, FFolderLock the
// two folder settings (every delivery reads one, and must not wait for another delivery's
// naming to do so). Set OnStoreError, OnMessageStored and call RecoverFolders before mail
// arrives.
class TqnSmtpFileHandler {
public:
    TqnSmtpFileHandler();
    virtual ~TqnSmtpFileHandler();
    TqnSmtpFileHandler(const TqnSmtpFileHandler&) = delete;
    TqnSmtpFileHandler& operator=(const TqnSmtpFileHandler&) = delete;

    // Sets (or, with the same value, keeps) both events of the server; the previous server's
    // events are cleared. When the server is destroyed first, Server becomes none by itself.
    TqnSmtpServer* Server() const { return FServer; }
    void SetServer(TqnSmtpServer* AValue);
    std::string MailBoxDir() const;
    void SetMailBoxDir(const std::string& AValue);
    std::string RelayDir() const;
    void SetRelayDir(const std::string& AValue);
    // Number used in the last file name; the next file gets Counter + 1.
    std::int32_t Counter() const { return FCounter.load(); }
    void SetCounter(std::int32_t AValue);

    // True (the default): files are written without a name and named when complete, where the
    // file system can; false: always under hidden temporary names, renamed when complete.
    bool UseUnnamedFiles() const { return FUnnamedFiles.load(); }
    void SetUseUnnamedFiles(bool AValue) { FUnnamedFiles.store(AValue); }

    // Run once at start, before mail arrives. Removes the hidden temporary files that a killed
    // writer of this store left in the relay folder and the account folders (a file still held
    // by a live writer stays), and moves Counter past the number of every message file found
    // there: a counter saved before a crash must not lead to names that are already taken.
    // Problems are reported through OnStoreError; it never raises.
    void RecoverFolders();

    // Raised on the thread that failed, outside the store's lock.
    TqnSmtpStoreErrorEvent OnStoreError;
    // Raised on the delivering thread once all copies of a message took effect.
    TqnSmtpStoredEvent OnMessageStored;

    virtual void ClearServerEvents();
    virtual void AssignServerEvents();
    // Removal notification: the component AComponent is going away.
    virtual void Notification(TqnSmtpServer* AComponent);

    void HandleMessageDelivered(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection,
                                const std::string& AMailFrom, const std::string& ARecipient,
                                TqnMailUserAccountItem* Account, TqnSmtpMessage& AMessage,
                                TqnSmtpMailDataAction& Action);
    void HandleMessageRelayed(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection,
                              const std::string& AMailFrom, const TqnStringList& ARecipients,
                              TqnSmtpMessage& AMessage, TqnSmtpMailDataAction& Action);
    // An unnamed file in Account's mailbox folder for a text that outgrows memory (the folder
    // is APlace): the delivery there then names that file instead of writing the text again.
    // Leaves AFd at -1 where the folder takes no unnamed files.
    void HandleOpenSpillFile(TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection,
                             const std::string& ARecipient, TqnMailUserAccountItem* Account, int& AFd,
                             std::string& APlace);

    // Full path without extension of the next message file in AFolder; advances Counter.
    std::string GenerateFileName(const std::string& AFolder);
    std::string GetMailBoxFolder(const std::string& AUserName) const;

    // The copy of AMessage for AUserName's mailbox or for the relay folder (with its envelope of
    // AMailFrom and ARecipients), written and flushed; it gets its name when committed. Raises
    // EqnException when any step fails, leaving nothing behind.
    std::unique_ptr<TqnSmtpPendingDelivery> PrepareMailBoxMessage(const std::string& AUserName,
                                                                  const TqnSmtpMessage& AMessage,
                                                                  TqnSmtpCommandConnection* AConnection,
                                                                  const std::string& ARecipient);
    std::unique_ptr<TqnSmtpPendingDelivery> PrepareRelayMessage(const std::string& AMailFrom,
                                                                const TqnStringList& ARecipients,
                                                                const TqnSmtpMessage& AMessage,
                                                                TqnSmtpCommandConnection* AConnection);

    // Prepared and named at once. Each returns the path of the message file written (without
    // extension) and raises EqnException when any step fails; a failure leaves no file behind.
    // AMessage as lines: its stored form, each line followed by CR LF.
    std::string StoreMailBoxMessage(const std::string& AUserName, const TqnSmtpMessage& AMessage);
    std::string StoreMailBoxMessage(const std::string& AUserName, const TqnStringList& AMessage);
    std::string StoreRelayMessage(const std::string& AMailFrom, const TqnStringList& ARecipients,
                                  const TqnSmtpMessage& AMessage);
    std::string StoreRelayMessage(const std::string& AMailFrom, const TqnStringList& ARecipients,
                                  const TqnStringList& AMessage);

private:
    struct TqnServerLink;
    class TqnPendingCopy;

    // An unnamed file in AFolder that the caller owns, or -1 where the file system has none.
    // Unless AFolderChecked (known to exist), a missing folder is made, and AFolderChecked set.
    int OpenMessageFile(const std::string& AFolder, bool& AFolderChecked);
    // Writes the copy's files (unnamed where it can) and flushes them. A text that went to an
    // unnamed file of this folder after this very head (HandleOpenSpillFile) is only completed
    // and flushed there, once.
    void WriteCopy(TqnPendingCopy& ACopy, const TqnSmtpMessage& AMessage, const std::string* AEnvelope);
    // Names the copy's files; the name without extension. Leaves no name behind when it raises.
    std::string Publish(TqnPendingCopy& ACopy);
    void Unpublish(const std::string& AName, bool AHasEnvelope) noexcept;
    // The unnamed files of ACopy move to hidden temporary ones (they cannot be named here).
    void MoveToTempFiles(TqnPendingCopy& ACopy);
    // Name choice; each needs FAccessLock held. PublishUnnamed: "" where files cannot be named.
    std::string PublishUnnamed(const std::string& AFolder, int AMessage);
    std::string PublishTemp(const std::string& AFolder, TqnTempFile& AMessage);
    std::string PublishTempPair(const std::string& AFolder, TqnTempFile& AEnvelope, TqnTempFile& AMessage);
    void ReportStored(TqnSmtpCommandConnection* AConnection, const std::string& APath, const std::string& ARecipient,
                      std::int64_t ASize) noexcept;

    // "<AFolder>MAIL<counter, at least 8 digits><suffix>"; ASuffix -1: none.
    static std::string FileName(const std::string& AFolder, std::int32_t ACounter, int ASuffix);
    // The first name for ACounter from suffix ASuffix on (-1: no suffix) whose ".MSG" is free.
    static std::string FreeFileName(const std::string& AFolder, std::int32_t ACounter, int& ASuffix);
    // Needs FAccessLock held.
    std::int32_t NextCounter();
    void ServerGone(const TqnServerLink* ALink);
    void DetachLink();
    std::string MakeFolder(const std::string& AFolder);
    void RecoverFolder(const std::string& AFolder, std::int64_t& AHighest);
    std::string TempPrefix(const std::string& AFolder) const;
    void ReportError(TqnSmtpCommandConnection* AConnection, const std::exception& AError);
    // Names the unnamed envelope and message files "<name>.ENV" and "<name>.MSG", the envelope
    // first; the name, or "" where files cannot be named here. Needs FAccessLock held.
    std::string PublishUnnamedPair(const std::string& AFolder, int AEnvelope, int AMessage);
    // True when the flush of the named file AFd put its new name on disk too, so the folder
    // needs no flush of its own; decided once per device.
    bool FileFlushKeepsName(int AFd);

    mutable std::mutex FAccessLock;
    TqnSmtpServer* FServer = nullptr;
    // The events installed in FServer share one link; when the server drops both of them (it is
    // destroyed), the link tells this handler that the server is gone.
    std::weak_ptr<TqnServerLink> FLink;
    const TqnServerLink* FLinkId = nullptr;
    mutable std::mutex FFolderLock;
    std::string FMailBoxDir;  // under FFolderLock
    std::string FRelayDir;    // under FFolderLock
    std::atomic<std::int32_t> FCounter{1};
    // Temporary names are ".qn-<pid>-<FTempRunId>-<sequence>...": unique to this run, so a name
    // left behind by an earlier process with the same pid is never taken again.
    const std::string FTempRunId;
    std::atomic<std::uint32_t> FTempSequence{0};
    // False once naming an unnamed file failed for want of /proc: temporary names from then on.
    std::atomic<bool> FUnnamedFiles{true};
    // Unnamed files made ahead in the folders written to lately.
    const std::unique_ptr<TqnUnnamedFilePool> FReadyFiles;
    TqnFolderFlusher FFolderFlusher;
    std::mutex FDeviceLock;  // guards FNameFlushedWithFile
    std::map<dev_t, bool> FNameFlushedWithFile;
};

}  // namespace qn
