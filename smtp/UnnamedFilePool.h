#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "smtp/FileDescriptor.h"

namespace qn {

// Unnamed files (O_TMPFILE) made ahead of need, a few per folder, by a thread of its own.
//
// ext4 without a journal does not hand out an inode freed within the last minute while it can
// find another, and it looks at each such inode in turn: in a folder whose mail was just fetched
// and deleted, making one file then costs up to a millisecond of CPU. A file made ahead keeps
// that out of the time between the end of a message and its reply.
//
// Threads: any thread may call Take. FLock guards FFolders, FQueue and FStopping; the files are
// made on FThread outside it. The thread starts with the first Take and ends in the destructor,
// which closes the files nobody took (an unnamed file leaves nothing behind).
class TqnUnnamedFilePool {
public:
    explicit TqnUnnamedFilePool(std::size_t ADepth = 8, std::size_t AMaxFolders = 16);
    ~TqnUnnamedFilePool();
    TqnUnnamedFilePool(const TqnUnnamedFilePool&) = delete;
    TqnUnnamedFilePool& operator=(const TqnUnnamedFilePool&) = delete;

    // A file made ahead in AFolder, or none when none is ready or AFolder is no longer the folder
    // they were made in (renamed, removed, mounted over). AFolder is topped up later once half
    // of its files are gone.
    TqnFileDescriptor Take(const std::string& AFolder);

private:
    struct TqnFolder {
        std::string Path;
        dev_t Device = 0;  // of the folder the files were made in
        ino_t Inode = 0;
        std::vector<TqnFileDescriptor> Files;
        bool Queued = false;  // in FQueue, or being topped up
    };

    // Needs FLock held; FFolders.end() when the folder is not kept.
    std::list<TqnFolder>::iterator Find(const std::string& AFolder);
    void Run();
    // On FThread: makes files in AFolder until it holds FDepth.
    void TopUp(const std::string& AFolder);

    const std::size_t FDepth;
    const std::size_t FMaxFolders;
    std::mutex FLock;
    std::condition_variable FWake;
    std::list<TqnFolder> FFolders;  // the most recently taken from first
    std::deque<std::string> FQueue;
    bool FStopping = false;
    std::thread FThread;
};

}  // namespace qn
