#pragma once

#include <cstddef>
#include <string>

#include <openssl/bio.h>

#include "platform/Export.h"

namespace qn QN_EXPORT {

// Bytes on their way between the TLS engine and the stream, seen by the engine as a BIO.
// Unlike a memory BIO, which keeps the room of its largest content for good, the queue gives
// its memory back as soon as everything in it has been read: an idle session holds none.
// An empty queue asks the engine to retry later; it never reports the end of input.
// Not locked: used by the one thread that drives its session.
class TqnTlsBioQueue {
public:
    TqnTlsBioQueue() = default;
    TqnTlsBioQueue(const TqnTlsBioQueue&) = delete;
    TqnTlsBioQueue& operator=(const TqnTlsBioQueue&) = delete;

    // A new BIO over this queue, to be owned by the engine (SSL_set_bio); the queue must
    // outlive it.
    BIO* NewBio();

    void Append(const void* AData, std::size_t ASize);
    // Moves up to ASize bytes from the front to ADest; returns how many.
    std::size_t Read(void* ADest, std::size_t ASize);
    // Moves everything to the end of AOut.
    void ReadAll(std::string& AOut);
    std::size_t Pending() const noexcept { return FBytes.size() - FOffset; }
    void Clear() noexcept;
    // Memory held beyond the string's own inline room (0 once emptied).
    std::size_t Capacity() const noexcept {
        return FBytes.capacity() > std::string().capacity() ? FBytes.capacity() : 0;
    }

private:
    std::string FBytes;
    // Bytes before it have been read.
    std::size_t FOffset = 0;
};

}  // namespace qn
