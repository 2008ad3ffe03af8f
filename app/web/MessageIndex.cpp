#include "app/web/MessageIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qn::web {

namespace {

std::string WithSlash(const std::string& APath) {
    if (APath.empty()) return "./";
    return APath.back() == '/' ? APath : APath + "/";
}

bool SameTime(const timespec& A, const timespec& B) { return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec; }

std::uint64_t Number(const std::string& ADigits) {
    std::uint64_t value = 0;
    for (const char c : ADigits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// Closes the directory stream it holds.
struct TqnDirCloser {
    void operator()(DIR* ADir) const { ::closedir(ADir); }
};
using TqnDir = std::unique_ptr<DIR, TqnDirCloser>;

constexpr const char* kRelayName = "~relay";

}  // namespace

TqnMessageKey TqnIndexEntry::Key() const {
    TqnMessageKey key = Folder->Key;
    key.Digits = Digits;
    return key;
}

std::string TqnIndexEntry::EnvelopePath() const {
    return Folder->Key.Relay ? Folder->Path + "MAIL" + Digits + ".ENV" : std::string();
}

TqnMessageIndex::TqnMessageIndex(std::string AMailBoxDir, std::string ARelayDir)
    : FMailBoxDir(std::move(AMailBoxDir)), FRelayDir(std::move(ARelayDir)) {}

TqnMessageIndex::TqnOrder TqnMessageIndex::OrderOf(const TqnStoreFolder& AFolder, const std::string& ADigits) {
    // The store's names are "MAIL%.8d" and, when that is taken, "MAIL%.8d%d": beyond eight
    // digits a leading zero means a suffix; a counter (32 bits) has ten digits at most.
    std::size_t counterDigits = ADigits.size();
    if (ADigits.size() > 8 && ADigits.front() == '0') counterDigits = 8;
    else if (ADigits.size() > 10) counterDigits = 10;
    TqnOrder order;
    order.Counter = Number(ADigits.substr(0, counterDigits));
    order.SuffixLength = static_cast<std::uint8_t>(ADigits.size() - counterDigits);
    order.Suffix = Number(ADigits.substr(counterDigits));
    order.Folder = AFolder.Number;
    return order;
}

TqnMessageIndex::TqnFolderState& TqnMessageIndex::FolderLocked(const std::string& APath, const TqnMessageKey& AKey) {
    auto& state = FFolders[APath];
    if (!state.Info) {
        auto info = std::make_shared<TqnStoreFolder>();
        info->Key = AKey;
        info->Key.Digits.clear();
        info->Path = APath;
        info->Number = FNextFolder++;
        state.Info = std::move(info);
    }
    return state;
}

TqnMessageIndex::TqnFolderState* TqnMessageIndex::FindFolderLocked(const TqnMessageKey& AKey) {
    for (auto& [path, folder] : FFolders)
        if (folder.Info->Key.Relay == AKey.Relay && (AKey.Relay || folder.Info->Key.Mailbox == AKey.Mailbox))
            return &folder;
    return nullptr;
}

void TqnMessageIndex::Refresh() {
    std::lock_guard lock(FLock);
    RefreshLocked();
}

void TqnMessageIndex::RefreshLocked() {
    const std::string relayPath = FRelayDir.empty() ? std::string("./") : WithSlash(FRelayDir);
    struct stat relayStat{};
    const bool relayExists = ::stat(relayPath.c_str(), &relayStat) == 0 && S_ISDIR(relayStat.st_mode);
    FolderLocked(relayPath, TqnMessageKey{true, "", ""});

    const std::string root = WithSlash(FMailBoxDir);
    struct stat rootStat{};
    if (::stat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) {
        std::vector<std::string> gone;
        for (const auto& [path, folder] : FFolders)
            if (!folder.Info->Key.Relay) gone.push_back(path);
        for (const auto& path : gone) DropFolderLocked(path);
        FRootModified = {-1, -1};
    } else if (!SameTime(rootStat.st_mtim, FRootModified)) {
        // Taken before the listing: a folder made during it changes the time again.
        FRootModified = rootStat.st_mtim;
        std::unordered_set<std::string> present;
        if (TqnDir dir{::opendir(root.c_str())}) {
            while (const dirent* item = ::readdir(dir.get())) {
                const std::string name = item->d_name;
                if (name.empty() || name.front() == '.') continue;
                struct stat folderStat{};
                // Folders only, and no symbolic links: nothing outside the root is served.
                if (::fstatat(::dirfd(dir.get()), item->d_name, &folderStat, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !S_ISDIR(folderStat.st_mode))
                    continue;
                if (relayExists && folderStat.st_dev == relayStat.st_dev && folderStat.st_ino == relayStat.st_ino)
                    continue;
                const std::string path = root + name + "/";
                present.insert(path);
                FolderLocked(path, TqnMessageKey{false, name, ""});
            }
        }
        std::vector<std::string> gone;
        for (const auto& [path, folder] : FFolders)
            if (!folder.Info->Key.Relay && !present.count(path)) gone.push_back(path);
        for (const auto& path : gone) DropFolderLocked(path);
    }
    for (auto& [path, folder] : FFolders) ScanFolderLocked(folder);
}

void TqnMessageIndex::ScanFolderLocked(TqnFolderState& AFolder) {
    struct stat folderStat{};
    if (::stat(AFolder.Info->Path.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
        for (const auto& digits : std::vector<std::string>(AFolder.Digits.begin(), AFolder.Digits.end()))
            EraseLocked(AFolder, digits);
        AFolder.Modified = {-1, -1};
        return;
    }
    if (SameTime(folderStat.st_mtim, AFolder.Modified)) return;
    AFolder.Modified = folderStat.st_mtim;
    TqnDir dir{::opendir(AFolder.Info->Path.c_str())};
    if (!dir) return;
    std::unordered_set<std::string> found;
    while (const dirent* item = ::readdir(dir.get())) {
        std::string digits;
        if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) continue;
        if (IsMessageFileName(item->d_name, digits)) found.insert(std::move(digits));
    }
    std::vector<std::string> gone;
    for (const auto& digits : AFolder.Digits)
        if (!found.count(digits)) gone.push_back(digits);
    for (const auto& digits : gone) EraseLocked(AFolder, digits);
    for (const auto& digits : found)
        if (!AFolder.Digits.count(digits)) InsertLocked(AFolder, digits);
}

bool TqnMessageIndex::InsertLocked(TqnFolderState& AFolder, const std::string& ADigits) {
    TqnIndexEntry entry;
    entry.Folder = AFolder.Info;
    entry.Digits = ADigits;
    struct stat fileStat{};
    // Regular files only: a link could point anywhere.
    if (::lstat(entry.Path().c_str(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode)) return false;
    entry.Size = static_cast<std::int64_t>(fileStat.st_size);
    entry.ReceivedSeconds = static_cast<std::int64_t>(fileStat.st_mtim.tv_sec);
    AFolder.Digits.insert(ADigits);
    FByOrder.insert_or_assign(OrderOf(*AFolder.Info, ADigits), std::move(entry));
    return true;
}

void TqnMessageIndex::EraseLocked(TqnFolderState& AFolder, const std::string& ADigits) {
    if (!AFolder.Digits.erase(ADigits)) return;
    FByOrder.erase(OrderOf(*AFolder.Info, ADigits));
    TqnMessageKey key = AFolder.Info->Key;
    key.Digits = ADigits;
    FSummaries.erase(FormatMessageId(key));
}

void TqnMessageIndex::DropFolderLocked(const std::string& APath) {
    const auto found = FFolders.find(APath);
    if (found == FFolders.end()) return;
    for (const auto& digits : std::vector<std::string>(found->second.Digits.begin(), found->second.Digits.end()))
        EraseLocked(found->second, digits);
    FFolders.erase(found);
}

bool TqnMessageIndex::Add(const std::string& APath, const std::string& AUserName, TqnIndexEntry& AEntry) {
    const auto slash = APath.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string folderPath = APath.substr(0, slash + 1);
    std::string digits;
    if (!IsMessageFileName(APath.substr(slash + 1), digits)) return false;
    std::lock_guard lock(FLock);
    auto found = FFolders.find(folderPath);
    if (found == FFolders.end()) {
        // A new account's first message: its folder is read in full at the next refresh.
        if (AUserName.empty() || folderPath != WithSlash(FMailBoxDir) + AUserName + "/") return false;
    }
    TqnFolderState& folder = found != FFolders.end() ? found->second : FolderLocked(folderPath, TqnMessageKey{false, AUserName, ""});
    if (!folder.Digits.count(digits) && !InsertLocked(folder, digits)) return false;
    const auto entry = FByOrder.find(OrderOf(*folder.Info, digits));
    if (entry == FByOrder.end()) return false;
    AEntry = entry->second;
    return true;
}

bool TqnMessageIndex::Find(const std::string& AId, TqnIndexEntry& AEntry) {
    const auto key = ParseMessageId(AId);
    if (!key) return false;
    std::lock_guard lock(FLock);
    RefreshLocked();
    TqnFolderState* folder = FindFolderLocked(*key);
    if (!folder || !folder->Digits.count(key->Digits)) return false;
    const auto entry = FByOrder.find(OrderOf(*folder->Info, key->Digits));
    if (entry == FByOrder.end()) return false;
    AEntry = entry->second;
    return true;
}

std::size_t TqnMessageIndex::Count() {
    std::lock_guard lock(FLock);
    return FByOrder.size();
}

std::vector<TqnIndexEntry> TqnMessageIndex::Page(std::size_t AStart, std::size_t ACount) {
    std::lock_guard lock(FLock);
    std::vector<TqnIndexEntry> page;
    if (AStart >= FByOrder.size()) return page;
    auto it = FByOrder.rbegin();
    std::advance(it, static_cast<std::ptrdiff_t>(AStart));
    for (; it != FByOrder.rend() && page.size() < ACount; ++it) page.push_back(it->second);
    return page;
}

std::vector<TqnIndexEntry> TqnMessageIndex::All() {
    std::lock_guard lock(FLock);
    std::vector<TqnIndexEntry> all;
    all.reserve(FByOrder.size());
    for (auto it = FByOrder.rbegin(); it != FByOrder.rend(); ++it) all.push_back(it->second);
    return all;
}

bool TqnMessageIndex::RemoveLocked(TqnFolderState& AFolder, const std::string& ADigits) {
    const std::string name = AFolder.Info->Path + "MAIL" + ADigits;
    if (::unlink((name + ".MSG").c_str()) != 0 && errno != ENOENT) return false;
    if (AFolder.Info->Key.Relay) ::unlink((name + ".ENV").c_str());
    EraseLocked(AFolder, ADigits);
    return true;
}

bool TqnMessageIndex::Remove(const std::string& AId) {
    const auto key = ParseMessageId(AId);
    if (!key) return false;
    std::lock_guard lock(FLock);
    RefreshLocked();
    TqnFolderState* folder = FindFolderLocked(*key);
    return folder && folder->Digits.count(key->Digits) && RemoveLocked(*folder, key->Digits);
}

std::size_t TqnMessageIndex::RemoveAll() {
    std::lock_guard lock(FLock);
    RefreshLocked();
    std::size_t removed = 0;
    for (auto& [path, folder] : FFolders)
        for (const auto& digits : std::vector<std::string>(folder.Digits.begin(), folder.Digits.end()))
            if (RemoveLocked(folder, digits)) ++removed;
    return removed;
}

std::map<std::string, std::size_t> TqnMessageIndex::CountsByBox() {
    std::lock_guard lock(FLock);
    RefreshLocked();
    std::map<std::string, std::size_t> counts;
    for (const auto& [path, folder] : FFolders)
        counts[folder.Info->Key.Relay ? kRelayName : folder.Info->Key.Mailbox] += folder.Digits.size();
    return counts;
}

TqnMessageSummary TqnMessageIndex::Summary(const TqnIndexEntry& AEntry) {
    std::unique_ptr<TqnMimeMessage> opened;
    return Summary(AEntry, opened);
}

TqnMessageSummary TqnMessageIndex::Summary(const TqnIndexEntry& AEntry, std::unique_ptr<TqnMimeMessage>& AOpened) {
    const std::string id = AEntry.Id();
    {
        std::lock_guard lock(FLock);
        const auto cached = FSummaries.find(id);
        if (cached != FSummaries.end()) return cached->second;
    }
    AOpened = TqnMimeMessage::Open(AEntry.Path());
    TqnMessageSummary summary = AOpened ? AOpened->Summary() : TqnMimeMessage::UnreadableSummary();
    std::lock_guard lock(FLock);
    // Only for messages still listed: the summary of a removed one would stay.
    TqnFolderState* folder = FindFolderLocked(AEntry.Key());
    if (folder && folder->Digits.count(AEntry.Digits) && FSummaries.emplace(id, summary).second) {
        FSummaryOrder.push_back(id);
        while (FSummaryOrder.size() > cMaxCachedSummaries) {
            FSummaries.erase(FSummaryOrder.front());
            FSummaryOrder.pop_front();
        }
    }
    return summary;
}

}  // namespace qn::web
