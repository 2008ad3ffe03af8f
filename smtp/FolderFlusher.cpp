#include "smtp/FolderFlusher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Exception.h"
#include "platform/SystemError.h"

namespace qn {

namespace {

// 0 or the errno of the failed step; AOpening tells which step failed.
int FlushFolder(const std::string& APath, bool& AOpening) {
    AOpening = true;
    const int fd = ::open(APath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    AOpening = false;
    // Some file systems cannot flush a folder (EINVAL): their names need no flush then.
    const int result = ::fsync(fd) != 0 && errno != EINVAL ? errno : 0;
    ::close(fd);
    return result;
}

}  // namespace

void TqnFolderFlusher::Flush(const std::string& AFolder) {
    const std::string path = AFolder.empty() ? std::string(".") : AFolder;
    std::unique_lock lock(FLock);
    TqnFolder& folder = FFolders[path];
    const std::uint64_t ticket = ++folder.Requested;
    while (folder.Done < ticket) {
        if (folder.Running) {
            FChanged.wait(lock);
            continue;
        }
        // This writer flushes for everybody whose name is in the folder by now.
        folder.Running = true;
        const std::uint64_t from = folder.Done + 1;
        const std::uint64_t covers = folder.Requested;
        lock.unlock();
        bool opening = false;
        const int error = FlushFolder(path, opening);
        lock.lock();
        folder.Running = false;
        folder.Done = covers;
        if (error != 0) folder.Failures.push_back({from, covers, error, covers - from + 1, opening});
        FChanged.notify_all();
    }
    for (auto failure = folder.Failures.begin(); failure != folder.Failures.end(); ++failure) {
        if (ticket < failure->From || ticket > failure->To) continue;
        const int error = failure->Errno;
        const bool opening = failure->Opening;
        if (--failure->Unseen == 0) folder.Failures.erase(failure);
        lock.unlock();
        throw EqnException(std::string(opening ? "Cannot open folder \"" : "Cannot flush folder \"") + path + "\": " +
                               GetSystemErrorText(error),
                           error);
    }
}

}  // namespace qn
