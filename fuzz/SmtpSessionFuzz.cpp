// libFuzzer target for the SMTP session: one server runs in-process on a loopback port and stores
// its mail through the file handler in a temporary folder; each input is sent by a new client in
// pieces cut at fuzzer-chosen points and the replies are read with a short time limit. Every
// "250 Ok" the client saw must have left a stored message behind, and afterwards a fresh
// connection must still get the greeting.
// Build (after a clang build of the libraries in build-dir, configured with
// -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link so that their code guides the fuzzer):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. fuzz/SmtpSessionFuzz.cpp \
//     build-dir/smtp/libqn_smtp.a build-dir/command/libqn_command.a build-dir/tls/libqn_tls.a \
//     build-dir/crypto/libqn_crypto.a build-dir/server/libqn_server.a build-dir/net/libqn_net.a \
//     build-dir/mail/libqn_mail.a build-dir/platform/libqn_platform.a -lssl -lcrypto -pthread
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/Certificate.h"
#include "crypto/CertificateStore.h"
#include "platform/DateTime.h"
#include "smtp/SmtpFileHandler.h"
#include "smtp/SmtpServer.h"

namespace {

int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

const std::filesystem::path& Folder() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("qn-smtp-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

// STARTTLS gets a self-signed certificate whose key container lives in the temporary folder.
qn::TqnCertificate* Certificate() {
    static qn::TqnCertificateStore store;
    static bool made = [] {
        setenv("XDG_DATA_HOME", (Folder() / "keys").c_str(), 1);
        qn::TqnDateTime from = qn::Now();
        qn::TqnDateTime to = from;
        to.Day += 30;
        store.SetValidFrom(from);
        store.SetValidTo(to.Normalized());
        store.Items().Add(store.CreateSelfSigned("CN=mx.test", 1));
        return true;
    }();
    (void)made;
    return store.Items()[0];
}

int ServerPort() {
    static std::unique_ptr<qn::TqnSmtpServer> server;
    static qn::TqnSmtpFileHandler store;
    static int port = [] {
        Certificate();
        server = std::make_unique<qn::TqnSmtpServer>();
        server->SetHostName("mx.test");
        // Without AUTH remote recipients are relayed, so most accepted messages reach the store.
        server->SetUseAuth(false);
        store.SetServer(server.get());
        store.SetMailBoxDir((Folder() / "mailbox").string());
        store.SetRelayDir((Folder() / "mailbox/RelayQueue").string());
        auto* account = server->UserAccounts().Add();
        account->SetUserName("alice");
        account->SetPassword("secret");
        account->SetEmail("alice@mx.test");
        server->OnServerError = [](auto*, const auto&, const std::exception& E) {
            std::fprintf(stderr, "[server error] %s\n", E.what());
        };
        server->OnGetCertificate = [](auto*, qn::TqnCertificate*& ACertificate, auto&&, bool& Handled) {
            ACertificate = Certificate();
            Handled = true;
        };
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int candidate = FreePort();
            server->SetPort(candidate);
            try {
                server->Start();
                return candidate;
            } catch (const std::exception&) {
            }
        }
        std::abort();
    }();
    return port;
}

// Waits up to AMs milliseconds for AEvents on AFd. libFuzzer's timer (SIGALRM) interrupts poll
// now and then; such a wake-up waits on for the rest of the time instead of counting as silence.
bool WaitFor(int AFd, short AEvents, int AMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd entry{AFd, AEvents, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

int Connect(int APort) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(APort));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Interrupted by a signal, the connect goes on by itself: wait until it is through.
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINTR || !WaitFor(fd, POLLOUT, 5000) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            std::abort();
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads until AUntil is seen, the peer closes, or nothing comes for AQuietMs milliseconds.
// AError, when given, gets the errno of a failed read (0 otherwise).
std::string ReadFor(int AFd, int AQuietMs, std::string_view AUntil = {}, int* AError = nullptr) {
    if (AError) *AError = 0;
    std::string text;
    char buffer[4096];
    for (;;) {
        if (!WaitFor(AFd, POLLIN, AQuietMs)) break;
        ssize_t n;
        do n = recv(AFd, buffer, sizeof buffer, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0 && AError) *AError = errno;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (!AUntil.empty() && text.find(AUntil) != std::string::npos) break;
    }
    return text;
}

// Counts the stored messages and removes them, so that the folder stays small.
int TakeStoredMessages() {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(Folder() / "mailbox", error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file() && it->path().extension() == ".MSG") ++count;
        if (it->is_regular_file()) std::filesystem::remove(it->path(), error);
    }
    return count;
}

int AcceptedMessages(std::string_view AReplies) {
    int count = 0;
    for (std::size_t at = 0; (at = AReplies.find("250 Ok\r\n", at)) != std::string_view::npos; at += 8)
        if (at == 0 || AReplies[at - 1] == '\n') ++count;
    return count;
}

void ExpectGreeting(int APort) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = Connect(APort);
    int readError = 0;
    const std::string greeting = ReadFor(fd, 5000, "\r\n", &readError);
    pollfd entry{fd, POLLIN, 0};
    const bool closed = poll(&entry, 1, 0) > 0 && recv(fd, nullptr, 0, MSG_PEEK | MSG_DONTWAIT) == 0;
    close(fd);
    if (greeting.rfind("220 ", 0) != 0) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "no greeting after the input: '%s' (%lld ms, %s%s%s)\n", greeting.c_str(),
                     static_cast<long long>(waited), closed ? "closed" : "open", readError ? ", read: " : "",
                     readError ? std::strerror(readError) : "");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (ASize < 1 || ASize > 4096) return 0;
    const int port = ServerPort();
    // The first byte sets the piece size; 0 sends everything at once.
    const std::size_t piece = AData[0] == 0 ? ASize : AData[0] % 64 + 1;
    const std::string_view text(reinterpret_cast<const char*>(AData + 1), ASize - 1);

    const int fd = Connect(port);
    std::string replies = ReadFor(fd, 2000, "\r\n");
    // Bytes that share a read with DATA still run as commands, and a block is only taken when the
    // read ends with its terminator; so like a real client this one waits for the reply after a
    // DATA line and after a line holding a single dot.
    std::size_t sent = 0;
    while (sent < text.size()) {
        std::size_t end = text.size();
        bool afterData = false;
        for (std::size_t line = sent; line < text.size();) {
            const std::size_t next = text.find('\n', line);
            if (next == std::string_view::npos) break;
            std::string_view command = text.substr(line, next - line);
            if (!command.empty() && command.back() == '\r') command.remove_suffix(1);
            const bool data = command.size() == 4 && (command[0] | 0x20) == 'd' && (command[1] | 0x20) == 'a' &&
                              (command[2] | 0x20) == 't' && (command[3] | 0x20) == 'a';
            if (data || command == ".") {
                end = next + 1;
                afterData = data;
                break;
            }
            line = next + 1;
        }
        bool open = true;
        for (std::size_t at = sent; at < end && open; at += piece) {
            const std::string_view part = text.substr(at, std::min(piece, end - at));
            open = send(fd, part.data(), part.size(), MSG_NOSIGNAL) >= 0;
            if (piece < text.size()) replies += ReadFor(fd, 0);  // drain what is there, without waiting
        }
        if (!open) break;
        if (end < text.size()) replies += ReadFor(fd, 200, afterData ? "354 " : "\r\n");
        sent = end;
    }
    replies += ReadFor(fd, 50);
    close(fd);

    // QN_FUZZ_TRACE=1 shows each conversation, to see what an input did.
    if (std::getenv("QN_FUZZ_TRACE")) std::fprintf(stderr, "%s\n", replies.c_str());
    // A message is stored before its "250 Ok" goes out; one that is late is counted next time.
    static int stored = 0;
    static int accepted = 0;
    stored += TakeStoredMessages();
    accepted += AcceptedMessages(replies);
    if (stored < accepted) {
        std::fprintf(stderr, "%d messages accepted, only %d stored\n", accepted, stored);
        std::abort();
    }

    ExpectGreeting(port);
    return 0;
}
