#include "server/UserConnection.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cassert>

#include "net/NetworkStream.h"
#include "net/SocketError.h"
#include "platform/TickCount.h"

namespace qn {

TqnUserConnection::TqnUserConnection() {
    UpdateLastActivity();
    FAcceptTick = FLastActivity.load();
}

TqnUserConnection::~TqnUserConnection() { DetachNotifications(); }

void TqnUserConnection::UpdateLastActivity() { FLastActivity = Now(); }

std::uint32_t TqnUserConnection::Now() const {
    // Stamps go on the clock the listener compares them with. Only a replaced clock is asked
    // for through the listener's mailbox: every read and write stamps.
    if (!FClockReplaced) return GetTickCount();
    const auto requests = FRequests.lock();
    return requests ? requests->Now() : GetTickCount();
}

void TqnUserConnection::Lock() {
    assert(!LockHeldByCurrentThread() && "the connection lock is not recursive");
    FLock.lock();
    FLockOwner = std::this_thread::get_id();
}

void TqnUserConnection::Unlock() {
    assert(LockHeldByCurrentThread());
    FLockOwner = std::thread::id();
    FLock.unlock();
}

bool TqnUserConnection::TryLock() {
    // A thread that holds the lock already would get an undefined answer from the mutex.
    if (LockHeldByCurrentThread()) return false;
    if (!FLock.try_lock()) return false;
    FLockOwner = std::this_thread::get_id();
    return true;
}

void TqnUserConnection::CheckLockHeld() const {
    // A connection that no listener watches (a test's, a client's) has nobody to race with.
    assert(FNotifyKey.load() == 0 || LockHeldByCurrentThread());
}

std::int64_t TqnUserConnection::UnsentOutputSize() {
    CheckLockHeld();
    std::int64_t size = FPendingData.Size() - FPendingData.Position();
    if (HasNetworkStream()) size += NetworkStream().PendingOutputSize();
    return size;
}

void TqnUserConnection::UpdateOutputWait(std::int64_t ABefore) {
    const std::int64_t after = UnsentOutputSize();
    if (after == 0) {
        FOutputWaitingSince = 0;
    } else if (after < ABefore || FOutputWaitingSince.load() == 0) {
        // The peer took some (or the wait starts now): the send time-out counts from here.
        const bool starts = FOutputWaitingSince.load() == 0;
        const std::uint32_t now = Now();
        FOutputWaitingSince = Pack(now);
        // A new wait may end sooner than anything the listener watches for now.
        if (starts) NoteDeadline(now);
    }
}

void TqnUserConnection::SetInputDeadline(std::uint32_t ATick, TqnServerCloseReason AReason) {
    FInputDeadline = Pack(ATick) | (static_cast<std::uint64_t>(AReason) << 40);
    NoteDeadline(ATick);
}

void TqnUserConnection::NoteDeadline(std::uint32_t ATick) {
    std::uint32_t next = 0;
    // The listener looks by then anyway: a command's deadline rarely moves nearer than the
    // one before it, so most rounds post nothing.
    if (NextCheck(next) && static_cast<std::int32_t>(ATick - next) >= 0) return;
    if (auto requests = FRequests.lock()) {
        TqnListenerRequests::TqnRequest request;
        request.Kind = TqnListenerRequests::TqnKind::rkReschedule;
        request.Key = FNotifyKey.load();
        requests->Post(std::move(request));
    }
}

void TqnUserConnection::RequestClose(bool ANotifyPeer, std::optional<TqnServerCloseReason> AReason) {
    std::uint32_t value = 1u | (ANotifyPeer ? 2u : 0u);
    if (AReason) value |= 4u | (static_cast<std::uint32_t>(*AReason) << 8);
    std::uint32_t expected = 0;
    FCloseRequest.compare_exchange_strong(expected, value);  // the first request stands
}

bool TqnUserConnection::TakeCloseRequest(bool& ANotifyPeer, std::optional<TqnServerCloseReason>& AReason) {
    // Taken for good: a later request finds the connection closed.
    std::uint32_t value = FCloseRequest.load();
    do {
        if ((value & 1u) == 0) return false;
    } while (!FCloseRequest.compare_exchange_weak(value, 0x80000000u));
    ANotifyPeer = (value & 2u) != 0;
    AReason.reset();
    if (value & 4u) AReason = static_cast<TqnServerCloseReason>((value >> 8) & 0xFF);
    return true;
}

bool TqnUserConnection::InputDeadline(std::uint32_t& ATick, TqnServerCloseReason& AReason) const {
    const std::uint64_t value = FInputDeadline.load();
    AReason = static_cast<TqnServerCloseReason>((value >> 40) & 0xFF);
    return Unpack(value & 0xFFFFFFFFFFull, ATick);
}

bool TqnUserConnection::CloseRequired() {
    CheckLockHeld();
    if (HasNetworkStream() && NetworkStream().CloseRequired()) return true;
    if (!FCloseAfterWrite) return false;
    // A close after the last write waits until that write has left; the peer would lose
    // the end of the output otherwise. The idle time-out ends a peer that never reads.
    const bool outputWaits = FPendingData.Size() > 0 ||
                             (HasNetworkStream() && NetworkStream().PendingAction() == cPendingWrite);
    return !outputWaits || !Active();
}

void TqnUserConnection::CleanUp() {
    FPendingData.Clear();
    TqnConnection::CleanUp();
}

void TqnUserConnection::Close(bool ANotifyPeer) {
    CheckLockHeld();
    // The socket leaves the notification set before it is closed, so that its number,
    // once reused, can never reach this connection's registration.
    DetachNotifications();
    TqnConnection::Close(ANotifyPeer);
}

void TqnUserConnection::CloseSession(bool ANotifyPeer) {
    CheckLockHeld();
    TqnConnection::CloseSession(ANotifyPeer);
}

bool TqnUserConnection::ReadData(TqnStream* AData) {
    CheckLockHeld();
    UpdateLastActivity();
    return NetworkStream().Read(AData);
}

bool TqnUserConnection::WriteData(TqnStream* AData) {
    if (!Active()) return true;
    CheckLockHeld();
    UpdateLastActivity();
    const std::int64_t before = UnsentOutputSize() + (AData ? std::max<std::int64_t>(AData->Remaining(), 0) : 0);
    const bool result = WritePending(AData);
    UpdateOutputWait(before);
    return result;
}

bool TqnUserConnection::WritePending(TqnStream* AData) {
    TqnNetworkStream& stream = NetworkStream();
    bool result = true;
    if (stream.PendingAction() == cPendingWrite) result = stream.Write(nullptr);
    const bool hasData = AData && AData->Remaining() > 0;
    if (result && hasData && FPendingData.Size() == 0) {
        // Nothing waits in front of this output: it goes out straight from the caller's
        // stream, and only what the socket does not take now is kept. The rest starts where
        // the stream stopped, which for a TLS stream is the chunk whose records are still
        // being sent, so the next write resumes exactly as from the buffer.
        result = stream.Write(AData);
        if (!result) {
            FPendingData.Clear();
            FPendingData.CopyFrom(*AData, 0);
            FPendingData.SetPosition(0);
            SetWriteNotification(true);
        }
        AData->Seek(0, TqnSeekOrigin::soEnd);  // the data is taken over either way
        return result;
    }
    if (hasData) {
        // Bytes already sent need not be kept once they make up most of the buffer.
        if (FPendingData.Position() > 0 && FPendingData.Position() * 2 >= FPendingData.Size()) {
            FPendingData.DiscardConsumed();
        }
        const std::int64_t position = FPendingData.Position();
        FPendingData.Seek(0, TqnSeekOrigin::soEnd);
        FPendingData.CopyFrom(*AData, 0);
        FPendingData.SetPosition(position);
    }
    if (result && FPendingData.Size() > 0) {
        result = stream.Write(&FPendingData);
        // Drained: the room goes back, or a connection that once fell behind would hold the
        // largest backlog it ever had for as long as it stays open.
        if (result) FPendingData.Release();
    }
    if (!result) SetWriteNotification(true);
    return result;
}

void TqnUserConnection::WriteDataAndClose(TqnStream* AData) {
    CheckLockHeld();
    UpdateLastActivity();
    FCloseAfterWrite = true;
    WriteData(AData);
}

void TqnUserConnection::InitServerSession() {
    CheckLockHeld();
    NetworkStream().InitServerSession();
}

void TqnUserConnection::AttachNotifications(int AEpollFd, bool AReading) {
    std::lock_guard guard(FNotifyLock);
    epoll_event event{};
    event.events = AReading ? EPOLLIN : 0u;
    event.data.u64 = FNotifyKey;
    if (::epoll_ctl(AEpollFd, EPOLL_CTL_ADD, Socket().Handle(), &event) != 0) RaiseLastSocketError();
    FEpollFd = AEpollFd;
    FNotifyHandle = Socket().Handle();
    FReadEnabled = AReading;
    FWriteArmed = false;
    FAppliedEvents = event.events;
}

void TqnUserConnection::DetachNotifications() {
    std::lock_guard guard(FNotifyLock);
    if (FEpollFd < 0) return;
    ::epoll_ctl(FEpollFd, EPOLL_CTL_DEL, FNotifyHandle, nullptr);
    FEpollFd = -1;
}

bool TqnUserConnection::SetReadNotification(bool AEnabled) {
    std::lock_guard guard(FNotifyLock);
    const bool previous = FReadEnabled;
    FReadEnabled = AEnabled;
    ApplyNotifications();
    return previous;
}

void TqnUserConnection::SetWriteNotification(bool AEnabled) {
    std::lock_guard guard(FNotifyLock);
    FWriteArmed = AEnabled;
    ApplyNotifications();
}

void TqnUserConnection::ApplyNotifications() {
    if (FEpollFd < 0) return;
    const std::uint32_t events = (FReadEnabled ? EPOLLIN : 0u) | (FWriteArmed ? EPOLLOUT : 0u);
    if (events == FAppliedEvents) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = FNotifyKey;
    if (::epoll_ctl(FEpollFd, EPOLL_CTL_MOD, FNotifyHandle, &event) == 0) FAppliedEvents = events;
}

}  // namespace qn
