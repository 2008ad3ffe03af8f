#include "tls/TlsBioQueue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace qn {

namespace {

TqnTlsBioQueue* QueueOf(BIO* ABio) { return static_cast<TqnTlsBioQueue*>(BIO_get_data(ABio)); }

int QueueWrite(BIO* ABio, const char* AData, int ASize) {
    BIO_clear_retry_flags(ABio);
    if (ASize <= 0) return 0;
    try {
        QueueOf(ABio)->Append(AData, static_cast<std::size_t>(ASize));
    } catch (const std::bad_alloc&) {
        return -1;  // the engine reports the failed write; nothing may unwind through it
    }
    return ASize;
}

int QueueRead(BIO* ABio, char* ADest, int ASize) {
    BIO_clear_retry_flags(ABio);
    if (ASize <= 0) return 0;
    const std::size_t n = QueueOf(ABio)->Read(ADest, static_cast<std::size_t>(ASize));
    if (n == 0) {
        // Nothing yet: the engine comes back when the stream has fed more.
        BIO_set_retry_read(ABio);
        return -1;
    }
    return static_cast<int>(n);
}

long QueueControl(BIO* ABio, int ACommand, long ANumber, void*) {
    switch (ACommand) {
        case BIO_CTRL_PENDING: return static_cast<long>(std::min<std::size_t>(QueueOf(ABio)->Pending(), LONG_MAX));
        case BIO_CTRL_RESET: QueueOf(ABio)->Clear(); return 1;
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP: return 1;
        case BIO_CTRL_GET_CLOSE: return BIO_get_shutdown(ABio);
        case BIO_CTRL_SET_CLOSE: BIO_set_shutdown(ABio, static_cast<int>(ANumber)); return 1;
        default: return 0;  // WPENDING, EOF, kernel TLS and the rest: nothing to report
    }
}

int QueueCreate(BIO* ABio) {
    BIO_set_init(ABio, 1);
    return 1;
}

int QueueDestroy(BIO* ABio) {
    BIO_set_data(ABio, nullptr);  // the queue belongs to the session, not to the BIO
    return 1;
}

const BIO_METHOD* QueueMethod() {
    // Built once and kept for the life of the process, like the library's own methods: a BIO
    // freed during exit must still find it.
    static const BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qn queue");
        if (made && (BIO_meth_set_write(made, QueueWrite) != 1 || BIO_meth_set_read(made, QueueRead) != 1 ||
                     BIO_meth_set_ctrl(made, QueueControl) != 1 || BIO_meth_set_create(made, QueueCreate) != 1 ||
                     BIO_meth_set_destroy(made, QueueDestroy) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

}  // namespace

BIO* TqnTlsBioQueue::NewBio() {
    const BIO_METHOD* method = QueueMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (bio) BIO_set_data(bio, this);
    return bio;
}

void TqnTlsBioQueue::Append(const void* AData, std::size_t ASize) {
    if (ASize == 0) return;
    // What was read is dropped before the queue grows, so it never holds more than is pending
    // plus the one piece being added.
    if (FOffset > 0) {
        FBytes.erase(0, FOffset);
        FOffset = 0;
    }
    FBytes.append(static_cast<const char*>(AData), ASize);
}

std::size_t TqnTlsBioQueue::Read(void* ADest, std::size_t ASize) {
    const std::size_t n = std::min(ASize, Pending());
    if (n == 0) return 0;
    std::memcpy(ADest, FBytes.data() + FOffset, n);
    FOffset += n;
    if (FOffset == FBytes.size()) Clear();
    return n;
}

void TqnTlsBioQueue::ReadAll(std::string& AOut) {
    if (Pending() == 0) return;
    if (AOut.empty() && FOffset == 0) {
        AOut.swap(FBytes);  // the common case: handed over without a copy
    } else {
        AOut.append(FBytes, FOffset, std::string::npos);
    }
    Clear();
}

void TqnTlsBioQueue::Clear() noexcept {
    std::string().swap(FBytes);
    FOffset = 0;
}

}  // namespace qn
