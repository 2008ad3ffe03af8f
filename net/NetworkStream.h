#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"
#include "platform/Stream.h"

namespace qn QN_EXPORT {

class TqnConnection;
class TqnIPAddress;

// What a stream needs before it can go on.
inline constexpr std::uint8_t cPendingNone = 0;
inline constexpr std::uint8_t cPendingRead = 1;   // expects data from the peer
inline constexpr std::uint8_t cPendingWrite = 2;  // holds output the socket did not take

// The byte mover beneath a connection: chunked, non-blocking reads and writes on the
// connection's socket, accept, address bookkeeping, bandwidth throttle and byte counting.
// A secure stream replaces it operation by operation.
class TqnNetworkStream {
public:
    TqnNetworkStream() = default;
    TqnNetworkStream(const TqnNetworkStream&) = delete;
    TqnNetworkStream& operator=(const TqnNetworkStream&) = delete;
    virtual ~TqnNetworkStream() = default;

    TqnConnection* Connection() const { return FConnection; }
    std::uint8_t PendingAction() const { return FPendingAction; }
    const std::string& IP() const { return FIP; }
    int Port() const { return FPort; }
    const std::string& RemoteIP() const { return FRemoteIP; }
    int RemotePort() const { return FRemotePort; }
    bool HasPendingInput() const { return FHasPendingInput; }
    // Output the stream itself holds because the socket did not take it (a TLS stream's
    // records and alerts); counts against the connection's unsent-output bound. None here.
    virtual std::int64_t PendingOutputSize() const { return 0; }
    std::int64_t ProcessedBytes() const { return FProcessedBytes; }
    bool CloseRequired() const { return FCloseRequired; }

    // Connection's BatchSize, limited by what BytesToProceed leaves; below 1 raises -4.
    virtual int GetBatchSize();
    virtual void SetConnection(TqnConnection* AConnection);
    // Takes over the addresses and pending input of the stream it replaces.
    virtual void Assign(const TqnNetworkStream& ASource);
    // Client side. True when connected at once, false while the connect is in progress.
    virtual bool Connect(TqnIPAddress& AAddress, int APort);
    virtual void AfterConnect();
    virtual void Bind(TqnIPAddress& AAddress, int APort);
    // Binds the first port of AMinPort..AMaxPort that is free.
    virtual void BindToFreePort(TqnIPAddress& AAddress, int AMinPort, int AMaxPort);
    virtual void EnableBroadcast();
    // Client-side passive open with backlog 1; the local port goes to Port.
    virtual void Listen();
    // Server side: the connection's socket holds the listening handle on entry and the accepted
    // (non-blocking) handle on return.
    virtual void Accept();
    virtual void AfterAccept();
    virtual void Close(bool ANotifyPeer);
    // Called just before the socket is closed.
    virtual void BeforeDisconnect();
    virtual void StartSession();
    // Appends what the socket has to the end of AData (position left at the end). False: the
    // socket has nothing more for now; true: the peer closed, the limit was reached or the
    // connection was aborted (or AData is nullptr).
    virtual bool Read(TqnStream* AData);
    // Writes everything after AData's position; see WriteCount.
    virtual bool Write(TqnStream* AData);
    // Writes ACount bytes (-1: all) from AData's position. False: the socket is full and
    // AData's position marks the first unsent byte.
    virtual bool WriteCount(TqnStream* AData, std::int64_t ACount);
    // One datagram into AData; the sender's address lands in AAddress, its port in APort.
    // False when nothing was waiting.
    virtual bool ReadFrom(TqnStream* AData, TqnIPAddress& AAddress, int& APort);
    // One datagram of at most one chunk from AData's position; false (position unchanged)
    // when the socket would block.
    virtual bool WriteTo(TqnStream* AData, TqnIPAddress& AAddress, int APort);
    // One recv/send followed by the pause; the call's result, never raising.
    virtual int ReadBuffer(void* ABuffer, int ACount);
    virtual int WriteBuffer(const void* ABuffer, int ACount);
    virtual int GetReadBatchSize();
    virtual int GetWriteBatchSize();
    virtual bool IsLimitReached();
    virtual void ResetProgress();
    virtual void UpdateProgress(std::int64_t ACount);
    virtual void InitClientSession();
    virtual void InitServerSession();

    void ClearPendingAction() { FPendingAction = cPendingNone; }
    // The first request of an operation wins.
    void SetPendingAction(std::uint8_t AValue) {
        if (FPendingAction == cPendingNone) FPendingAction = AValue;
    }
    bool ShouldStop();
    // Stores the remote end in the stream and in the connection.
    void SetPeer(const std::string& AIP, int APort);
    // Reads the local end of an active connection's socket into the stream and the connection.
    void UpdateLocalAddress();
    // Bandwidth throttle after a socket call that asked for ABytes; keeps the last error code.
    void Pause(std::int64_t ABytes);

protected:
    // The connection the stream works for; raises when it has none.
    TqnConnection& OwnConnection() const;
    void SetCloseRequired(bool AValue) { FCloseRequired = AValue; }
    void SetHasPendingInput(bool AValue) { FHasPendingInput = AValue; }
    void SetLocal(const std::string& AIP, int APort);
    void SetProcessedBytes(std::int64_t AValue) { FProcessedBytes = AValue; }

private:
    TqnConnection* FConnection = nullptr;
    std::uint8_t FPendingAction = cPendingNone;
    std::string FIP;
    int FPort = 0;
    std::string FRemoteIP;
    int FRemotePort = 0;
    bool FHasPendingInput = false;
    std::int64_t FProcessedBytes = 0;
    bool FCloseRequired = false;
};

}  // namespace qn
