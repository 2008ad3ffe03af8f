#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// A settings value that every worker reads on its hot path and that is replaced rarely (by an
// operator or at start-up). Reading is one atomic load of a pointer: no lock, no reference
// count, no write to a shared cache line, so readers on many cores never wait for each other
// (an atomic shared_ptr takes a spin lock and bumps a shared count on every read).
//
// The price is memory: every version published stays alive as long as the cell, so that a
// reference a reader still holds never dangles. Publishing a value equal to the current one
// adds nothing, so only real changes of the settings count.
//
// Any thread may read; Publish and Update serialise on the cell's own lock (FLock guards
// FVersions; FCurrent is written only under it).
template <typename T>
class TqnPublishedValue {
public:
    explicit TqnPublishedValue(T AValue = T{}) { Publish(std::move(AValue)); }
    TqnPublishedValue(const TqnPublishedValue&) = delete;
    TqnPublishedValue& operator=(const TqnPublishedValue&) = delete;

    // Valid until the cell is destroyed, even after later changes.
    const T& Get() const { return *FCurrent.load(std::memory_order_acquire); }

    void Publish(T AValue) {
        std::lock_guard lock(FLock);
        PublishLocked(std::move(AValue));
    }

    // Changes a copy of the current value and publishes it; concurrent updates are not lost.
    template <typename F>
    void Update(F AChange) {
        std::lock_guard lock(FLock);
        T value = *FCurrent.load(std::memory_order_relaxed);
        AChange(value);
        PublishLocked(std::move(value));
    }

    // Versions held, the current one included.
    std::size_t VersionCount() const {
        std::lock_guard lock(FLock);
        return FVersions.size();
    }

private:
    void PublishLocked(T AValue) {
        if (!FVersions.empty() && *FVersions.back() == AValue) return;
        FVersions.push_back(std::make_unique<const T>(std::move(AValue)));
        FCurrent.store(FVersions.back().get(), std::memory_order_release);
    }

    mutable std::mutex FLock;
    std::vector<std::unique_ptr<const T>> FVersions;  // under FLock; the last is current
    std::atomic<const T*> FCurrent{nullptr};
};

}  // namespace qn
