#include "smtp/SmtpFileHandler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "mail/StringsUtils.h"
#include "mail/Utils.h"
#include "platform/Exception.h"
#include "platform/SystemError.h"
#include "smtp/FileDescriptor.h"
#include "smtp/NameDurability.h"
#include "smtp/UnnamedFilePool.h"
#include "smtp/UserAccounts.h"

namespace qn {

struct TqnSmtpFileHandler::TqnServerLink {
    explicit TqnServerLink(TqnSmtpFileHandler* AOwner) : Owner(AOwner) {}
    ~TqnServerLink() {
        if (TqnSmtpFileHandler* owner = Owner.exchange(nullptr)) owner->ServerGone(this);
    }
    std::atomic<TqnSmtpFileHandler*> Owner;
};

// A temporary file, open and locked while it is written; removed unless it was published.
class TqnTempFile {
public:
    TqnTempFile() = default;
    ~TqnTempFile() {
        // Removed while still locked, so a recovery sweep never sees it unlocked under this name.
        if (!FPath.empty()) ::unlink(FPath.c_str());
    }
    TqnTempFile(const TqnTempFile&) = delete;
    TqnTempFile& operator=(const TqnTempFile&) = delete;
    const std::string& Path() const { return FPath; }
    int Fd() const { return FFd.Get(); }
    void Set(std::string APath, int AFd) {
        FPath = std::move(APath);
        FFd.Reset(AFd);
    }
    // The name is gone already (published, or taken by a sweep): only the descriptor is left.
    void Release() {
        FPath.clear();
        FFd.Reset();
    }

private:
    std::string FPath;
    TqnFileDescriptor FFd;
};

namespace {

[[noreturn]] void RaiseFileError(const std::string& AWhat, const std::string& APath, int AErrno) {
    throw EqnException(AWhat + " \"" + APath + "\": " + GetSystemErrorText(AErrno), AErrno);
}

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

void WriteAll(int AFd, const std::string& APath, std::string_view AText) {
    while (!AText.empty()) {
        const ssize_t written = ::write(AFd, AText.data(), AText.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            RaiseFileError("Cannot write file", APath, errno);
        }
        AText.remove_prefix(static_cast<size_t>(written));
    }
}

// Writes all of AText to AFd and flushes it to disk (a late write error shows up here).
void WriteAndSync(int AFd, const std::string& APath, std::string_view AText) {
    WriteAll(AFd, APath, AText);
    if (::fsync(AFd) != 0) RaiseFileError("Cannot flush file", APath, errno);
}

constexpr std::string_view kTempPrefix = ".qn-";
constexpr std::string_view kTempSuffixes[] = {".MSG.tmp", ".ENV.tmp"};

// Writes (AWrite) a new hidden file APrefix + "<n>" + AExtension + ".tmp" in its folder: no
// reader of the folder takes it for a message. The file stays locked until it is published or
// removed, which tells a recovery sweep of another process that its writer is alive.
void WriteTempFile(TqnTempFile& ATemp, const std::string& APrefix, std::atomic<std::uint32_t>& ASequence,
                   const char* AExtension, const std::function<void(int AFd, const std::string& APath)>& AWrite) {
    for (int attempt = 0;; ++attempt) {
        std::string path = APrefix + std::to_string(++ASequence) + AExtension + ".tmp";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100) continue;
            RaiseFileError("Cannot create file", path, errno);
        }
        ATemp.Set(std::move(path), fd);
        if (::flock(fd, LOCK_EX) != 0) RaiseFileError("Cannot lock file", ATemp.Path(), errno);
        struct stat st{};
        if (::fstat(fd, &st) != 0) RaiseFileError("Cannot access", ATemp.Path(), errno);
        if (st.st_nlink == 0 && attempt < 100) {
            // A sweep removed it between its creation and the lock.
            ATemp.Release();
            continue;
        }
        AWrite(fd, ATemp.Path());
        if (::fsync(fd) != 0) RaiseFileError("Cannot flush file", ATemp.Path(), errno);
        return;
    }
}

// A new file without a name in AFolder (O_TMPFILE), or -1 where the file system or kernel has
// none, or where AFolder does not exist and AMissing is given (set to true then). Such a file
// only appears in the folder once it is complete and flushed, and a writer that dies leaves
// nothing behind.
int OpenUnnamedFile(const std::string& AFolder, bool* AMissing = nullptr) {
    const std::string path = FolderPath(AFolder);
    // Readable too: where it cannot be named after all, its text moves to a temporary file.
    const int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    if (errno == ENOENT && AMissing != nullptr) {
        *AMissing = true;
        return -1;
    }
    RaiseFileError("Cannot create file in", path, errno);
}

enum class TqnLinkResult { lrLinked, lrNameTaken, lrUnsupported };

// Gives the unnamed file AFd the name AFinal unless a file of that name exists; a link never
// replaces a name. lrUnsupported where the file cannot be named here (no /proc and no right
// to link by descriptor).
TqnLinkResult LinkNoReplace(int AFd, const std::string& AFinal) {
    const std::string self = "/proc/self/fd/" + std::to_string(AFd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, AFinal.c_str(), AT_SYMLINK_FOLLOW) == 0) return TqnLinkResult::lrLinked;
    if (errno == EEXIST) return TqnLinkResult::lrNameTaken;
    if (errno != ENOENT) RaiseFileError("Cannot name file", AFinal, errno);
    if (::linkat(AFd, "", AT_FDCWD, AFinal.c_str(), AT_EMPTY_PATH) == 0) return TqnLinkResult::lrLinked;
    if (errno == EEXIST) return TqnLinkResult::lrNameTaken;
    if (errno == ENOENT || errno == EPERM || errno == EACCES) return TqnLinkResult::lrUnsupported;
    RaiseFileError("Cannot name file", AFinal, errno);
}

// Flushes the file's inode again once it has its name: without a journal the link count lives
// only there, and a folder flush does not write it. Where the file system writes the new name
// with it (FileFlushKeepsItsName), this flush alone publishes the file.
void SyncNamedFile(int AFd, const std::string& APath) {
    if (::fsync(AFd) != 0) RaiseFileError("Cannot flush file", APath, errno);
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

// A user name becomes one folder below the mailbox root: it must name a folder of its own, not
// the root itself ("", ".") nor anything outside or below it.
bool IsSafeFolderName(std::string_view AUserName) {
    return !AUserName.empty() && AUserName != "." && AUserName != ".." &&
           AUserName.find('/') == std::string_view::npos && AUserName.find('\0') == std::string_view::npos;
}

bool IsTempFileName(std::string_view AName) {
    if (!AName.starts_with(kTempPrefix)) return false;
    for (const std::string_view suffix : kTempSuffixes) {
        if (AName.size() <= kTempPrefix.size() + suffix.size() || !AName.ends_with(suffix)) continue;
        const std::string_view middle =
            AName.substr(kTempPrefix.size(), AName.size() - kTempPrefix.size() - suffix.size());
        return std::all_of(middle.begin(), middle.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
    }
    return false;
}

// The counter of a message or envelope file name ("MAIL" + digits + ".MSG" or ".ENV"), or -1.
// More than eight digits with a leading zero are an eight-digit counter and a suffix; any other
// run of digits is read whole as long as it fits (reading a suffix into it only moves the
// counter further, which is safe).
std::int64_t CounterOfFileName(std::string_view AName) {
    if (AName.size() < 8 || !AName.starts_with("MAIL") || !(AName.ends_with(".MSG") || AName.ends_with(".ENV")))
        return -1;
    std::string_view digits = AName.substr(4, AName.size() - 8);
    if (digits.size() < 8 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const auto parse = [](std::string_view ADigits) {
        std::int64_t value = 0;
        for (const char c : ADigits) value = value * 10 + (c - '0');
        return value;
    };
    if (digits.size() > 8 && digits.front() == '0') return parse(digits.substr(0, 8));
    if (digits.size() <= 10 && parse(digits) <= std::numeric_limits<std::int32_t>::max()) return parse(digits);
    return parse(digits.substr(0, 8));
}

// Removes a temporary file of a writer that is gone: one that nobody holds locked.
void RemoveStaleTempFile(const std::string& APath) {
    TqnFileDescriptor fd(::open(APath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) {
        if (errno == ENOENT || errno == ELOOP) return;  // gone meanwhile, or a link that is not ours
        RaiseFileError("Cannot open file", APath, errno);
    }
    struct stat held{};
    if (::fstat(fd.Get(), &held) != 0) RaiseFileError("Cannot access", APath, errno);
    if (!S_ISREG(held.st_mode)) return;
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return;  // its writer is alive
        RaiseFileError("Cannot lock file", APath, errno);
    }
    // The writer may have published and closed it just now; then the name is gone or is another file.
    struct stat named{};
    if (::lstat(APath.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) return;
    if (::unlink(APath.c_str()) != 0 && errno != ENOENT) RaiseFileError("Cannot remove file", APath, errno);
}

std::string NewTempRunId() {
    std::random_device random;
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "%08x%08x", random(), random());
    return buffer;
}

}  // namespace

TqnSmtpFileHandler::TqnSmtpFileHandler()
    : FTempRunId(NewTempRunId()), FReadyFiles(std::make_unique<TqnUnnamedFilePool>()) {}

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
    FServer->OnOpenSpillFile = nullptr;
}

void TqnSmtpFileHandler::AssignServerEvents() {
    if (FServer == nullptr) return;
    DetachLink();
    auto link = std::make_shared<TqnServerLink>(this);
    FLink = link;
    FLinkId = link.get();
    FServer->OnMessageRelayed = [this, link](TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection,
                                             const std::string& AMailFrom, const TqnStringList& ARecipients,
                                             TqnSmtpMessage& AMessage, TqnSmtpMailDataAction& Action) {
        HandleMessageRelayed(Sender, AConnection, AMailFrom, ARecipients, AMessage, Action);
    };
    FServer->OnMessageDelivered = [this, link](TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection,
                                               const std::string& AMailFrom, const std::string& ARecipient,
                                               TqnMailUserAccountItem* Account, TqnSmtpMessage& AMessage,
                                               TqnSmtpMailDataAction& Action) {
        HandleMessageDelivered(Sender, AConnection, AMailFrom, ARecipient, Account, AMessage, Action);
    };
    FServer->OnOpenSpillFile = [this, link](TqnSmtpServer* Sender, TqnSmtpCommandConnection* AConnection,
                                            const std::string& ARecipient, TqnMailUserAccountItem* Account, int& AFd,
                                            std::string& APlace) {
        HandleOpenSpillFile(Sender, AConnection, ARecipient, Account, AFd, APlace);
    };
}

void TqnSmtpFileHandler::Notification(TqnSmtpServer* AComponent) {
    if (AComponent != nullptr && AComponent == FServer) {
        ClearServerEvents();
        FServer = nullptr;
    }
}

std::string TqnSmtpFileHandler::MailBoxDir() const {
    std::lock_guard lock(FFolderLock);
    return FMailBoxDir;
}

void TqnSmtpFileHandler::SetMailBoxDir(const std::string& AValue) {
    std::lock_guard lock(FFolderLock);
    FMailBoxDir = AValue;
}

std::string TqnSmtpFileHandler::RelayDir() const {
    std::lock_guard lock(FFolderLock);
    return FRelayDir;
}

void TqnSmtpFileHandler::SetRelayDir(const std::string& AValue) {
    std::lock_guard lock(FFolderLock);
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
    // Wraps instead of overflowing after the largest value.
    const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(FCounter.load()) + 1u);
    FCounter.store(next);
    return next;
}

std::string TqnSmtpFileHandler::FileName(const std::string& AFolder, std::int32_t ACounter, int ASuffix) {
    char buffer[48];
    if (ASuffix < 0)
        std::snprintf(buffer, sizeof(buffer), "MAIL%.8d", ACounter);
    else
        std::snprintf(buffer, sizeof(buffer), "MAIL%.8d%d", ACounter, ASuffix);
    return AFolder + buffer;
}

std::string TqnSmtpFileHandler::FreeFileName(const std::string& AFolder, std::int32_t ACounter, int& ASuffix) {
    for (;; ++ASuffix) {
        std::string name = FileName(AFolder, ACounter, ASuffix);
        if (!PathTaken(name + ".MSG")) return name;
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
    if (!missing.empty()) {
        // Created here rather than with ForceFileDirectories: its failure carries no cause.
        std::error_code error;
        std::filesystem::create_directories(missing.front(), error);
        if (!error && !std::filesystem::is_directory(missing.front(), error) && !error)
            error = std::make_error_code(std::errc::not_a_directory);
        if (error) RaiseFileError("Cannot create folder", AFolder, error.value());
    }
    for (const auto& dir : missing) {
        const size_t slash = dir.rfind('/');
        SyncFolder(slash == std::string::npos ? std::string() : dir.substr(0, slash + 1));
    }
    return AFolder;
}

// One message's copy in a folder, written and flushed but without its name yet: an unnamed file,
// or a hidden temporary one where the file system has none; in the relay folder with its
// envelope. Commit names it, Revert takes the name back; dropped unnamed, nothing stays.
class TqnSmtpFileHandler::TqnPendingCopy : public TqnSmtpPendingDelivery {
public:
    TqnPendingCopy(TqnSmtpFileHandler& AStore, std::string AFolder, TqnSmtpCommandConnection* AConnection,
                   TqnStringList ARecipients, bool AHasEnvelope)
        : Store(AStore),
          Folder(std::move(AFolder)),
          Connection(AConnection),
          Recipients(std::move(ARecipients)),
          HasEnvelope(AHasEnvelope) {}

    void Commit() override {
        try {
            Name = Store.Publish(*this);
        } catch (const std::exception& E) {
            Store.ReportError(Connection, E);
            throw;
        }
    }
    void Revert() noexcept override {
        if (Name.empty()) return;
        Store.Unpublish(Name, HasEnvelope);
        Name.clear();
    }
    void Completed() noexcept override {
        for (const auto& recipient : Recipients) Store.ReportStored(Connection, Name + ".MSG", recipient, Size);
    }

    TqnSmtpFileHandler& Store;
    const std::string Folder;
    TqnSmtpCommandConnection* const Connection;
    const TqnStringList Recipients;
    const bool HasEnvelope;
    std::int64_t Size = 0;
    TqnFileDescriptor Message;  // unnamed files
    TqnFileDescriptor Envelope;
    TqnTempFile MessageTemp;  // or temporary names
    TqnTempFile EnvelopeTemp;
    std::string Name;  // once committed: the path without extension
};

namespace {

// AFd's file lies on the file system of the folder APath.
bool OnDeviceOf(const std::string& APath, int AFd) {
    struct stat folder{}, file{};
    return ::stat(APath.c_str(), &folder) == 0 && ::fstat(AFd, &file) == 0 && folder.st_dev == file.st_dev;
}

// Copies the whole text of the file AFrom to the file position of ATo.
void CopyFileText(int AFrom, int ATo, const std::string& APath) {
    struct stat st{};
    if (::fstat(AFrom, &st) != 0) RaiseFileError("Cannot access", APath, errno);
    loff_t offset = 0;
    while (offset < st.st_size) {
        const ssize_t copied = ::copy_file_range(AFrom, &offset, ATo, nullptr, static_cast<size_t>(st.st_size - offset), 0);
        if (copied > 0) continue;
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            RaiseFileError("Cannot write file", APath, errno);
        std::vector<char> buffer(256 * 1024);
        while (offset < st.st_size) {
            const ssize_t got = ::pread(AFrom, buffer.data(), buffer.size(), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) RaiseFileError("Cannot read file", APath, got < 0 ? errno : EIO);
            WriteAll(ATo, APath, std::string_view(buffer.data(), static_cast<size_t>(got)));
            offset += got;
        }
    }
}

}  // namespace

int TqnSmtpFileHandler::OpenMessageFile(const std::string& AFolder, bool& AFolderChecked) {
    TqnFileDescriptor file = FReadyFiles->Take(AFolder);
    if (file.Get() < 0) {
        bool missing = false;
        file.Reset(OpenUnnamedFile(AFolder, AFolderChecked ? nullptr : &missing));
        if (missing) {
            MakeFolder(AFolder);
            AFolderChecked = true;
            file.Reset(OpenUnnamedFile(AFolder));
        }
    }
    return file.Release();
}

void TqnSmtpFileHandler::WriteCopy(TqnPendingCopy& ACopy, const TqnSmtpMessage& AMessage,
                                   const std::string* AEnvelope) {
    const std::string& folder = ACopy.Folder;
    ACopy.Size = AMessage.Size();
    const TqnDataBlock& text = AMessage.Body();
    // The folder may have been replaced while the text came in, by one on another file system,
    // where the file could not get its name.
    if (text.TargetPlace() == folder && text.TargetHead() == AMessage.HeadText() &&
        OnDeviceOf(FolderPath(folder), text.TargetFile())) {
        // A relay copy takes the file only with an unnamed envelope beside it, which it is
        // named with; otherwise both are written as below, the text copied from the file.
        TqnFileDescriptor envelope;
        bool folderChecked = true;
        if (AEnvelope) envelope.Reset(OpenMessageFile(folder, folderChecked));
        if ((!AEnvelope || envelope.Get() >= 0) && text.TakeTargetFile()) {
            text.CompleteTargetFile();
            ACopy.Message.Reset(::fcntl(text.TargetFile(), F_DUPFD_CLOEXEC, 0));
            if (ACopy.Message.Get() < 0) RaiseFileError("Cannot open file in", folder, errno);
            if (::fsync(ACopy.Message.Get()) != 0) RaiseFileError("Cannot flush file", folder, errno);
            if (AEnvelope) {
                ACopy.Envelope = std::move(envelope);
                WriteAndSync(ACopy.Envelope.Get(), folder, *AEnvelope);
            }
            return;
        }
    }
    // The mailbox folder is only looked at when it turns out to be missing: a path walk less
    // per message. The relay folder is made by the caller.
    bool folderChecked = AEnvelope != nullptr;
    if (FUnnamedFiles.load()) {
        ACopy.Message.Reset(OpenMessageFile(folder, folderChecked));
        if (ACopy.Message.Get() >= 0 && AEnvelope) {
            ACopy.Envelope.Reset(OpenMessageFile(folder, folderChecked));
            if (ACopy.Envelope.Get() < 0) ACopy.Message.Reset();
        }
        if (ACopy.Message.Get() >= 0) {
            AMessage.WriteTo(ACopy.Message.Get(), folder);
            if (::fsync(ACopy.Message.Get()) != 0) RaiseFileError("Cannot flush file", folder, errno);
            if (AEnvelope) WriteAndSync(ACopy.Envelope.Get(), folder, *AEnvelope);
            return;
        }
    }
    if (!folderChecked) MakeFolder(folder);
    WriteTempFile(ACopy.MessageTemp, TempPrefix(folder), FTempSequence, ".MSG",
                  [&](int AFd, const std::string& APath) { AMessage.WriteTo(AFd, APath); });
    if (AEnvelope)
        WriteTempFile(ACopy.EnvelopeTemp, TempPrefix(folder), FTempSequence, ".ENV",
                      [&](int AFd, const std::string& APath) { WriteAll(AFd, APath, *AEnvelope); });
}

void TqnSmtpFileHandler::MoveToTempFiles(TqnPendingCopy& ACopy) {
    const std::string prefix = TempPrefix(ACopy.Folder);
    WriteTempFile(ACopy.MessageTemp, prefix, FTempSequence, ".MSG",
                  [&](int AFd, const std::string& APath) { CopyFileText(ACopy.Message.Get(), AFd, APath); });
    if (ACopy.HasEnvelope)
        WriteTempFile(ACopy.EnvelopeTemp, prefix, FTempSequence, ".ENV",
                      [&](int AFd, const std::string& APath) { CopyFileText(ACopy.Envelope.Get(), AFd, APath); });
    ACopy.Message.Reset();
    ACopy.Envelope.Reset();
}

std::string TqnSmtpFileHandler::PublishUnnamed(const std::string& AFolder, int AMessage) {
    const std::int32_t counter = NextCounter();
    // A link never replaces a name (a taken one fails with EEXIST), so it also tells whether
    // the name is free: the first free suffix wins, as with FreeFileName.
    for (int suffix = -1;; ++suffix) {
        std::string name = FileName(AFolder, counter, suffix);
        const TqnLinkResult result = LinkNoReplace(AMessage, name + ".MSG");
        if (result == TqnLinkResult::lrLinked) return name;
        if (result == TqnLinkResult::lrUnsupported) {
            FUnnamedFiles.store(false);
            return std::string();
        }
    }
}

std::string TqnSmtpFileHandler::PublishTemp(const std::string& AFolder, TqnTempFile& AMessage) {
    const std::int32_t counter = NextCounter();
    int suffix = -1;
    std::string name = FreeFileName(AFolder, counter, suffix);
    while (!PublishNoReplace(AMessage.Path(), name + ".MSG")) name = FreeFileName(AFolder, counter, ++suffix);
    AMessage.Release();
    return name;
}

std::string TqnSmtpFileHandler::PublishTempPair(const std::string& AFolder, TqnTempFile& AEnvelope,
                                                TqnTempFile& AMessage) {
    const std::int32_t counter = NextCounter();
    int suffix = -1;
    std::string name = FreeFileName(AFolder, counter, suffix);
    // The envelope gets its name first: whoever finds the ".MSG" finds its envelope beside it.
    for (;;) {
        if (!PublishNoReplace(AEnvelope.Path(), name + ".ENV")) {
            // A stray envelope without a message holds this name; it is not ours to replace.
            name = FreeFileName(AFolder, counter, ++suffix);
            continue;
        }
        bool published = false;
        try {
            published = PublishNoReplace(AMessage.Path(), name + ".MSG");
        } catch (...) {
            ::rename((name + ".ENV").c_str(), AEnvelope.Path().c_str());
            throw;
        }
        if (published) break;
        // Another writer took the message name meanwhile; take our envelope back and move on.
        if (::rename((name + ".ENV").c_str(), AEnvelope.Path().c_str()) != 0)
            RaiseFileError("Cannot rename file", name + ".ENV", errno);
        name = FreeFileName(AFolder, counter, ++suffix);
    }
    AMessage.Release();
    AEnvelope.Release();
    return name;
}

// Only choosing the names and giving them are serialised: the files were written and flushed
// to disk before, so slow disks do not hold up the other connections, and the folder flush is
// shared by the writers that published at about the same time.
std::string TqnSmtpFileHandler::Publish(TqnPendingCopy& ACopy) {
    const std::string& folder = ACopy.Folder;
    std::string name;
    if (ACopy.Message.Get() >= 0) {
        {
            std::lock_guard lock(FAccessLock);
            name = ACopy.HasEnvelope ? PublishUnnamedPair(folder, ACopy.Envelope.Get(), ACopy.Message.Get())
                                     : PublishUnnamed(folder, ACopy.Message.Get());
        }
        if (!name.empty()) {
            try {
                if (ACopy.HasEnvelope) SyncNamedFile(ACopy.Envelope.Get(), name + ".ENV");
                SyncNamedFile(ACopy.Message.Get(), name + ".MSG");
                if (!FileFlushKeepsName(ACopy.Message.Get())) FFolderFlusher.Flush(folder);
            } catch (...) {
                Unpublish(name, ACopy.HasEnvelope);
                throw;
            }
            return name;
        }
        // These files cannot be named here after all: their text goes to temporary names.
        MoveToTempFiles(ACopy);
    }
    {
        std::lock_guard lock(FAccessLock);
        name = ACopy.HasEnvelope ? PublishTempPair(folder, ACopy.EnvelopeTemp, ACopy.MessageTemp)
                                 : PublishTemp(folder, ACopy.MessageTemp);
    }
    try {
        FFolderFlusher.Flush(folder);
    } catch (...) {
        Unpublish(name, ACopy.HasEnvelope);
        throw;
    }
    return name;
}

void TqnSmtpFileHandler::Unpublish(const std::string& AName, bool AHasEnvelope) noexcept {
    // The message first: an envelope without its message is never taken for mail.
    ::unlink((AName + ".MSG").c_str());
    if (AHasEnvelope) ::unlink((AName + ".ENV").c_str());
}

std::unique_ptr<TqnSmtpPendingDelivery> TqnSmtpFileHandler::PrepareMailBoxMessage(
    const std::string& AUserName, const TqnSmtpMessage& AMessage, TqnSmtpCommandConnection* AConnection,
    const std::string& ARecipient) {
    if (!IsSafeFolderName(AUserName)) throw EqnException("Invalid mailbox name \"" + AUserName + "\"");
    auto copy = std::make_unique<TqnPendingCopy>(*this, GetMailBoxFolder(AUserName), AConnection,
                                                 TqnStringList{ARecipient}, false);
    WriteCopy(*copy, AMessage, nullptr);
    return copy;
}

std::unique_ptr<TqnSmtpPendingDelivery> TqnSmtpFileHandler::PrepareRelayMessage(
    const std::string& AMailFrom, const TqnStringList& ARecipients, const TqnSmtpMessage& AMessage,
    TqnSmtpCommandConnection* AConnection) {
    auto copy = std::make_unique<TqnPendingCopy>(*this, MakeFolder(AddTrailingBackSlash(RelayDir())), AConnection,
                                                 ARecipients, true);
    TqnStringList envelope;
    envelope.reserve(ARecipients.size() + 1);
    envelope.push_back(AMailFrom);
    envelope.insert(envelope.end(), ARecipients.begin(), ARecipients.end());
    const std::string envelopeText = JoinLines(envelope);
    WriteCopy(*copy, AMessage, &envelopeText);
    return copy;
}

std::string TqnSmtpFileHandler::StoreMailBoxMessage(const std::string& AUserName, const TqnSmtpMessage& AMessage) {
    auto copy = PrepareMailBoxMessage(AUserName, AMessage, nullptr, std::string());
    return Publish(static_cast<TqnPendingCopy&>(*copy));
}

std::string TqnSmtpFileHandler::StoreMailBoxMessage(const std::string& AUserName, const TqnStringList& AMessage) {
    return StoreMailBoxMessage(AUserName, TqnSmtpMessage::FromLines(AMessage));
}

std::string TqnSmtpFileHandler::StoreRelayMessage(const std::string& AMailFrom, const TqnStringList& ARecipients,
                                                  const TqnSmtpMessage& AMessage) {
    auto copy = PrepareRelayMessage(AMailFrom, ARecipients, AMessage, nullptr);
    return Publish(static_cast<TqnPendingCopy&>(*copy));
}

std::string TqnSmtpFileHandler::StoreRelayMessage(const std::string& AMailFrom, const TqnStringList& ARecipients,
                                                  const TqnStringList& AMessage) {
    return StoreRelayMessage(AMailFrom, ARecipients, TqnSmtpMessage::FromLines(AMessage));
}

std::string TqnSmtpFileHandler::PublishUnnamedPair(const std::string& AFolder, int AEnvelope, int AMessage) {
    const std::int32_t counter = NextCounter();
    int suffix = -1;
    std::string name = FreeFileName(AFolder, counter, suffix);
    // The name whose ".ENV" is our envelope; it is removed again unless its ".MSG" is ours too.
    std::string envelopeName;
    auto dropEnvelope = [&] {
        if (!envelopeName.empty()) ::unlink((envelopeName + ".ENV").c_str());
        envelopeName.clear();
    };
    try {
        for (;;) {
            // The envelope gets its name first: whoever finds the ".MSG" finds its envelope beside it.
            TqnLinkResult result = LinkNoReplace(AEnvelope, name + ".ENV");
            if (result == TqnLinkResult::lrNameTaken) {
                // A stray envelope without a message holds this name; it is not ours to replace.
                name = FreeFileName(AFolder, counter, ++suffix);
                continue;
            }
            // An unnamed file that lost its only name cannot be named again: the envelope keeps
            // its earlier name until it has the next one.
            dropEnvelope();
            if (result == TqnLinkResult::lrUnsupported) {
                FUnnamedFiles.store(false);
                return std::string();
            }
            envelopeName = name;
            result = LinkNoReplace(AMessage, name + ".MSG");
            if (result == TqnLinkResult::lrLinked) return name;
            if (result == TqnLinkResult::lrUnsupported) {
                dropEnvelope();
                FUnnamedFiles.store(false);
                return std::string();
            }
            // Another writer took the message name meanwhile; move on to the next one.
            name = FreeFileName(AFolder, counter, ++suffix);
        }
    } catch (...) {
        dropEnvelope();
        throw;
    }
}

bool TqnSmtpFileHandler::FileFlushKeepsName(int AFd) {
    struct stat st{};
    if (::fstat(AFd, &st) != 0) return false;
    std::lock_guard lock(FDeviceLock);
    const auto known = FNameFlushedWithFile.find(st.st_dev);
    if (known != FNameFlushedWithFile.end()) return known->second;
    // Once per device; without /proc the folder is flushed as well.
    std::ifstream in("/proc/self/mountinfo");
    const std::string mounts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool keeps = FileFlushKeepsItsName(mounts, major(st.st_dev), minor(st.st_dev));
    FNameFlushedWithFile.emplace(st.st_dev, keeps);
    return keeps;
}

void TqnSmtpFileHandler::ReportError(TqnSmtpCommandConnection* AConnection, const std::exception& AError) {
    if (OnStoreError) OnStoreError(this, AConnection, AError);
}

void TqnSmtpFileHandler::RecoverFolder(const std::string& AFolder, std::int64_t& AHighest) {
    const std::string path = FolderPath(AFolder);
    std::error_code error;
    std::filesystem::directory_iterator entries(path, error);
    if (error) {
        if (error != std::errc::no_such_file_or_directory)
            ReportError(nullptr, EqnException("Cannot read folder \"" + path + "\": " + error.message(), error.value()));
        return;
    }
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (IsTempFileName(name)) {
            try {
                RemoveStaleTempFile(AFolder + name);
            } catch (const std::exception& E) {
                ReportError(nullptr, E);
            }
        } else {
            AHighest = std::max(AHighest, CounterOfFileName(name));
        }
    }
    if (error) ReportError(nullptr, EqnException("Cannot read folder \"" + path + "\": " + error.message(), error.value()));
}

void TqnSmtpFileHandler::RecoverFolders() {
    std::int64_t highest = -1;
    std::set<std::filesystem::path> seen;
    auto recover = [&](const std::string& AFolder) {
        std::error_code error;
        const auto canonical = std::filesystem::weakly_canonical(FolderPath(AFolder), error);
        if (!error && !seen.insert(canonical).second) return;
        RecoverFolder(AFolder, highest);
    };
    recover(AddTrailingBackSlash(RelayDir()));
    const std::string root = AddTrailingBackSlash(MailBoxDir());
    std::error_code error;
    std::filesystem::directory_iterator entries(FolderPath(root), error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        std::error_code typeError;
        if (IsSafeFolderName(name) && entries->is_directory(typeError)) recover(root + name + "/");
    }
    if (error && error != std::errc::no_such_file_or_directory)
        ReportError(nullptr, EqnException("Cannot read folder \"" + FolderPath(root) + "\": " + error.message(),
                                          error.value()));

    std::lock_guard lock(FAccessLock);
    if (highest > FCounter.load()) FCounter.store(static_cast<std::int32_t>(highest));
}

std::string TqnSmtpFileHandler::TempPrefix(const std::string& AFolder) const {
    return AFolder + std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + FTempRunId + "-";
}

void TqnSmtpFileHandler::ReportStored(TqnSmtpCommandConnection* AConnection, const std::string& APath,
                                      const std::string& ARecipient, std::int64_t ASize) noexcept {
    try {
        if (OnMessageStored) OnMessageStored(this, AConnection, APath, ARecipient, ASize);
    } catch (...) {
        // A report must not undo a delivery that took effect.
    }
}

void TqnSmtpFileHandler::HandleMessageDelivered(TqnSmtpServer* /*Sender*/, TqnSmtpCommandConnection* AConnection,
                                                const std::string& /*AMailFrom*/, const std::string& ARecipient,
                                                TqnMailUserAccountItem* Account, TqnSmtpMessage& AMessage,
                                                TqnSmtpMailDataAction& Action) {
    try {
        if (Account == nullptr) throw EqnException("No account to deliver to");
        AMessage.AddPendingDelivery(PrepareMailBoxMessage(Account->UserName(), AMessage, AConnection, ARecipient));
        Action = TqnSmtpMailDataAction::mdOk;
    } catch (const std::exception& E) {
        Action = TqnSmtpMailDataAction::mdProcessingError;
        ReportError(AConnection, E);
    }
}

void TqnSmtpFileHandler::HandleOpenSpillFile(TqnSmtpServer* /*Sender*/, TqnSmtpCommandConnection* /*AConnection*/,
                                             const std::string& /*ARecipient*/, TqnMailUserAccountItem* Account,
                                             int& AFd, std::string& APlace) {
    if (!FUnnamedFiles.load() || (Account != nullptr && !IsSafeFolderName(Account->UserName()))) return;
    // Without an account: the relay copy's file, in the folder PrepareRelayMessage names.
    std::string folder = Account != nullptr ? GetMailBoxFolder(Account->UserName())
                                            : MakeFolder(AddTrailingBackSlash(RelayDir()));
    bool folderChecked = Account == nullptr;
    AFd = OpenMessageFile(folder, folderChecked);
    if (AFd >= 0) APlace = std::move(folder);
}

void TqnSmtpFileHandler::HandleMessageRelayed(TqnSmtpServer* /*Sender*/, TqnSmtpCommandConnection* AConnection,
                                              const std::string& AMailFrom, const TqnStringList& ARecipients,
                                              TqnSmtpMessage& AMessage, TqnSmtpMailDataAction& Action) {
    try {
        AMessage.AddPendingDelivery(PrepareRelayMessage(AMailFrom, ARecipients, AMessage, AConnection));
        Action = TqnSmtpMailDataAction::mdOk;
    } catch (const std::exception& E) {
        Action = TqnSmtpMailDataAction::mdProcessingError;
        ReportError(AConnection, E);
    }
}

}  // namespace qn
