#pragma once

#include <unistd.h>

#include <utility>

namespace qn {

// Closes the descriptor it holds; moves hand it on.
class TqnFileDescriptor {
public:
    explicit TqnFileDescriptor(int AFd = -1) : FFd(AFd) {}
    ~TqnFileDescriptor() { Reset(); }
    TqnFileDescriptor(const TqnFileDescriptor&) = delete;
    TqnFileDescriptor& operator=(const TqnFileDescriptor&) = delete;
    TqnFileDescriptor(TqnFileDescriptor&& AOther) noexcept : FFd(std::exchange(AOther.FFd, -1)) {}
    TqnFileDescriptor& operator=(TqnFileDescriptor&& AOther) noexcept {
        if (this != &AOther) Reset(std::exchange(AOther.FFd, -1));
        return *this;
    }
    int Get() const { return FFd; }
    // Hands the descriptor to the caller, who closes it.
    int Release() { return std::exchange(FFd, -1); }
    void Reset(int AFd = -1) {
        if (FFd >= 0) ::close(FFd);
        FFd = AFd;
    }

private:
    int FFd;
};

}  // namespace qn
