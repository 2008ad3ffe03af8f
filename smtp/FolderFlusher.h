#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Flushes folders to disk for many writers at once (group commit). A writer that has just given
// a file its name in a folder calls Flush for that folder; it returns once a flush of the folder
// that began after the call has ended, so the name is on disk. While one flush runs, the writers
// that arrive meanwhile wait and are all covered by the next one: one folder write serves many
// messages instead of one each. A failed flush raises EqnException in every writer it covered.
//
// Threads: any thread may call Flush; FLock guards FFolders and all counters in it. The flush
// itself runs outside the lock.
class TqnFolderFlusher {
public:
    // AFolder: the folder's path ("" is the current folder); raises EqnException when the
    // folder cannot be opened or flushed.
    void Flush(const std::string& AFolder);

private:
    // One failed flush: the tickets it covered, and how many of their writers are yet to see it.
    struct TqnFailure {
        std::uint64_t From;
        std::uint64_t To;
        int Errno;
        std::uint64_t Unseen;
        bool Opening;
    };
    struct TqnFolder {
        std::uint64_t Requested = 0;  // tickets handed out: one per call
        std::uint64_t Done = 0;       // every ticket up to this one is covered by an ended flush
        bool Running = false;
        std::deque<TqnFailure> Failures;
    };

    std::mutex FLock;
    std::condition_variable FChanged;
    std::map<std::string, TqnFolder> FFolders;
};

}  // namespace qn
