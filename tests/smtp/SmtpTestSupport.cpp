#include "SmtpTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qn::smtptest {

namespace fs = std::filesystem;

TempDir::TempDir(const fs::path& AParent) {
    static std::atomic<int> counter{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = AParent / ("qn-smtp-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
                                    std::to_string(random() % 1000000));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            FPath = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a test folder in " + AParent.string());
}

TempDir::~TempDir() {
    // The error_code form of remove_all reports failure without a filesystem exception, which must
    // not escape from a destructor.
    std::error_code error;
    fs::remove_all(FPath, error);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning, so another process can take the port in the meantime;
// DaemonProcess::Start retries for that reason. A failed bind gives 0.
int FindFreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

PortBlocker::PortBlocker(bool AAnyAddress) {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(AAnyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(FSocket, 1) != 0)
        return;
    socklen_t length = sizeof address;
    if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0) FPort = ntohs(address.sin_port);
}

PortBlocker::~PortBlocker() {
    if (FSocket >= 0) close(FSocket);
}

// --- LineClient ------------------------------------------------------------------------------

LineClient::LineClient() = default;

LineClient::~LineClient() {
    // SSL_free does not close a descriptor set with SSL_set_fd, so the socket needs its own close.
    if (FSsl) SSL_free(static_cast<SSL*>(FSsl));
    if (FContext) SSL_CTX_free(static_cast<SSL_CTX*>(FContext));
    if (FSocket >= 0) close(FSocket);
}

// Tries again every 50 ms until the deadline, so a test may connect while the server is still
// coming up. Each try uses a new socket, because one whose connect failed cannot be relied on for
// another attempt.
bool LineClient::Connect(int APort, int ATimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        FSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(APort));
        if (connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // These 10 seconds limit each single receive or send, not a whole dialogue. When they
            // run out the call fails, and ReadLine or Send returns false instead of hanging the
            // test.
            timeval timeout{10, 0};
            setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            setsockopt(FSocket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            return true;
        }
        close(FSocket);
        FSocket = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One call may accept just part of the bytes, so the loop goes on from the offset reached. An
// empty text succeeds without touching the socket.
bool LineClient::Send(const std::string& ABytes) {
    std::size_t sent = 0;
    while (sent < ABytes.size()) {
        int n;
        if (FSsl) {
            n = SSL_write(static_cast<SSL*>(FSsl), ABytes.data() + sent, static_cast<int>(ABytes.size() - sent));
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole test process.
            n = static_cast<int>(send(FSocket, ABytes.data() + sent, ABytes.size() - sent, MSG_NOSIGNAL));
        }
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int LineClient::RawRead(char* ABuffer, int ASize) {
    if (FSsl) return SSL_read(static_cast<SSL*>(FSsl), ABuffer, ASize);
    return static_cast<int>(recv(FSocket, ABuffer, static_cast<std::size_t>(ASize), 0));
}

// A read can bring several lines or half of one, so bytes stay in FBuffer between calls. If
// "250-a" and "250 b" arrive together, the first call returns "250-a" and the next takes "250 b"
// from the buffer without reading the socket.
bool LineClient::ReadLine(std::string& ALine) {
    for (;;) {
        if (const auto end = FBuffer.find("\r\n"); end != std::string::npos) {
            ALine = FBuffer.substr(0, end);
            FBuffer.erase(0, end + 2);
            return true;
        }
        char chunk[4096];
        const int n = RawRead(chunk, sizeof chunk);
        if (n <= 0) return false;
        FBuffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> LineClient::ReadReply() {
    std::vector<std::string> lines;
    std::string line;
    while (ReadLine(line)) {
        lines.push_back(line);
        // A hyphen in the fourth place announces another line, so "250-SIZE" continues and "250
        // Ok" ends the reply. A bare "250" is shorter than four characters and ends it as well.
        if (line.size() < 4 || line[3] != '-') break;
    }
    return lines;
}

bool LineClient::WaitForClose(int ATimeoutMs) {
    // Bytes still in the buffer mean that the server sent something the test has not read, which
    // counts as not closed.
    if (!FBuffer.empty()) return false;
    pollfd entry{FSocket, POLLIN, 0};
    if (poll(&entry, 1, ATimeoutMs) <= 0) return false;
    char chunk[256];
    if (FSsl) {
        const int n = SSL_read(static_cast<SSL*>(FSsl), chunk, sizeof chunk);
        return n <= 0;
    }
    // A receive of 0 bytes is an orderly close. A reset connection gives -1 and therefore false.
    return recv(FSocket, chunk, sizeof chunk, 0) == 0;
}

bool LineClient::StartTls() {
    auto* context = SSL_CTX_new(TLS_client_method());
    // The context and the SSL object are stored in the members before the handshake, so the
    // destructor frees them when it fails too.
    FContext = context;
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    auto* ssl = SSL_new(context);
    FSsl = ssl;
    SSL_set_fd(ssl, FSocket);
    if (SSL_connect(ssl) == 1) return true;
    char text[256];
    // ERR_get_error removes the entry it returns, so the loop empties the queue and stops at 0.
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, text, sizeof text);
        std::fprintf(stderr, "[client TLS] %s\n", text);
    }
    return false;
}

// --- DaemonProcess ---------------------------------------------------------------------------

DaemonProcess::DaemonProcess(const TempDir& ADir) : FDir(ADir) {}

DaemonProcess::~DaemonProcess() {
    // SIGKILL cannot be caught, and the wait that follows collects the child so that no zombie
    // process stays behind.
    if (FPid > 0) SignalAndWait(SIGKILL);
}

std::string DaemonProcess::BinaryPath() { return std::string(QN_BINARY_DIR) + "/bin/qnsmtpd"; }

// Forks and runs the binary in the test folder with its own HOME and data folder, so a run does
// not touch the user's files. The paths and arguments are built before the fork, leaving the child
// little more than redirections and execv.
pid_t DaemonProcess::Spawn(const std::vector<std::string>& AArgs) {
    const std::string logFile = FDir / "qnsmtpd.log";
    const std::string home = FDir / "home";
    fs::create_directories(home);
    std::vector<std::string> args{BinaryPath()};
    args.insert(args.end(), AArgs.begin(), AArgs.end());
    const pid_t pid = fork();
    if (pid == 0) {
        const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, 1);
        dup2(log, 2);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        chdir(FDir.Path().c_str());
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which stay alive until execv replaces the
        // process. execv needs the null pointer as the end mark.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and 127 is the status shells use for a command not found.
        _exit(127);
    }
    return pid;
}

bool DaemonProcess::Start(const std::vector<std::string>& AArgs, int APort) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        FPort = APort ? APort : FindFreePort();
        // An attempt that lost its port to another program leaves no trace in the log.
        std::error_code error;
        const auto logSize = fs::file_size(FDir / "qnsmtpd.log", error);
        auto args = AArgs;
        args.insert(args.begin(), {"--port", std::to_string(FPort)});
        FPid = Spawn(args);
        FExitStatus = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Running()) break;
            if (Log().find("listening on port") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (Running()) {
            SignalAndWait(SIGKILL);
            return false;
        }
        FPid = -1;
        if (APort || Log().find("in use") == std::string::npos) return false;
        fs::resize_file(FDir / "qnsmtpd.log", error ? 0 : logSize, error);
    }
    return false;
}

int DaemonProcess::RunToExit(const std::vector<std::string>& AArgs, int ATimeoutMs) {
    FPid = Spawn(AArgs);
    const int status = WaitExit(ATimeoutMs);
    if (status == -1) SignalAndWait(SIGKILL);
    return status;
}

// waitpid with WNOHANG returns 0 while the child lives. Once it has ended this call collects it,
// which works one time only, so the status is kept in FExitStatus and FPid is reset. A child ended
// by SIGKILL gives 128 + 9 = 137.
bool DaemonProcess::Running() {
    if (FPid <= 0) return false;
    int status = 0;
    const pid_t done = waitpid(FPid, &status, WNOHANG);
    if (done == 0) return true;
    FExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FPid = -1;
    return false;
}

// Running is asked before the clock, so a child that has already ended is reported even with a
// time-out of 0. The -1 for a time-out cannot be mistaken for an exit status, which is never
// negative.
int DaemonProcess::WaitExit(int ATimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FExitStatus;
}

// Without a running child no signal is sent, and the status of the last one is returned. After a
// time-out the child is killed, but the result stays -1 so the caller can tell that the signal
// alone did not end it.
int DaemonProcess::SignalAndWait(int ASignal, int ATimeoutMs) {
    if (FPid <= 0) return FExitStatus;
    kill(FPid, ASignal);
    const int status = WaitExit(ATimeoutMs);
    if (status == -1) {
        kill(FPid, SIGKILL);
        WaitExit(5000);
        return -1;
    }
    return status;
}

std::string DaemonProcess::Log() const { return ReadFile(FDir / "qnsmtpd.log"); }

// --- helpers ---------------------------------------------------------------------------------

std::string ShellQuote(const std::string& AText) {
    std::string quoted = "'";
    for (char ch : AText) {
        // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        if (ch == '\'') quoted += "'\\''";
        else quoted += ch;
    }
    return quoted + "'";
}

int RunCommand(const std::string& ACommand, std::string& AOutput, int ATimeoutSeconds) {
    // The command is quoted as one argument of the inner sh, so the time limit and the
    // redirections cover all of it, pipes included. The timeout program sends KILL 5 seconds after
    // its first signal if the command is still there.
    const std::string command =
        "timeout -k 5 " + std::to_string(ATimeoutSeconds) + " sh -c " + ShellQuote(ACommand) + " 2>&1 </dev/null";
    AOutput.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) AOutput.append(chunk, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& AName) {
    std::string output;
    return RunCommand("command -v " + AName, output, 10) == 0;
}

// A file that cannot be opened gives an empty string. Log relies on this when it is called before
// the child has created its log.
std::string ReadFile(const fs::path& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& APath, const std::string& AText) {
    std::ofstream out(APath, std::ios::binary | std::ios::trunc);
    out << AText;
}

// A folder that does not exist gives an empty list, because the error_code form does not throw for
// it. Directory order is unspecified, so the sort is what lets tests compare whole lists.
std::vector<fs::path> FilesWithExtension(const fs::path& AFolder, const std::string& AExtension) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(AFolder, error))
        if (entry.is_regular_file() && entry.path().extension() == AExtension) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

namespace {

// Puts a backslash before each character with a meaning in the pattern. Unescaped, the dot in
// "mx.test" would match any character.
std::string EscapeRegex(const std::string& AText) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string escaped;
    for (char ch : AText) {
        if (special.find(ch) != std::string::npos) escaped += '\\';
        escaped += ch;
    }
    return escaped;
}

}  // namespace

bool MatchesStoredMessage(const std::string& AFile, const std::string& ASender, const std::string& AHeloDomain,
                          const std::string& AHostName, const std::string& ABody, bool AGeneratedId,
                          std::string& AWhy) {
    // The fixed lines are escaped literally, and only the date and the id remain real patterns.
    // The id needs at least 8 + 12 + 3 + 3 = 26 upper-case hex digits before the host name.
    const std::string pattern =
        EscapeRegex("Return-path: <" + ASender + ">\r\n") +
        EscapeRegex("Received: from " + AHeloDomain + " [127.0.0.1]\r\n") +
        EscapeRegex("\tby " + AHostName + " [127.0.0.1];\r\n") +
        R"(\t(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [1-9][0-9]? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n)" +
        (AGeneratedId ? "Message-ID: <[0-9A-F]{8,}[0-9A-F]{12}[0-9A-F]{3,}[0-9A-F]{3,}@" + EscapeRegex(AHostName) + ">\r\n"
                      : std::string()) +
        EscapeRegex(ABody);
    // regex_match must cover the whole file, so extra bytes before or after the expected text fail
    // too. AWhy is filled on failure only.
    if (std::regex_match(AFile, std::regex(pattern))) return true;
    AWhy = "stored file does not match; it holds:\n" + AFile;
    return false;
}

}  // namespace qn::smtptest
