#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qn::smtptest {

// A folder of its own for one test (in AParent, the system's temporary folder by default),
// removed afterwards. Raises std::runtime_error when none can be made there.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& AParent = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return FPath; }
    std::string operator/(const std::string& AName) const { return (FPath / AName).string(); }

private:
    std::filesystem::path FPath;
};

// A loopback port that was free a moment ago.
int FindFreePort();

// A port held by a listening socket of its own for as long as the object lives, so that a
// server started on it finds it in use. AAnyAddress: bound to the wildcard address instead of
// loopback.
class PortBlocker {
public:
    explicit PortBlocker(bool AAnyAddress = false);
    ~PortBlocker();
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;

    // 0 when the socket could not be bound.
    int Port() const { return FPort; }

private:
    int FSocket = -1;
    int FPort = 0;
};

// A plain line client over a blocking socket with bounded waits; STARTTLS upgrades it.
class LineClient {
public:
    LineClient();
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool Connect(int APort, int ATimeoutMs = 10000);
    bool Send(const std::string& ABytes);
    bool SendLine(const std::string& ALine) { return Send(ALine + "\r\n"); }
    // One line without its CR LF; false on time-out or close.
    bool ReadLine(std::string& ALine);
    // The lines of one reply, up to the line whose fourth character is a space.
    std::vector<std::string> ReadReply();
    // True when the server closes the connection (no further bytes) within the wait.
    bool WaitForClose(int ATimeoutMs = 5000);
    // Client side of a TLS handshake on the connection (no certificate check).
    bool StartTls();
    bool IsTls() const { return FSsl != nullptr; }

private:
    int RawRead(char* ABuffer, int ASize);

    int FSocket = -1;
    void* FContext = nullptr;  // SSL_CTX
    void* FSsl = nullptr;      // SSL
    std::string FBuffer;
};

// One run of build/bin/qnsmtpd with its own home, data folder and log.
class DaemonProcess {
public:
    explicit DaemonProcess(const TempDir& ADir);
    ~DaemonProcess();

    static std::string BinaryPath();

    // Starts with the arguments (--port is added) and waits until the port takes connections.
    bool Start(const std::vector<std::string>& AArgs, int APort = 0);
    // Starts without waiting for the port (for runs that must fail) and waits for the exit.
    int RunToExit(const std::vector<std::string>& AArgs, int ATimeoutMs = 20000);
    int Port() const { return FPort; }
    pid_t Pid() const { return FPid; }
    // Sends the signal and waits for the exit; the exit status (or 128 + signal), -1 on time-out.
    int SignalAndWait(int ASignal, int ATimeoutMs = 15000);
    std::string Log() const;
    bool Running();

private:
    pid_t Spawn(const std::vector<std::string>& AArgs);
    int WaitExit(int ATimeoutMs);

    const TempDir& FDir;
    pid_t FPid = -1;
    int FPort = 0;
    int FExitStatus = -1;
};

// Runs a shell command with a time limit; returns its exit status and fills AOutput
// (stdout and stderr).
int RunCommand(const std::string& ACommand, std::string& AOutput, int ATimeoutSeconds = 60);
bool HaveProgram(const std::string& AName);
std::string ShellQuote(const std::string& AText);

std::string ReadFile(const std::filesystem::path& APath);
void WriteFile(const std::filesystem::path& APath, const std::string& AText);
// Files of a folder whose names end with AExtension, sorted.
std::vector<std::filesystem::path> FilesWithExtension(const std::filesystem::path& AFolder,
                                                      const std::string& AExtension);

// The file layout of a stored local message: Return-path, three trace lines, Message-ID (when
// AGeneratedId), then ABody (CR LF lines). Date and id are matched by pattern.
bool MatchesStoredMessage(const std::string& AFile, const std::string& ASender, const std::string& AHeloDomain,
                          const std::string& AHostName, const std::string& ABody, bool AGeneratedId,
                          std::string& AWhy);

}  // namespace qn::smtptest
