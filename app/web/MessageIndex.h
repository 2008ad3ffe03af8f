#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/web/MessageId.h"
#include "app/web/MimeMessage.h"

namespace qn::web {

// A folder of the store: an account's mailbox or the relay folder.
struct TqnStoreFolder {
    TqnMessageKey Key;  // Digits empty
    std::string Path;   // with a trailing slash
    std::uint32_t Number = 0;
};

// One stored message file: its folder, the digits of its name, its size and time. Small, since
// the index holds one per stored message.
struct TqnIndexEntry {
    std::shared_ptr<const TqnStoreFolder> Folder;
    std::string Digits;
    std::int64_t Size = 0;
    std::int64_t ReceivedSeconds = 0;  // the file's modification time

    TqnMessageKey Key() const;
    std::string Id() const { return FormatMessageId(Key()); }
    std::string Path() const { return Folder->Path + "MAIL" + Digits + ".MSG"; }
    // The relay folder's ".ENV" file; empty for a mailbox.
    std::string EnvelopePath() const;
};

// The message files of a mailbox root (one folder per account) and a relay folder, newest
// first (highest counter first). It holds names, sizes and times, and a bounded cache of
// summaries; message contents are read only when asked for, one message at a time.
//
// The folders are the truth: Refresh reads again the folders whose modification time changed,
// so files that other programs add or remove are seen too.
//
// Threads: any thread; FLock guards everything. Messages are parsed outside the lock.
class TqnMessageIndex {
public:
    // Summaries kept in memory at most (the rest are read again when asked for).
    static constexpr std::size_t cMaxCachedSummaries = 20000;

    TqnMessageIndex(std::string AMailBoxDir, std::string ARelayDir);

    void Refresh();
    // The file the store has just written; false when it is no message file of these folders.
    bool Add(const std::string& APath, const std::string& AUserName, TqnIndexEntry& AEntry);
    bool Find(const std::string& AId, TqnIndexEntry& AEntry);
    std::size_t Count();
    // ACount entries from the AStart-th newest on.
    std::vector<TqnIndexEntry> Page(std::size_t AStart, std::size_t ACount);
    // Every entry, newest first (for searching).
    std::vector<TqnIndexEntry> All();
    // Removes the files of the message; false when it is unknown or a file cannot be removed.
    bool Remove(const std::string& AId);
    // Removes every message; the number removed.
    std::size_t RemoveAll();
    // Messages per mailbox name ("~relay" for the relay folder).
    std::map<std::string, std::size_t> CountsByBox();

    // The summary of AEntry, parsed now unless cached; AOpened receives the message when it had
    // to be read (nullptr when it was cached or could not be read).
    TqnMessageSummary Summary(const TqnIndexEntry& AEntry, std::unique_ptr<TqnMimeMessage>& AOpened);
    TqnMessageSummary Summary(const TqnIndexEntry& AEntry);

private:
    // Newest last: the counter, then the suffix that the store adds when a name was taken
    // (none first), then the folder.
    struct TqnOrder {
        std::uint64_t Counter = 0;
        std::uint8_t SuffixLength = 0;
        std::uint64_t Suffix = 0;
        std::uint32_t Folder = 0;
        auto operator<=>(const TqnOrder&) const = default;
    };
    struct TqnFolderState {
        std::shared_ptr<const TqnStoreFolder> Info;
        timespec Modified{-1, -1};
        std::unordered_set<std::string> Digits;
    };

    static TqnOrder OrderOf(const TqnStoreFolder& AFolder, const std::string& ADigits);
    TqnFolderState& FolderLocked(const std::string& APath, const TqnMessageKey& AKey);
    void RefreshLocked();
    void ScanFolderLocked(TqnFolderState& AFolder);
    bool InsertLocked(TqnFolderState& AFolder, const std::string& ADigits);
    void EraseLocked(TqnFolderState& AFolder, const std::string& ADigits);
    void DropFolderLocked(const std::string& APath);
    TqnFolderState* FindFolderLocked(const TqnMessageKey& AKey);
    bool RemoveLocked(TqnFolderState& AFolder, const std::string& ADigits);

    const std::string FMailBoxDir;
    const std::string FRelayDir;
    std::mutex FLock;
    timespec FRootModified{-1, -1};
    std::uint32_t FNextFolder = 0;
    std::map<std::string, TqnFolderState> FFolders;  // by path
    std::map<TqnOrder, TqnIndexEntry> FByOrder;
    std::unordered_map<std::string, TqnMessageSummary> FSummaries;  // by id
    std::deque<std::string> FSummaryOrder;                           // oldest cached first
};

}  // namespace qn::web
