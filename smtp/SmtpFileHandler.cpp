#include "smtp/SmtpFileHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "mail/StringsUtils.h"
#include "mail/Utils.h"
#include "platform/Exception.h"
#include "platform/SystemError.h"
#include "smtp/UserAccounts.h"

namespace qn {

struct TqnSmtpFileHandler::TqnServerLink {
    explicit TqnServerLink(TqnSmtpFileHandler* AOwner) : Owner(AOwner) {}
    ~TqnServerLink() {
        if (TqnSmtpFileHandler* owner = Owner.exchange(nullptr)) owner->ServerGone(this);
    }
    std::atomic<TqnSmtpFileHandler*> Owner;
};

namespace {

[[noreturn]] void RaiseFileError(const std::string& AWhat, const std::string& APath, int AErrno) {
    throw EqnException(AWhat + " \"" + APath + "\": " + GetSystemErrorText(AErrno), AErrno);
}

// Closes the descriptor it holds.
class TqnFileDescriptor {
public:
    explicit TqnFileDescriptor(int AFd = -1) : FFd(AFd) {}
    ~TqnFileDescriptor() {
        if (FFd >= 0) ::close(FFd);
    }
    TqnFileDescriptor(const TqnFileDescriptor&) = delete;
    TqnFileDescriptor& operator=(const TqnFileDescriptor&) = delete;
    int Get() const { return FFd; }
    // Closes now so that a late write error (reported by close) is not lost.
    int Close() {
        const int rc = ::close(FFd);
        FFd = -1;
        return rc;
    }

private:
    int FFd;
};

// Removes a temporary file unless it was published.
class TqnTempFile {
public:
    TqnTempFile() = default;
    ~TqnTempFile() {
        if (!FPath.empty()) ::unlink(FPath.c_str());
    }
    TqnTempFile(const TqnTempFile&) = delete;
    TqnTempFile& operator=(const TqnTempFile&) = delete;
    const std::string& Path() const { return FPath; }
    void Set(std::string APath) { FPath = std::move(APath); }
    void Release() { FPath.clear(); }

private:
    std::string FPath;
};

// True when something (even a dangling link) has the name APath.
bool PathTaken(const std::string& APath) {
    struct stat st{};
    if (::lstat(APath.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    RaiseFileError("Cannot access", APath, errno);
}

std::string FolderPath(const std::string& AFolder) { return AFolder.empty() ? std::string(".") : AFolder; }

void SyncFolder(const std::string& AFolder) {
    const std::string path = FolderPath(AFolder);
    TqnFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) RaiseFileError("Cannot open folder", path, errno);
    if (::fsync(fd.Get()) != 0 && errno != EINVAL) RaiseFileError("Cannot flush folder", path, errno);
}

// Writes all of AText to AFd, flushes it to disk and closes it.
void WriteAndSync(TqnFileDescriptor& AFd, const std::string& APath, std::string_view AText) {
    while (!AText.empty()) {
        const ssize_t written = ::write(AFd.Get(), AText.data(), AText.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            RaiseFileError("Cannot write file", APath, errno);
        }
        AText.remove_prefix(static_cast<size_t>(written));
    }
    if (::fsync(AFd.Get()) != 0) RaiseFileError("Cannot flush file", APath, errno);
    if (AFd.Close() != 0) RaiseFileError("Cannot close file", APath, errno);
}

// Writes AText to a new hidden file in AFolder, ".qn-<pid>-<n><AExtension>.tmp": no reader of
// the folder takes it for a message.
void WriteTempFile(TqnTempFile& ATemp, std::atomic<std::uint32_t>& ASequence, const std::string& AFolder,
                   const char* AExtension, std::string_view AText) {
    const std::string prefix = AFolder + ".qn-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0;; ++attempt) {
        std::string path = prefix + std::to_string(++ASequence) + AExtension + ".tmp";
        TqnFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.Get() < 0) {
            if (errno == EEXIST && attempt < 100) continue;
            RaiseFileError("Cannot create file", path, errno);
        }
        ATemp.Set(path);
        WriteAndSync(fd, path, AText);
        return;
    }
}

// Gives ATemp the name AFinal unless a file of that name exists. False when it exists.
bool PublishNoReplace(const std::string& ATemp, const std::string& AFinal) {
    if (::renameat2(AT_FDCWD, ATemp.c_str(), AT_FDCWD, AFinal.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        RaiseFileError("Cannot rename file", ATemp, errno);
    // File systems without exclusive rename: a hard link fails just as well on an existing name.
    if (::link(ATemp.c_str(), AFinal.c_str()) != 0) {
        if (errno == EEXIST) return false;
        RaiseFileError("Cannot rename file", ATemp, errno);
    }
    ::unlink(ATemp.c_str());
    return true;
}

// A user name becomes one folder below the mailbox root; it must not lead anywhere else.
bool IsSafeFolderName(const std::string& AUserName) {
    return AUserName != ".." && AUserName.find('/') == std::string::npos &&
           AUserName.find('\0') == std::string::npos;
}

}  // namespace

TqnSmtpFileHandler::TqnSmtpFileHandler() = default;

TqnSmtpFileHandler::~TqnSmtpFileHandler() {
    if (FServer != nullptr) ClearServerEvents();
    DetachLink();
}

void TqnSmtpFileHandler::DetachLink() {
    if (auto link = FLink.lock()) link->Owner.store(nullptr);
    FLink.reset();
    FLinkId = nullptr;
}

void TqnSmtpFileHandler::ServerGone(const TqnServerLink* ALink) {
    if (ALink != FLinkId) return;
    FLink.reset();
    FLinkId = nullptr;
    FServer = nullptr;
}

void TqnSmtpFileHandler::SetServer(TqnSmtpServer* AValue) {
    if (AValue == FServer) return;
    if (FServer != nullptr) ClearServerEvents();
    FServer = AValue;
    if (FServer != nullptr) AssignServerEvents();
}

void TqnSmtpFileHandler::ClearServerEvents() {
    if (FServer == nullptr) return;
    DetachLink();
    FServer->OnMessageDelivered = nullptr;
    FServer->OnMessageRelayed = nullptr;
}

void TqnSmtpFileHandler::AssignServerEvents() {
    if (FServer == nullptr) return;
    DetachLink();
    auto link = std::make_shared<TqnServerLink>(this);
    FLink = link;
    FLinkId = link.get();
    FServer->OnMessageRelayed = [this, link](TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection,
                                             const std::string& AMailFrom, const TqnStringList& ARecipients,
                                             TqnStringList& AMessage, TqnSmtpMailDataAction& Action) {
        HandleMessageRelayed(Sender, AConnection, AMailFrom, ARecipients, AMessage, Action);
    };
    FServer->OnMessageDelivered = [this, link](TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection,
                                               const std::string& AMailFrom, const std::string& ARecipient,
                                               TqnMailUserAccountItem* Account, TqnStringList& AMessage,
                                               TqnSmtpMailDataAction& Action) {
        HandleMessageDelivered(Sender, AConnection, AMailFrom, ARecipient, Account, AMessage, Action);
    };
}

void TqnSmtpFileHandler::Notification(TqnSmtpServer* AComponent) {
    if (AComponent != nullptr && AComponent == FServer) {
        ClearServerEvents();
        FServer = nullptr;
    }
}

std::string TqnSmtpFileHandler::MailBoxDir() const {
    std::lock_guard lock(FAccessLock);
    return FMailBoxDir;
}

void TqnSmtpFileHandler::SetMailBoxDir(const std::string& AValue) {
    std::lock_guard lock(FAccessLock);
    FMailBoxDir = AValue;
}

std::string TqnSmtpFileHandler::RelayDir() const {
    std::lock_guard lock(FAccessLock);
    return FRelayDir;
}

void TqnSmtpFileHandler::SetRelayDir(const std::string& AValue) {
    std::lock_guard lock(FAccessLock);
    FRelayDir = AValue;
}

void TqnSmtpFileHandler::SetCounter(std::int32_t AValue) {
    std::lock_guard lock(FAccessLock);
    FCounter.store(AValue);
}

std::string TqnSmtpFileHandler::GetMailBoxFolder(const std::string& AUserName) const {
    return AddTrailingBackSlash(AddTrailingBackSlash(MailBoxDir()) + AUserName);
}

std::int32_t TqnSmtpFileHandler::NextCounter() {
    std::lock_guard lock(FAccessLock);
    // Wraps instead of overflowing after the largest value.
    const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(FCounter.load()) + 1u);
    FCounter.store(next);
    return next;
}

std::string TqnSmtpFileHandler::FreeFileName(const std::string& AFolder, std::int32_t ACounter, int& ASuffix) {
    char buffer[48];
    for (;;) {
        if (ASuffix < 0)
            std::snprintf(buffer, sizeof(buffer), "MAIL%.8d", ACounter);
        else
            std::snprintf(buffer, sizeof(buffer), "MAIL%.8d%d", ACounter, ASuffix);
        std::string name = AFolder + buffer;
        if (!PathTaken(name + ".MSG")) return name;
        ++ASuffix;
    }
}

std::string TqnSmtpFileHandler::GenerateFileName(const std::string& AFolder) {
    std::lock_guard lock(FAccessLock);
    int suffix = -1;
    return FreeFileName(AFolder, NextCounter(), suffix);
}

std::string TqnSmtpFileHandler::MakeFolder(const std::string& AFolder) {
    // Folders that are created now must reach the disk too, or the file inside could vanish.
    std::vector<std::string> missing;
    for (std::string dir = AFolder; !dir.empty();) {
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
        if (dir.empty() || !PathTaken(dir)) {
            if (!dir.empty()) missing.push_back(dir);
        } else {
            break;
        }
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    }
    if (!ForceFileDirectories(AFolder)) RaiseFileError("Cannot create folder", AFolder, errno != 0 ? errno : EIO);
    for (const auto& dir : missing) {
        const size_t slash = dir.rfind('/');
        SyncFolder(slash == std::string::npos ? std::string() : dir.substr(0, slash + 1));
    }
    return AFolder;
}

// Only choosing the name and renaming are serialised: the files are written and flushed to
// disk under temporary names first, so slow disks do not hold up the other connections.
std::string TqnSmtpFileHandler::StoreMailBoxMessage(const std::string& AUserName, const TqnStringList& AMessage) {
    if (!IsSafeFolderName(AUserName)) throw EqnException("Invalid mailbox name \"" + AUserName + "\"");
    const std::string folder = MakeFolder(GetMailBoxFolder(AUserName));
    TqnTempFile temp;
    WriteTempFile(temp, FTempSequence, folder, ".MSG", JoinLines(AMessage));

    std::string name;
    {
        std::lock_guard lock(FAccessLock);
        const std::int32_t counter = NextCounter();
        int suffix = -1;
        name = FreeFileName(folder, counter, suffix);
        while (!PublishNoReplace(temp.Path(), name + ".MSG")) name = FreeFileName(folder, counter, ++suffix);
        temp.Release();
    }
    SyncFolder(folder);
    return name;
}

std::string TqnSmtpFileHandler::StoreRelayMessage(const std::string& AMailFrom, const TqnStringList& ARecipients,
                                                  const TqnStringList& AMessage) {
    const std::string folder = MakeFolder(AddTrailingBackSlash(RelayDir()));
    TqnStringList envelope;
    envelope.reserve(ARecipients.size() + 1);
    envelope.push_back(AMailFrom);
    envelope.insert(envelope.end(), ARecipients.begin(), ARecipients.end());
    TqnTempFile tempMsg;
    WriteTempFile(tempMsg, FTempSequence, folder, ".MSG", JoinLines(AMessage));
    TqnTempFile tempEnv;
    WriteTempFile(tempEnv, FTempSequence, folder, ".ENV", JoinLines(envelope));

    std::string name;
    {
        std::lock_guard lock(FAccessLock);
        const std::int32_t counter = NextCounter();
        int suffix = -1;
        name = FreeFileName(folder, counter, suffix);
        // The envelope gets its name first: whoever finds the ".MSG" finds its envelope beside it.
        for (;;) {
            if (!PublishNoReplace(tempEnv.Path(), name + ".ENV")) {
                // A stray envelope without a message holds this name; it is not ours to replace.
                name = FreeFileName(folder, counter, ++suffix);
                continue;
            }
            bool published = false;
            try {
                published = PublishNoReplace(tempMsg.Path(), name + ".MSG");
            } catch (...) {
                ::rename((name + ".ENV").c_str(), tempEnv.Path().c_str());
                throw;
            }
            if (published) break;
            // Another writer took the message name meanwhile; take our envelope back and move on.
            if (::rename((name + ".ENV").c_str(), tempEnv.Path().c_str()) != 0)
                RaiseFileError("Cannot rename file", name + ".ENV", errno);
            name = FreeFileName(folder, counter, ++suffix);
        }
        tempMsg.Release();
        tempEnv.Release();
    }
    SyncFolder(folder);
    return name;
}

void TqnSmtpFileHandler::HandleMessageDelivered(TqnSmtpServer* /*Sender*/, TqnSmtpCommandConnection* /*AConnection*/,
                                                const std::string& /*AMailFrom*/, const std::string& /*ARecipient*/,
                                                TqnMailUserAccountItem* Account, TqnStringList& AMessage,
                                                TqnSmtpMailDataAction& Action) {
    try {
        if (Account == nullptr) throw EqnException("No account to deliver to");
        StoreMailBoxMessage(Account->UserName(), AMessage);
        Action = TqnSmtpMailDataAction::mdOk;
    } catch (const std::exception&) {
        Action = TqnSmtpMailDataAction::mdProcessingError;
    }
}

void TqnSmtpFileHandler::HandleMessageRelayed(TqnSmtpServer* /*Sender*/, TqnSmtpCommandConnection* /*AConnection*/,
                                              const std::string& AMailFrom, const TqnStringList& ARecipients,
                                              TqnStringList& AMessage, TqnSmtpMailDataAction& Action) {
    try {
        StoreRelayMessage(AMailFrom, ARecipients, AMessage);
        Action = TqnSmtpMailDataAction::mdOk;
    } catch (const std::exception&) {
        Action = TqnSmtpMailDataAction::mdProcessingError;
    }
}

}  // namespace qn
