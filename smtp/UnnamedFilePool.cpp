#include "smtp/UnnamedFilePool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace qn {

TqnUnnamedFilePool::TqnUnnamedFilePool(std::size_t ADepth, std::size_t AMaxFolders)
    : FDepth(ADepth), FMaxFolders(AMaxFolders) {}

TqnUnnamedFilePool::~TqnUnnamedFilePool() {
    {
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

std::list<TqnUnnamedFilePool::TqnFolder>::iterator TqnUnnamedFilePool::Find(const std::string& AFolder) {
    for (auto it = FFolders.begin(); it != FFolders.end(); ++it)
        if (it->Path == AFolder) return it;
    return FFolders.end();
}

TqnFileDescriptor TqnUnnamedFilePool::Take(const std::string& AFolder) {
    const std::string path = AFolder.empty() ? std::string(".") : AFolder;
    struct stat st{};
    const bool exists = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    TqnFileDescriptor file;
    // Closed after the lock is released: freeing an inode is not free either.
    std::vector<TqnFileDescriptor> stale;
    bool wake = false;
    {
        std::lock_guard lock(FLock);
        if (FStopping) return file;
        auto folder = Find(path);
        if (folder == FFolders.end()) {
            if (!exists) return file;
            FFolders.emplace_front();
            FFolders.front().Path = path;
            if (FFolders.size() > FMaxFolders) {
                stale = std::move(FFolders.back().Files);
                FFolders.pop_back();
            }
            folder = FFolders.begin();
        } else if (folder != FFolders.begin()) {
            FFolders.splice(FFolders.begin(), FFolders, folder);
        }
        if (!folder->Files.empty() && (!exists || folder->Device != st.st_dev || folder->Inode != st.st_ino)) {
            for (auto& f : folder->Files) stale.push_back(std::move(f));
            folder->Files.clear();
        }
        if (!folder->Files.empty()) {
            file = std::move(folder->Files.back());
            folder->Files.pop_back();
        }
        // Topped up once half the files are gone: one wake-up of the thread for several files.
        if (exists && !folder->Queued && folder->Files.size() <= FDepth / 2) {
            folder->Queued = true;
            FQueue.push_back(path);
            if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
            wake = true;
        }
    }
    // After the lock is released, so the woken thread does not wait for it at once.
    if (wake) FWake.notify_one();
    return file;
}

void TqnUnnamedFilePool::Run() {
    std::unique_lock lock(FLock);
    for (;;) {
        FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
        if (FStopping) return;
        std::string folder = std::move(FQueue.front());
        FQueue.pop_front();
        lock.unlock();
        TopUp(folder);
        lock.lock();
    }
}

void TqnUnnamedFilePool::TopUp(const std::string& AFolder) {
    TqnFileDescriptor dir(::open(AFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    const bool opened = dir.Get() >= 0 && ::fstat(dir.Get(), &st) == 0;
    std::vector<TqnFileDescriptor> stale;
    for (;;) {
        {
            std::lock_guard lock(FLock);
            const auto folder = Find(AFolder);
            if (folder == FFolders.end()) return;
            if (!opened || FStopping) {
                folder->Queued = false;
                return;
            }
            if (folder->Device != st.st_dev || folder->Inode != st.st_ino) {
                for (auto& f : folder->Files) stale.push_back(std::move(f));
                folder->Files.clear();
                folder->Device = st.st_dev;
                folder->Inode = st.st_ino;
            }
            if (folder->Files.size() >= FDepth) {
                folder->Queued = false;
                return;
            }
        }
        stale.clear();
        // Readable too, as the store's own unnamed files: where one cannot be named after all,
        // its text moves to a temporary file.
        TqnFileDescriptor file(::openat(dir.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        std::lock_guard lock(FLock);
        const auto folder = Find(AFolder);
        if (folder == FFolders.end()) return;
        if (file.Get() < 0 || FStopping) {
            // No unnamed files here (or no room): the store finds out by itself.
            folder->Queued = false;
            return;
        }
        folder->Files.push_back(std::move(file));
    }
}

}  // namespace qn
