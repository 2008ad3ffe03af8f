#include "app/LogWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qn {

TqnLogWriter::TqnLogWriter(TqnSink ASink, std::chrono::milliseconds ABatchDelay, std::size_t AMaxPending)
    : FSink(std::move(ASink)), FBatchDelay(ABatchDelay), FMaxPending(std::max<std::size_t>(AMaxPending, 1)) {
    FThread = std::thread([this] { Run(); });
}

TqnLogWriter::~TqnLogWriter() {
    {
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    FWork.notify_one();
    FThread.join();
}

void TqnLogWriter::WriteLine(std::string_view ALine) {
    std::unique_lock lock(FLock);
    if (FPending.size() >= FMaxPending) {
        FWork.notify_one();
        // A line longer than the bound still goes, alone.
        FDrained.wait(lock, [this] { return FPending.size() < FMaxPending || FStopping; });
    }
    FPending.append(ALine);
    FPending.push_back('\n');
    ++FQueued;
    const bool wake = FSleeping || FPending.size() >= FMaxPending;
    FSleeping = false;
    lock.unlock();
    if (wake) FWork.notify_one();
}

void TqnLogWriter::Flush() {
    std::unique_lock lock(FLock);
    const std::uint64_t target = FQueued;
    if (FWritten >= target) return;
    FFlushWanted = std::max(FFlushWanted, target);
    FWork.notify_one();
    FDrained.wait(lock, [&] { return FWritten >= target; });
}

void TqnLogWriter::Run() {
    std::string block;
    std::unique_lock lock(FLock);
    bool gather = false;  // lines came just now: more are likely, so wait for them a little
    for (;;) {
        if (FPending.empty()) {
            if (FStopping) return;
            if (gather) {
                // A short pause: the lines of a busy spell arrive without waking the writer.
                FWork.wait_for(lock, FBatchDelay, [this] { return Urgent(); });
                if (FPending.empty()) {
                    gather = false;  // quiet again: the next wait is a sleep
                    continue;
                }
            } else {
                FSleeping = true;
                FWork.wait(lock, [this] { return !FPending.empty() || FStopping; });
                FSleeping = false;
                if (FPending.empty()) continue;
                // The first line after a quiet spell goes out at once.
            }
        } else if (gather && !Urgent()) {
            // Lines arrived during the last write: gather the rest of the spell.
            FWork.wait_for(lock, FBatchDelay, [this] { return Urgent(); });
        }
        block.clear();
        block.swap(FPending);
        const std::uint64_t lines = FQueued;
        const bool skip = FFailed;
        lock.unlock();
        FDrained.notify_all();  // room again for callers held at the bound
        bool lost = false;
        if (!skip) {
            try {
                lost = !FSink(block);
            } catch (...) {
                lost = true;
            }
        }
        lock.lock();
        if (lost) FFailed = true;
        FWritten = lines;
        FDrained.notify_all();
        gather = true;
        // A burst that filled a large buffer must not keep it.
        if (block.capacity() > FMaxPending) std::string().swap(block);
    }
}

TqnLogWriter::TqnSink TqnLogWriter::DescriptorSink(int AFd) {
    return [AFd](std::string_view ABlock) {
        while (!ABlock.empty()) {
            const ssize_t written = ::write(AFd, ABlock.data(), ABlock.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            ABlock.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    };
}

}  // namespace qn
