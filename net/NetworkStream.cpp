#include "net/NetworkStream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "net/Connection.h"
#include "net/IPAddress.h"
#include "net/SocketError.h"
#include "platform/SystemError.h"

namespace qn {
namespace {

bool IsFatalSendError(int ACode) {
    // After one of these codes WriteCount asks for the connection to be closed as well as raising
    // the error; other send errors only raise.
    return ACode == wsa::WSAENETDOWN || ACode == wsa::WSAENETUNREACH || ACode == wsa::WSAENETRESET ||
           ACode == wsa::WSAECONNABORTED || ACode == wsa::WSAECONNRESET;
}

// One buffer per operation; running out of memory is reported like any failed system call.
void Allocate(std::vector<std::uint8_t>& ABuffer, int ASize) {
    try {
        if (ABuffer.size() < static_cast<size_t>(ASize)) ABuffer.resize(static_cast<size_t>(ASize));
    } catch (const std::bad_alloc&) {
        RaiseSocketError(ErrnoToWinsock(ENOMEM));
    }
}

// The same for bytes that are always written before they are read: left uncleared, since
// clearing a batch-sized buffer for every read of a short command line costs more than the read.
class TqnIoBuffer {
public:
    std::uint8_t* Room(int ASize) {
        // The buffer only grows, and growing drops the old contents. A pointer from an earlier
        // call is therefore dead once a larger size is asked for.
        if (ASize > FSize) {
            try {
                FData = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(ASize));
            } catch (const std::bad_alloc&) {
                RaiseSocketError(ErrnoToWinsock(ENOMEM));
            }
            // Set only after the allocation succeeded, so FSize keeps matching the buffer when
            // memory runs out.
            FSize = ASize;
        }
        return FData.get();
    }

private:
    std::unique_ptr<std::uint8_t[]> FData;
    int FSize = 0;
};

// Room for ASize more bytes at the end of AStream; a failed allocation is a socket error, as
// for the read buffer.
std::uint8_t* RoomIn(TqnMemoryStream& AStream, int ASize) {
    try {
        return AStream.Reserve(ASize);
    } catch (const std::bad_alloc&) {
        RaiseSocketError(ErrnoToWinsock(ENOMEM));
    }
}

}  // namespace

TqnConnection& TqnNetworkStream::OwnConnection() const {
    if (!FConnection) throw EqnException("The network stream is not attached to a connection");
    return *FConnection;
}

int TqnNetworkStream::GetBatchSize() {
    const TqnConnection& connection = OwnConnection();
    int result = connection.BatchSize();
    if (result < 1) RaiseSocketError(cSocketInvalidBatchSize);
    std::int64_t limit = connection.BytesToProceed();
    // The batch shrinks to what the byte limit still allows. With a batch of 8192, a limit of
    // 10000 and 8192 bytes done, the result is 1808; with the limit exactly used up it is 0, which
    // the transfer loops take as the signal to stop.
    if (limit >= 0 && limit >= FProcessedBytes) result = static_cast<int>(std::min<std::int64_t>(result, limit - FProcessedBytes));
    return result;
}

void TqnNetworkStream::SetConnection(TqnConnection* AConnection) { FConnection = AConnection; }

void TqnNetworkStream::Assign(const TqnNetworkStream& ASource) {
    // Only addresses and the pending-input flag are taken over. The connection pointer is not
    // copied; TqnConnection::SetNetworkStream sets it right after this call.
    FRemoteIP = ASource.FRemoteIP;
    FRemotePort = ASource.FRemotePort;
    FIP = ASource.FIP;
    FPort = ASource.FPort;
    FHasPendingInput = ASource.FHasPendingInput;
}

bool TqnNetworkStream::Connect(TqnIPAddress& AAddress, int APort) {
    FCloseRequired = false;
    ClearPendingAction();
    InitClientSession();
    AAddress.SetPort(APort);
    bool connected = ::connect(OwnConnection().Socket().Handle(), AAddress.Address(),
                               static_cast<socklen_t>(AAddress.AddressLength())) == 0;
    if (!connected) {
        int code = WSAGetLastError();
        // A non-blocking connect reports EINPROGRESS where the other platform says would-block.
        if (code != wsa::WSAEWOULDBLOCK && code != wsa::WSAEINPROGRESS) RaiseSocketError(code);
    }
    // The peer is recorded even while the connection is still being made. A false result then
    // means that the caller has to wait for the socket before using it.
    SetPeer(AAddress.ToString(), AAddress.Port());
    return connected;
}

// UpdateLocalAddress does nothing on an inactive connection, so SetActive(true) has to come before
// this call.
void TqnNetworkStream::AfterConnect() { UpdateLocalAddress(); }

void TqnNetworkStream::Bind(TqnIPAddress& AAddress, int APort) {
    AAddress.SetPort(APort);
    if (::bind(OwnConnection().Socket().Handle(), AAddress.Address(), static_cast<socklen_t>(AAddress.AddressLength())) != 0)
        RaiseLastSocketError();
}

void TqnNetworkStream::BindToFreePort(TqnIPAddress& AAddress, int AMinPort, int AMaxPort) {
    if (AMinPort < 1 || AMaxPort < AMinPort) RaiseSocketError(cSocketInvalidPort);
    const TqnSocketHandle handle = OwnConnection().Socket().Handle();
    for (int port = AMinPort;; ++port) {
        AAddress.SetPort(port);
        if (::bind(handle, AAddress.Address(), static_cast<socklen_t>(AAddress.AddressLength())) == 0) return;
        int code = WSAGetLastError();
        // Only a port that is taken or forbidden leads on to the next one; other errors would come
        // back on each port. For 5000 to 5002, all in use, three binds are tried and the error of
        // the last is raised.
        if ((code != wsa::WSAEADDRINUSE && code != wsa::WSAEACCES) || port >= AMaxPort) RaiseSocketError(code);
    }
}

void TqnNetworkStream::EnableBroadcast() {
    const TqnSocket& socket = OwnConnection().Socket();
    // IPv6 has no broadcast, only multicast, so the option makes no sense there.
    if (socket.Family() == AF_INET6) RaiseSocketError(cSocketInvalidAddressFamily);
    int on = 1;
    if (::setsockopt(socket.Handle(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) RaiseLastSocketError();
}

void TqnNetworkStream::Listen() {
    FCloseRequired = false;
    ClearPendingAction();
    const TqnSocket& socket = OwnConnection().Socket();
    int on = 1;
    // A non-blocking listener makes accept report would-block when no client is waiting, instead
    // of holding up the thread.
    if (::ioctl(socket.Handle(), FIONBIO, &on) != 0) RaiseLastSocketError();
    if (::listen(socket.Handle(), 1) != 0) RaiseLastSocketError();
    auto address = CreateAddressForFamily(socket.Family());
    auto length = static_cast<socklen_t>(address->AddressLength());
    // After a bind to port 0 the system has picked the port, and only getsockname can tell which.
    if (::getsockname(socket.Handle(), address->Address(), &length) != 0) RaiseLastSocketError();
    FPort = address->Port();
}

void TqnNetworkStream::Accept() {
    FCloseRequired = false;
    ClearPendingAction();
    InitServerSession();
    TqnSocket& socket = OwnConnection().Socket();
    const int family = socket.Family();
    sockaddr_storage address{};
    auto length = static_cast<socklen_t>(sizeof address);
    // Non-blocking from the start: reads and writes must stop at would-block.
    TqnSocketHandle handle =
        ::accept4(socket.Handle(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Read while the socket object still stands for the listener, before SetHandle gives it the
    // accepted handle. On Linux an accepted socket inherits TCP_NODELAY, so a set flag saves the
    // setsockopt call below.
    const bool inherited = socket.NoDelay();
    socket.SetHandle(handle, family);
    if (handle == INVALID_SOCKET) RaiseLastSocketError();
    // Replies go out a line per write: with Nagle's algorithm the second line of a multi-line
    // reply waits for the client's delayed ACK (40 ms on Linux) on every EHLO.
    if (inherited) {
        socket.SetNoDelay(true);
    } else {
        int one = 1;
        // Fails harmlessly on non-TCP sockets.
        if (::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) socket.SetNoDelay(true);
    }
    std::string ip;
    int port = 0;
    DescribeSocketAddress(address, ip, port);
    SetPeer(ip, port);
}

void TqnNetworkStream::AfterAccept() { UpdateLocalAddress(); }

// Nothing is sent to the peer here. With no action left pending, TqnConnection::Close goes
// straight on to close the socket.
void TqnNetworkStream::Close(bool /*ANotifyPeer*/) { ClearPendingAction(); }

void TqnNetworkStream::BeforeDisconnect() {}

void TqnNetworkStream::StartSession() { OwnConnection().DoReady(); }

bool TqnNetworkStream::Read(TqnStream* AData) {
    ClearPendingAction();
    if (!AData) return true;
    TqnIoBuffer buffer;
    // A memory stream takes the bytes straight from the socket, without a copy through the
    // read buffer.
    auto* memory = dynamic_cast<TqnMemoryStream*>(AData);
    bool result = true;
    // A peer that sends as fast as we read would otherwise keep one call going, and its buffer
    // growing, without end; what is left stays readable and is taken by the next read round.
    // With its last batch a round stays within 256 KiB, the room a data block keeps between
    // rounds (TqnProcessMultiLineHandler).
    constexpr std::int64_t cMaxBytesPerRead = (256 - 8) * 1024;
    std::int64_t taken = 0;
    for (;;) {
        if (taken >= cMaxBytesPerRead) break;
        int n = GetReadBatchSize();
        // The byte limit is used up: a zero-byte recv would look like the peer closing.
        if (n <= 0) break;
        std::uint8_t* room = memory ? RoomIn(*memory, n) : buffer.Room(n);
        int r = ReadBuffer(room, n);
        if (r == SOCKET_ERROR) {
            result = false;
            int code = WSAGetLastError();
            if (code != wsa::WSAEWOULDBLOCK) RaiseSocketError(code);
            break;
        }
        if (r > 0) {
            if (memory) {
                memory->Commit(r);
            } else {
                AData->Seek(0, TqnSeekOrigin::soEnd);
                AData->Write(room, r);
            }
            UpdateProgress(r);
            taken += r;
            // A stream socket hands over all it holds up to the size asked for: a shorter
            // read has emptied it, and asking again would only hear that it would block.
            if (r < n) {
                result = false;
                break;
            }
        } else {
            FCloseRequired = true;
            break;
        }
        if (ShouldStop()) break;
    }
    return result;
}

bool TqnNetworkStream::Write(TqnStream* AData) {
    ClearPendingAction();
    if (!AData) return true;
    // The count -1 stands for everything from the current position to the end.
    if (AData->Remaining() > 0) return WriteCount(AData, -1);
    return true;
}

bool TqnNetworkStream::WriteCount(TqnStream* AData, std::int64_t ACount) {
    ClearPendingAction();
    if (ACount == 0 || !AData) return true;
    const std::int64_t available = AData->Remaining();
    if (available <= 0) return true;
    if (ACount < 0 || ACount > available) ACount = available;
    int chunk = GetWriteBatchSize();
    // A used-up byte limit counts as done, not as would-block, so the caller is not told to wait
    // for the socket.
    if (chunk <= 0) return true;
    // Output in memory (every reply, every record) goes to the socket from where it lies; a
    // copy through a batch-sized buffer made and zeroed per write cost more than the send.
    auto* memory = dynamic_cast<TqnMemoryStream*>(AData);
    TqnIoBuffer buffer;
    bool result = true;
    std::int64_t sent = 0;
    while (sent < ACount) {
        // The batch size is asked for again in each round because the remaining byte limit falls
        // as FProcessedBytes grows.
        int n = static_cast<int>(std::min<std::int64_t>(GetWriteBatchSize(), ACount - sent));
        if (n <= 0) break;
        const std::uint8_t* data = nullptr;
        if (memory) {
            n = static_cast<int>(std::min<std::int64_t>(n, memory->Remaining()));
            // The pointer is taken before the Seek moves past the chunk. Both branches thus leave
            // the position n bytes further on, and the rewinds below work for either.
            data = memory->Memory() + memory->Position();
            if (n > 0) memory->Seek(n, TqnSeekOrigin::soCurrent);
        } else {
            std::uint8_t* room = buffer.Room(n);
            n = static_cast<int>(AData->Read(room, n));
            data = room;
        }
        if (n <= 0) break;
        int r = WriteBuffer(data, n);
        if (r == SOCKET_ERROR) {
            result = false;
            int code = WSAGetLastError();
            if (code == wsa::WSAEWOULDBLOCK) {
                // Nothing of this chunk was sent, so the position goes back over all of it and the
                // next call starts with the same bytes.
                AData->Seek(-n, TqnSeekOrigin::soCurrent);
                break;
            }
            if (IsFatalSendError(code)) FCloseRequired = true;
            RaiseSocketError(code);
        }
        sent += r;
        // A partial send keeps only the unsent tail for the next round: with n = 8192 and r = 5000
        // the position goes back 3192 bytes.
        if (r < n) AData->Seek(-(n - r), TqnSeekOrigin::soCurrent);
        UpdateProgress(r);
        if (ShouldStop()) break;
    }
    return result;
}

bool TqnNetworkStream::ReadFrom(TqnStream* AData, TqnIPAddress& AAddress, int& APort) {
    ClearPendingAction();
    const TqnSocketHandle handle = OwnConnection().Socket().Handle();
    int n = GetReadBatchSize();
    std::vector<std::uint8_t> buffer;
    // At least one byte is allocated, so that buffer.data() is a real pointer even when the byte
    // limit leaves n at 0.
    Allocate(buffer, std::max(n, 1));
    auto length = static_cast<socklen_t>(AAddress.AddressLength());
    // On a datagram socket each call takes one datagram and the system drops what does not fit in
    // n bytes, so the batch size must cover the largest one expected. The sender's address is
    // written into AAddress.
    auto r = ::recvfrom(handle, buffer.data(), static_cast<size_t>(n), 0, AAddress.Address(), &length);
    Pause(n);
    if (r < 0) {
        int code = WSAGetLastError();
        if (code != wsa::WSAEWOULDBLOCK) RaiseSocketError(code);
        return false;
    }
    // An empty datagram is valid: nothing is written, but the sender is still recorded and the
    // result is true.
    if (AData && r > 0) {
        AData->Seek(0, TqnSeekOrigin::soEnd);
        AData->Write(buffer.data(), r);
    }
    if (r > 0) UpdateProgress(r);
    UpdateLocalAddress();
    APort = AAddress.Port();
    SetPeer(AAddress.ToString(), APort);
    return true;
}

bool TqnNetworkStream::WriteTo(TqnStream* AData, TqnIPAddress& AAddress, int APort) {
    ClearPendingAction();
    if (!AData || AData->Remaining() <= 0) return true;
    const TqnSocketHandle handle = OwnConnection().Socket().Handle();
    AAddress.SetPort(APort);
    int chunk = GetWriteBatchSize();
    if (chunk <= 0) return true;
    int n = static_cast<int>(std::min<std::int64_t>(chunk, AData->Remaining()));
    std::vector<std::uint8_t> buffer;
    Allocate(buffer, n);
    n = static_cast<int>(AData->Read(buffer.data(), n));
    // MSG_NOSIGNAL makes a broken connection come back as an error code instead of a SIGPIPE that
    // could end the process.
    auto r = ::sendto(handle, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL, AAddress.Address(),
                      static_cast<socklen_t>(AAddress.AddressLength()));
    Pause(n);
    if (r < 0) {
        int code = WSAGetLastError();
        // The rewind comes before the error is judged, so the datagram can be sent again after a
        // would-block and after a raised error alike. The code is fetched first because later
        // calls may change it.
        AData->Seek(-n, TqnSeekOrigin::soCurrent);
        if (code != wsa::WSAEWOULDBLOCK) RaiseSocketError(code);
        return false;
    }
    UpdateProgress(r);
    return true;
}

int TqnNetworkStream::ReadBuffer(void* ABuffer, int ACount) {
    int r = SocketRecv(OwnConnection().Socket().Handle(), ABuffer, ACount);
    Pause(ACount);
    return r;
}

int TqnNetworkStream::WriteBuffer(const void* ABuffer, int ACount) {
    int r = SocketSend(OwnConnection().Socket().Handle(), ABuffer, ACount);
    Pause(ACount);
    return r;
}

int TqnNetworkStream::GetReadBatchSize() { return GetBatchSize(); }

int TqnNetworkStream::GetWriteBatchSize() { return GetBatchSize(); }

bool TqnNetworkStream::IsLimitReached() {
    std::int64_t limit = OwnConnection().BytesToProceed();
    // A negative limit means none, while a limit of 0 is reached before the first byte.
    return limit >= 0 && FProcessedBytes >= limit;
}

void TqnNetworkStream::ResetProgress() { FProcessedBytes = 0; }

void TqnNetworkStream::UpdateProgress(std::int64_t ACount) {
    // This count is the one held against the byte limit; the connection keeps its own total for
    // the progress event.
    FProcessedBytes += ACount;
    OwnConnection().UpdateProgress(ACount);
}

void TqnNetworkStream::InitClientSession() {}

void TqnNetworkStream::InitServerSession() {}

bool TqnNetworkStream::ShouldStop() { return OwnConnection().IsAborted() || IsLimitReached(); }

void TqnNetworkStream::SetPeer(const std::string& AIP, int APort) {
    FRemoteIP = AIP;
    FRemotePort = APort;
    // The connection gets a copy, so its address getters give the same answer as the stream.
    // Without a connection only the stream's fields change.
    if (FConnection) {
        FConnection->SetRemoteIP(AIP);
        FConnection->SetRemotePort(APort);
    }
}

void TqnNetworkStream::SetLocal(const std::string& AIP, int APort) {
    FIP = AIP;
    FPort = APort;
    if (FConnection) {
        FConnection->SetLocalIP(AIP);
        FConnection->SetLocalPort(APort);
    }
}

void TqnNetworkStream::UpdateLocalAddress() {
    TqnConnection& connection = OwnConnection();
    // An inactive connection keeps the local address it had, and getsockname is not tried on its
    // handle.
    if (!connection.Active()) return;
    sockaddr_storage address{};
    auto length = static_cast<socklen_t>(sizeof address);
    if (::getsockname(connection.Socket().Handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        RaiseLastSocketError();
    std::string ip;
    int port = 0;
    DescribeSocketAddress(address, ip, port);
    SetLocal(ip, port);
}

void TqnNetworkStream::Pause(std::int64_t ABytes) {
    const TqnConnection& connection = OwnConnection();
    const std::int64_t bitsPerSec = connection.BitsPerSec();
    if (bitsPerSec <= 0 || ABytes <= 0) return;
    // Bytes become bits and seconds become milliseconds: 8192 bytes at 65536 bits per second wait
    // 8192 * 8 * 1000 / 65536 = 1000 ms. The division rounds down, so waits under a millisecond
    // are skipped.
    const std::int64_t waitMs = ABytes * 8 * 1000 / bitsPerSec;
    if (waitMs <= 0) return;
    // Callers look at the socket error only after this pause, and sleeping may change it, so it is
    // saved here and put back afterwards.
    const int lastError = GetLastErrorCode();
    // Worker threads have no messages to dispatch; blocking for the computed time is the point.
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    SetLastErrorCode(lastError);
}

}  // namespace qn
