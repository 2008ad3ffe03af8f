#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/NetworkStream.h"
#include "net/Socket.h"
#include "platform/Export.h"
#include "platform/Stream.h"
#include "platform/Types.h"

namespace qn QN_EXPORT {

// One TCP connection: its socket, its stream, addresses, batch size, bandwidth limit and
// progress. Descendants implement ReadData/WriteData.
class TqnConnection {
public:
    TqnConnection();
    TqnConnection(const TqnConnection&) = delete;
    TqnConnection& operator=(const TqnConnection&) = delete;
    // Close(false) and CloseSocket (socket errors ignored), then CleanUp. Virtual calls made
    // here reach this class only; a descendant that must close its own way does it in its
    // own destructor.
    virtual ~TqnConnection();

    TqnSocket& Socket() { return *FSocket; }
    const TqnSocket& Socket() const { return *FSocket; }
    int BatchSize() const { return FBatchSize; }
    void SetBatchSize(int AValue) { FBatchSize = AValue; }
    // Bandwidth limit in bits per second; 0 = none.
    int BitsPerSec() const { return FBitsPerSec; }
    void SetBitsPerSec(int AValue) { FBitsPerSec = AValue; }
    bool IsAborted() const { return FIsAborted.load(); }
    // Raises "NetworkStream is required" (-5) when there is none.
    TqnNetworkStream& NetworkStream() const;
    bool HasNetworkStream() const { return FNetworkStream != nullptr; }
    // The new stream takes over the old one's addresses (Assign); the old one is destroyed.
    void SetNetworkStream(std::unique_ptr<TqnNetworkStream> AStream);
    bool Active() const { return FActive; }
    std::int64_t ProcessedBytes() const { return FProcessedBytes; }
    std::int64_t TotalBytes() const { return FTotalBytes; }
    // Byte limit for reads and writes; -1 = none.
    std::int64_t BytesToProceed() const { return FBytesToProceed; }
    void SetBytesToProceed(std::int64_t AValue) { FBytesToProceed = AValue; }
    const std::string& LocalIP() const { return FLocalIP; }
    void SetLocalIP(const std::string& AValue) { FLocalIP = AValue; }
    int LocalPort() const { return FLocalPort; }
    void SetLocalPort(int AValue) { FLocalPort = AValue; }
    const std::string& RemoteIP() const { return FRemoteIP; }
    void SetRemoteIP(const std::string& AValue) { FRemoteIP = AValue; }
    int RemotePort() const { return FRemotePort; }
    void SetRemotePort(int AValue) { FRemotePort = AValue; }

    TqnProgressEvent OnProgress;
    // Raised once the session on the stream is usable.
    TqnNotifyEvent OnReady;

    virtual bool CloseRequired();
    // Frees the socket and the stream.
    virtual void CleanUp();
    virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
    virtual void DoReady();
    virtual void SetActive(bool AValue);
    // Closes the session and then the socket, unless a graceful close still has output pending.
    virtual void Close(bool ANotifyPeer);
    virtual void CloseSession(bool ANotifyPeer);
    virtual bool ReadData(TqnStream* AData) = 0;
    virtual bool WriteData(TqnStream* AData) = 0;
    virtual void AfterCloseSession();
    // Read and write loops in progress stop at their next step; never undone.
    virtual void Abort();

    void CloseSocket();
    void InitProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
    void UpdateProgress(std::int64_t ACount);

private:
    std::unique_ptr<TqnSocket> FSocket;
    int FBatchSize = 8192;
    int FBitsPerSec = 0;
    std::atomic<bool> FIsAborted{false};
    std::unique_ptr<TqnNetworkStream> FNetworkStream;
    bool FActive = false;
    std::int64_t FProcessedBytes = 0;
    std::int64_t FTotalBytes = 0;
    std::int64_t FBytesToProceed = -1;
    std::string FLocalIP;
    int FLocalPort = 0;
    std::string FRemoteIP;
    int FRemotePort = 0;
};

}  // namespace qn
